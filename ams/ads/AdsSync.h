// CAdsSync: the blocking ADS client. A caller thread sends one ADS request through the client's
// own port and waits until the matching response has been decoded on the port's receive thread,
// or until the client time-out (5000 ms by default) ends the wait with 1861. Invoke ids come from
// a counter that skips ids still pending. The client also keeps the callbacks of the device
// notifications its user added (up to 1024) and calls them for every incoming sample.
//
// Threads: any number of threads may make blocking calls at once; the client mutex guards the
// request map, the pending records and the callback table. A pending record lives on the caller's
// stack and is removed from the map under the mutex before its call returns, whatever the result,
// so a late confirmation never writes into a finished call. Callbacks run on the receive thread,
// outside the mutex; a blocking call made there cannot be confirmed and ends with 1861.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "ams/ads/Ads.h"
#include "ams/ads/AdsPortEndpoint.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserMutex.h"

#pragma pack(push, 1)
// One notification sample as handed to a callback: 16 bytes, then the sample data.
struct AdsNotificationHeader {
  uint32_t hNotification;
  int64_t nTimeStamp;
  uint32_t cbSampleSize;
  uint8_t data[1];
};
#pragma pack(pop)
constexpr uint32_t kAdsNotificationHeaderSize = 16;

class CAdsNotificationClient {
 public:
  virtual void OnAdsDeviceNotification(const AmsAddr_* source, AdsNotificationHeader* sample,
                                       uint32_t user) = 0;

 protected:
  ~CAdsNotificationClient() = default;
};

class CAdsNotificationClient2 {
 public:
  virtual void OnAdsDeviceNotification(const AmsAddr_* source, AdsNotificationHeader* sample,
                                       uint64_t user) = 0;

 protected:
  ~CAdsNotificationClient2() = default;
};

typedef void (*PAdsNotificationFuncEx)(const AmsAddr_* source, AdsNotificationHeader* sample,
                                       uint32_t user);
typedef void (*PAdsNotificationFuncEx2)(const AmsAddr_* source, AdsNotificationHeader* sample,
                                        uint64_t user);

enum EAdsNotificationCallbackType : uint32_t {
  ADSNOTIFYCB_FUNC = 0,
  ADSNOTIFYCB_FUNC_ALT = 1,
  ADSNOTIFYCB_CLIENT = 2,
  ADSNOTIFYCB_FUNC64 = 3,
  ADSNOTIFYCB_CLIENT64 = 4,
};

union AdsNotificationCallbackPointer {
  PAdsNotificationFuncEx func;
  CAdsNotificationClient* client;
  PAdsNotificationFuncEx2 func64;
  CAdsNotificationClient2* client64;
};

// One registered notification callback.
struct AdsNotificationCallbackRecord {
  AdsNotificationCallbackRecord* chain;
  AdsNotificationCallbackRecord* freeNext;
  AmsAddr_ addr;
  uint32_t handle;
  AdsNotificationCallbackPointer callback;
  uint64_t user;
  EAdsNotificationCallbackType kind;
};

// The callback table: records in one block, hashed into buckets, the rest on a free list.
struct AdsNotificationCallbackTable {
  static constexpr uint32_t kRecords = 1024;
  static constexpr uint32_t kBuckets = 19;
  AdsNotificationCallbackRecord records[kRecords];
  AdsNotificationCallbackRecord* buckets[kBuckets];
  AdsNotificationCallbackRecord* freeHead;
  AdsNotificationCallbackRecord* freeTail;
  uint32_t count;

  AdsNotificationCallbackTable();
  static uint32_t Bucket(const AmsAddr_& addr, uint32_t handle);
  AdsNotificationCallbackRecord* Find(const AmsAddr_& addr, uint32_t handle);
  // Updates the record of (addr, handle) or takes a free one; false when none is free.
  bool Store(const AmsAddr_& addr, uint32_t handle, AdsNotificationCallbackPointer callback,
             EAdsNotificationCallbackType kind, uint64_t user);
  // Unlinks the record of (addr, handle) onto the free list; false when there is none.
  bool Remove(const AmsAddr_& addr, uint32_t handle);
};

// The caller's side of one blocking request.
struct AdsSyncPending {
  OS_USER_EVENT_HANDLE event = nullptr;
  uint16_t command = ADSSRVID_INVALID;  // the request's: only its confirmation answers it
  uint32_t result = 0;
  void* data = nullptr;  // Read, ReadWrite
  uint32_t length = 0;   // requested, then min(requested, received)
  char* name = nullptr;  // ReadDeviceInfo
  AdsVersion* version = nullptr;
  uint16_t* adsState = nullptr;  // ReadState
  uint16_t* deviceState = nullptr;
  uint32_t* handle = nullptr;  // AddDeviceNotification
  AdsNotificationCallbackPointer callback{};
  EAdsNotificationCallbackType kind = ADSNOTIFYCB_FUNC;
  uint64_t user = 0;
};

