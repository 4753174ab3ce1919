// The watches of the symbol and watch server. A CAdsWatchEntry is one device notification (one
// AddDeviceNotification of a client): it samples its value in the server's passes by its
// transmission mode (3 server cycle, 4 server on change, 5 and 6 the same on an explicit list) and
// says when it is due. A CAdsWatchClient is one notification target in one watch list: it packs
// the samples of its entries into one notification stream (stamps of samples) in its own buffer
// and sends the stream when a watch is due or the buffer is full. CAdsWatchClients is one list.
//
// Stream layout (little endian): u32 stamp count; per stamp {u64 time, u32 sample count} and its
// samples; per sample {u32 notification handle, u32 size, size data bytes}.
//
// Everything runs on the receive thread of the server's port; the critical sections guard only
// the exchange of a client's buffer and of an entry array's storage.
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"
#include "ams/watch/AdsPtrArray.h"
#include "ams/defs/AmsDef.h"
#include "platform/OsUserBase.h"

class CAdsWatchServerR3;

class CAdsWatchEntry {
 public:
  CAdsWatchEntry();
  CAdsWatchEntry(CAdsWatchEntry&& other) noexcept;
  CAdsWatchEntry(const CAdsWatchEntry&) = delete;
  CAdsWatchEntry& operator=(const CAdsWatchEntry&) = delete;
  virtual ~CAdsWatchEntry();

  // 0, or 1802 when the shadow of an on-change watch cannot be had.
  virtual int InitEntry(int32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                        const AdsNotificationAttrib& attrib, CAdsWatchServerR3* server,
                        uint32_t ovFactor, uint32_t elementSize);
  // One sample: bit 0 a sample was written to data (its size in length), bit 1 the watch is due.
  virtual int Update(long long time, uint32_t& length, uint8_t* data);
  // The sample of sub-pass subIndex of subCount for an oversampling entry.
  virtual int Update(long long time, uint32_t& length, uint8_t* data, uint32_t subIndex,
                     uint32_t subCount);
  virtual int SerializeToTransport() { return 0; }
  virtual bool IsEmpty() const { return m_nHandle == -1; }
  virtual void SetHandle(int32_t handle) { m_nHandle = handle; }
  virtual void Reset();
  virtual int32_t GetNoteHandle() const { return m_nHandle; }
  virtual uint32_t GetLength() const { return m_nLength; }
  // Adds n to the delay factor; returns the new factor.
  virtual uint32_t IncreaseDelay(uint32_t n);
  virtual long long GetLastTime() const { return m_nLastTime; }
  virtual void SetLastTime(long long t) { m_nLastTime = t; }
  virtual long long GetStartTime() const { return m_nStartTime; }
  virtual void SetStartTime(long long t) { m_nStartTime = t; }
  virtual uint32_t GetMaxDelay() const { return m_nMaxDelay; }
  virtual uint32_t GetOvFactor() const { return m_nOvFactor; }
  virtual int DoServerCycle(long long time, uint32_t& length, uint8_t* data);
  virtual int DoServerCycle2(long long time, uint32_t& length, uint8_t* data);
  virtual int DoServerOnChange(long long time, uint32_t& length, uint8_t* data);

  uint32_t GetTransMode() const { return m_nTransMode; }
  uint32_t GetDelayFactor() const { return m_nDelayFactor; }

 private:
  // The due check: bit 1 once factor x maximum delay has passed since the last due point.
  bool Due(long long time);
  // The array's data pointer of an oversampling entry, asked again at sub-index 0.
  void TakeArrayPointer();

  int32_t m_nHandle;
  uint32_t m_nTransMode;
  uint32_t m_nLength;
  uint32_t m_nInvokeId;
  uint32_t m_nEffCycle;
  uint32_t m_nDelayFactor;
  long long m_nLastTime;
  uint32_t m_nMaxDelay;
  long long m_nStartTime;
  uint32_t m_nGroup;
  uint32_t m_nOffset;
  uint8_t* m_pShadow;
  uint32_t m_nShadowLength;  // bytes of the shadow
  uint32_t m_nShadowUsed;    // bytes of the value it holds
  uint8_t m_reserved[16];
  uint8_t m_bChanged;
  CAdsWatchServerR3* m_pServer;
  uint32_t m_nOvFactor;
  uint32_t m_nOvElementSize;
  int m_nBitNumber;
  uint8_t* m_pOvData;
};

