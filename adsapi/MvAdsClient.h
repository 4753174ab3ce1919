// CMvAdsClient: ADS client access to one target device through two AMS ports of the object's
// own. The asynchronous port (the CAdsWnd base) sends requests with the program's invoke ids and
// hands every answer to the program's result sink; the blocking half (a CAdsSyncWnd) waits for
// each answer on the caller's thread. Both ports connect on demand. Calls that may connect a port
// must not run on two threads at once.
#pragma once

#include "adsapi/MvAdsInterfaces.h"
#include "adsapi/MvComObject.h"
#include "ams/endpoints/AdsSyncWnd.h"
#include "ams/endpoints/AdsWnd.h"

// The blocking half, with access to its wait time and synchronize flag.
class CMvAdsSyncHalf : public CAdsSyncWnd {
 public:
  CMvAdsSyncHalf() : CAdsSyncWnd(0, 0, nullptr) {}
  ~CMvAdsSyncHalf() override = default;
  // Milliseconds, as passed to SetTimeout.
  int32_t GetWaitTime() const { return static_cast<int32_t>(m_nTimeout); }
  // Expects a positive value. CMvAdsClient::SetTimeout filters the rest, and a negative one would
  // turn into a very long unsigned wait.
  void SetWaitTime(int32_t ms) { m_nTimeout = static_cast<uint32_t>(ms); }
  void SetSynchronize(bool on) { m_bSynchronize = on ? 1 : 0; }
  // Gives ConnectPort and the helper calls the same port type for both halves. The reference
  // points into this object and must not outlive it.
  CAmsR3Port& Port() { return static_cast<CAmsR3Port&>(static_cast<CAdsSync&>(*this)); }
};

// Each interface base brings its own slot table, while CAdsWnd and CAdsNotificationClient are the
// receiving sides for answers and samples. Many names exist twice: the overload with an address
// and an invokeId sends and returns, the one without them waits. An override with a slightly wrong
// signature would land on neither, which the override keyword turns into a compile error.
class CMvAdsClient : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CMvAdsClient, &CLSID_MvAdsClient>,
                     public IMvAdsClient3,
                     public IMvAdsAsync,
                     public IMvAdsSync2,
                     public CAdsWnd,
                     public CAdsNotificationClient,
                     public IMvAdsHelper,
                     public IMvReportLog {
 public:
  CMvAdsClient();
  // Runs when the last reference goes, so the program's sink must not count on further answers
  // after its final Release of the client.
  ~CMvAdsClient() override;

  // The lookup behind QueryInterface; null means that the id is not offered. An interface added to
  // the base list also needs a line there, or programs cannot reach it.
  void* InternalQuery(const _GUID& iid);

  // IMvAdsClient3
  HRESULT ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink, IMvAdsSync** sync,
                    IMvAdsAsync** async, tagVARIANT bufferSize, tagVARIANT queueSize) override;
  HRESULT get_Synchronize(short* value) override;
  HRESULT put_Synchronize(short value) override;
  // Both ConnectTo forms behave alike. A size below 1 asks for the default.
  HRESULT ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink, IMvAdsSync** sync,
                    IMvAdsAsync** async, int bufferSize, int queueSize) override;

  // IMvAdsAsync
  HRESULT Write(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset, int length,
                void* data) override;
  HRESULT Read(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset, int length) override;
  HRESULT ReadWrite(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset, int readLength,
                    int writeLength, void* writeData) override;
  HRESULT WriteControl(AmsAddr_* addr, int invokeId, int adsState, int deviceState, int length,
                       void* data) override;
  HRESULT ReadState(AmsAddr_* addr, int invokeId) override;
  HRESULT ReadDeviceInfo(AmsAddr_* addr, int invokeId) override;
  HRESULT AddDeviceNotification(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                                AdsNotificationAttrib* attrib) override;
  HRESULT DelDeviceNotification(AmsAddr_* addr, int invokeId, int handle) override;
  HRESULT DeviceNotification(AmsAddr_* addr, int invokeId, int length,
                             AdsNotificationStream* stream) override;

  // IMvAdsSync2
  HRESULT Write(int indexGroup, int indexOffset, int length, void* data) override;
  // Fails unless exactly length bytes arrive.
  HRESULT Read(int indexGroup, int indexOffset, int length, void* data) override;
  HRESULT ReadEx(int indexGroup, int indexOffset, int length, void* data, int* readLength) override;
  HRESULT ReadWrite(int indexGroup, int indexOffset, int readLength, void* readData,
                    int writeLength, void* writeData, int* returnedLength) override;
  HRESULT WriteControl(int adsState, int deviceState, int length, void* data) override;
  // The name is allocated for the caller, who frees it.
  HRESULT ReadDeviceInfo(char** name, AdsVersion* version) override;
  HRESULT ReadState(int* adsState, int* deviceState, int* length, void** data) override;
  HRESULT AddDeviceNotification(int indexGroup, int indexOffset, AdsNotificationAttrib* attrib,
                                int user, int* handle) override;
  HRESULT DelDeviceNotification(int handle) override;
  // Only fills its slot; a client has no use for it.
  HRESULT DeviceNotification(AmsAddr_* addr, int length, AdsNotificationStream* stream) override;
  HRESULT SetTimeout(int milliseconds) override;
  // May open the blocking port, although it only reads a value.
  HRESULT GetTimeout(int* milliseconds) override;

  // IMvAdsHelper
  HRESULT GetAmsAddr(AmsAddr_* out) override;
  // Fails while neither port is connected, as do the other helpers.
  HRESULT GetPort(int* out) override;
  HRESULT GetNetId(AmsNetId_* out) override;
  HRESULT GetPortType(int* out) override;

  // IMvReportLog
  HRESULT ReportLog(int level, char* deviceName, char* text) override;

  // Answers on the asynchronous port, and samples of the blocking half.
  void AdsReadDeviceInfoCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, char* name,
                            AdsVersion version) override;
  // The Con methods are called for answers to requests this object sent, and invokeId is the
  // number the program chose for the request.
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
  void AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                                AdsNotificationStream* stream) override;
  // The one callback here that belongs to the blocking half. The source must not be null, while a
  // null sample is ignored.
  void OnAdsDeviceNotification(const AmsAddr_* source, AdsNotificationHeader* sample,
                               uint32_t user) override;
  // Returns an empty string until ReportLog has stored a name.
  const char* AdsGetDeviceName() override;

 private:
  // Opens the given port with the stored sizes but leaves the connected flags to the caller.
  bool ConnectPort(CAmsR3Port& port);
  // Demand connects; 0 or the HRESULT of a failed connect.
  HRESULT EnsureAsync();
  HRESULT EnsureSync();
  // Never returns success, even if no error was recorded.
  HRESULT DemandConnectError();

  // Receiver of the blocking calls only; the asynchronous ones name their address each time.
  AmsAddr_ m_target;
  // Owned by this object; null if its allocation failed.
  CMvAdsSyncHalf* m_sync;
  // Holds a counted reference, or null when the program gave no sink; the answers are then
  // dropped.
  IMvAdsAsyncRes* m_sink = nullptr;
  // 16 characters and a terminator.
  char m_deviceName[17] = {};
  // Starts as true and is copied to the blocking half only by put_Synchronize.
  bool m_synchronize = true;
  // -1 until ConnectTo stores a size, then 0 for the default or the size itself.
  int32_t m_bufferSize = -1;
  int32_t m_queueSize = -1;
  // The two flags are independent. Each is set only after its port has connected, and the Ensure
  // methods rely on them alone.
  bool m_asyncConnected = false;
  bool m_syncConnected = false;
};