// Invoke ids of the pending calls.
class CAdsReqMap {
 public:
  // Registers the record under the next free id; 0 when no id is free.
  uint32_t AddItem(AdsSyncPending* record);
  bool RemoveKey(uint32_t id);
  AdsSyncPending* Lookup(uint32_t id) const;
  void RemoveAll() { m_map.clear(); }

 private:
  uint32_t m_counter = 1;
  std::unordered_map<uint32_t, AdsSyncPending*> m_map;
};

class CAdsSync : public CAdsPortEndpoint<CAds, CAmsR3Port> {
 public:
  // Default wait for a confirmation.
  static constexpr uint32_t kDefaultTimeout = 5000;
  // Longest wait for the client mutex.
  static constexpr uint32_t kMutexTimeout = 5000;

  CAdsSync(uint16_t port, int connect, const char* name);
  CAdsSync(uint16_t port, int connect, const char* name, uint32_t flags);
  ~CAdsSync() override;

  int AdsSyncReadReq(const AmsAddr_& addr, uint32_t group, uint32_t offset, uint32_t length,
                     void* data);
  int AdsSyncReadReq(const AmsAddr_& addr, uint32_t group, uint32_t offset, uint32_t length,
                     void* data, uint32_t& returned);
  int AdsSyncWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset, uint32_t length,
                      const void* data);
  int AdsSyncReadWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                          uint32_t readLength, void* readData, uint32_t writeLength,
                          const void* writeData);
  int AdsSyncReadWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                          uint32_t readLength, void* readData, uint32_t writeLength,
                          const void* writeData, uint32_t& returned);
  int AdsSyncReadDeviceInfoReq(const AmsAddr_& addr, char name[16], AdsVersion* version);
  int AdsSyncWriteControlReq(const AmsAddr_& addr, uint16_t adsState, uint16_t deviceState,
                             uint32_t length, const void* data);
  int AdsSyncReadStateReq(const AmsAddr_& addr, uint16_t* adsState, uint16_t* deviceState);
  int AdsSyncAddDeviceNotificationReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                      AdsNotificationAttrib* attrib,
                                      PAdsNotificationFuncEx callback, uint32_t user,
                                      uint32_t* handle);
  int AdsSyncAddDeviceNotificationReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                      AdsNotificationAttrib* attrib,
                                      CAdsNotificationClient* callback, uint32_t user,
                                      uint32_t* handle);
  int AdsSyncAddDeviceNotificationReq2(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                       AdsNotificationAttrib* attrib,
                                       PAdsNotificationFuncEx2 callback, uint64_t user,
                                       uint32_t* handle);
  int AdsSyncAddDeviceNotificationReq2(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                       AdsNotificationAttrib* attrib,
                                       CAdsNotificationClient2* callback, uint64_t user,
                                       uint32_t* handle);
  int AdsSyncDelDeviceNotificationReq(const AmsAddr_& addr, uint32_t handle);

  // The virtual operation the client adds after those of its endpoint.
  virtual int SaveWaitForConfirmation(uint32_t invokeId, OS_USER_EVENT_HANDLE event);

  void AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                                AdsNotificationStream* stream) override;
  void AdsReadDeviceInfoCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, char* name,
                            AdsVersion version) override;
  void AdsWriteControlCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) override;
  void AdsReadStateCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                       uint16_t adsState, uint16_t deviceState) override;
  void AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) override;
  void AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, uint32_t length,
                  void* data) override;
  void AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, uint32_t length,
                       void* data) override;
  void AdsAddDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                   uint32_t handle) override;
  void AdsDelDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                   uint32_t result) override;

 protected:
  // Runs one blocking request: registers rec, calls send with the invoke id, waits.
  template <typename Send>
  int Run(AdsSyncPending& rec, bool refuseIdZero, Send send);
  // Steps after the wait: takes the mutex, maps the wait result, removes the id.
  int FinishWait(uint32_t invokeId, DWORD wait);
  // The pending record of a confirmation, with the client mutex held; none when the mutex was
  // not obtained (nothing held then), or the id is unknown or waits for another command (mutex
  // held).
  AdsSyncPending* LockPending(uint32_t invokeId, uint16_t command, bool& locked);
  // The confirmations that carry a result only.
  void ResultCon(uint32_t invokeId, uint16_t command, uint32_t result);
  int AddNotification(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                      AdsNotificationAttrib* attrib, AdsNotificationCallbackPointer callback,
                      EAdsNotificationCallbackType kind, uint64_t user, uint32_t* handle);

  uint32_t m_nTimeout;
  CAdsReqMap m_reqMap;
  OS_USER_MUTEX_HANDLE m_mutex;
  AdsNotificationCallbackTable* m_callbacks;
};