// The entries of one client, held by value.
class CAdsWatchArray {
 public:
  CAdsWatchArray();
  ~CAdsWatchArray();
  CAdsWatchArray(const CAdsWatchArray&) = delete;
  CAdsWatchArray& operator=(const CAdsWatchArray&) = delete;

  // Sets the element count (new elements empty); growBy -1 keeps the step, 0 grows by
  // max(4, min(size / 8, 1024)). False when memory runs out (the array is then unchanged).
  bool SetSize(int count, int growBy = -1);
  int GetSize() const { return m_nSize; }
  CAdsWatchEntry& operator[](int i) { return m_pData[i]; }
  // Destroys element i and moves the later ones down.
  void RemoveAt(int i);

 private:
  CAdsWatchEntry* m_pData;
  int m_nSize;
  int m_nMaxSize;
  int m_nGrowBy;
  OS_USER_CRITICAL_SECTION m_cs;  // guards the swap of the entry block (m_pData, m_nMaxSize)
};

class CAdsWatchClient {
 public:
  // Room around a sample of S bytes: stamp count, one stamp header, one sample header, one byte.
  static constexpr uint32_t kBufferExtra = 25;

  CAdsWatchClient(const AmsAddr_& addr, CAdsWatchServerR3* server);
  virtual ~CAdsWatchClient();
  CAdsWatchClient(const CAdsWatchClient&) = delete;
  CAdsWatchClient& operator=(const CAdsWatchClient&) = delete;

  // Appends an initialised entry; 0 or 1802.
  virtual int AddWatch(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                       const AdsNotificationAttrib& attrib, uint32_t ovFactor,
                       uint32_t elementSize);
  // One pass: samples the entries and sends the stream when due. Bits: 0 samples appended, 1 due,
  // 4 an entry was removed; 1816 without a buffer.
  virtual int Update(long long time);

  // Grows the buffer to S = size (contents kept); false when memory runs out.
  bool ReSizeBuf(uint32_t size);
  // Removes the entry of a handle; false when the client has none.
  bool RemoveWatch(uint32_t handle);
  // Index of the entry of a handle, or -1.
  int FindNotification(uint32_t handle);
  // Slows the client after a notification came back with "mailbox full": the first entry due in
  // the last pass gets a larger delay factor. False once that factor passes 1000.
  bool IncreaseDelay();

  const AmsAddr_& GetAddr() const { return m_addr; }
  uint32_t GetBufferSize() const { return m_nBufferSize; }
  int GetCount() const { return m_entries.GetSize(); }
  CAdsWatchEntry& Entry(int i) { return m_entries[i]; }

 private:
  struct Pass;
  // The entries' samples of one (sub-)pass into a new stamp.
  void Sample(Pass& p, long long time, uint32_t subIndex, uint32_t subCount);
  // Sends what the buffer holds (a trailing empty stamp left out) and restarts it.
  void Send(Pass& p, uint32_t used);
  void OpenStamp(long long time);

  AmsAddr_ m_addr;
  CAdsWatchArray m_entries;
  uint8_t* m_pBuffer;
  uint32_t m_nStamp;  // position of the current stamp header
  CAdsWatchServerR3* m_pServer;
  int m_nFirstDue;
  uint32_t m_nBufferSize;
  uint32_t m_nAllocSize;
  OS_USER_CRITICAL_SECTION m_cs;  // guards the swap of the sample buffer and its sizes
};

// The clients of one watch list; deletes them with itself.
class CAdsWatchClients : public CAdsPtrArray {
 public:
  ~CAdsWatchClients();
  CAdsWatchClient* Client(int i) { return static_cast<CAdsWatchClient*>(GetAt(i)); }
  // Index of the client of that address, or -1.
  int Find(const AmsAddr_& addr);
};
