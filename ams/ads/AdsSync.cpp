// The blocking ADS client: invoke ids, pending records, the wait for a confirmation, the
// confirmations that fill the caller's outputs, and the notification callbacks with their table.
#include "ams/ads/AdsSync.h"

#include <cstdlib>
#include <cstring>

#include "platform/OsUserBase.h"

// ---- callback table -------------------------------------------------------------------------

AdsNotificationCallbackTable::AdsNotificationCallbackTable()
    : freeHead(nullptr), freeTail(nullptr), count(0) {
  // All records start on the free list in index order. The list is a queue: Store takes from the
  // head and Remove returns to the tail, so a freed record is reused as late as possible.
  for (auto& b : buckets) b = nullptr;
  for (uint32_t i = 0; i < kRecords; ++i) {
    records[i] = AdsNotificationCallbackRecord{};
    records[i].freeNext = i + 1 < kRecords ? &records[i + 1] : nullptr;
  }
  freeHead = &records[0];
  freeTail = &records[kRecords - 1];
}

uint32_t AdsNotificationCallbackTable::Bucket(const AmsAddr_& addr, uint32_t handle) {
  uint32_t a;
  uint16_t b;
  memcpy(&a, addr.netId.b, 4);
  memcpy(&b, addr.netId.b + 4, 2);
  // The sum may wrap at 32 bits without harm, since equal keys still give equal sums. On a
  // little-endian machine NetId 1.2.3.4.1.1, port 100 and handle 5 give 0x04030201 + 0x0101 + 100
  // + 5 = 0x0403036B, which is then reduced to a bucket index.
  uint32_t sum = a + b + addr.port + handle;
  return sum % kBuckets;
}

AdsNotificationCallbackRecord* AdsNotificationCallbackTable::Find(const AmsAddr_& addr,
                                                                  uint32_t handle) {
  for (AdsNotificationCallbackRecord* r = buckets[Bucket(addr, handle)]; r; r = r->chain)
    if (r->handle == handle && r->addr == addr) return r;
  return nullptr;
}

bool AdsNotificationCallbackTable::Store(const AmsAddr_& addr, uint32_t handle,
                                         AdsNotificationCallbackPointer callback,
                                         EAdsNotificationCallbackType kind, uint64_t user) {
  // A key that is already present keeps its record and only gets the new callback, kind and user
  // value. This works even with no free record left; false is returned only for a new key when the
  // free list is empty.
  AdsNotificationCallbackRecord* r = Find(addr, handle);
  if (!r) {
    if (!freeHead) return false;
    r = freeHead;
    freeHead = r->freeNext;
    // Taking the last free record must clear the tail too. Otherwise Remove would link the next
    // freed record behind one that is in use, and freeHead would stay null.
    if (!freeHead) freeTail = nullptr;
    r->freeNext = nullptr;
    r->chain = nullptr;
    r->addr = addr;
    r->handle = handle;
    // The new record goes to the end of its bucket's chain; p ends at the null link that has to
    // point to it.
    AdsNotificationCallbackRecord** p = &buckets[Bucket(addr, handle)];
    while (*p) p = &(*p)->chain;
    *p = r;
    ++count;
  }
  r->callback = callback;
  r->kind = kind;
  r->user = user;
  return true;
}

bool AdsNotificationCallbackTable::Remove(const AmsAddr_& addr, uint32_t handle) {
  // p is the address of the link leading to the record, either the bucket slot or the chain field
  // before it, so the first record of a chain is unlinked like any other.
  for (AdsNotificationCallbackRecord** p = &buckets[Bucket(addr, handle)]; *p; p = &(*p)->chain) {
    AdsNotificationCallbackRecord* r = *p;
    if (r->handle != handle || r->addr != addr) continue;
    *p = r->chain;
    r->chain = nullptr;
    r->freeNext = nullptr;
    // With an empty free list there is no tail to link to, and the record becomes the head as
    // well.
    if (freeTail)
      freeTail->freeNext = r;
    else
      freeHead = r;
    freeTail = r;
    --count;
    return true;
  }
  return false;
}

// ---- invoke ids -----------------------------------------------------------------------------

uint32_t CAdsReqMap::AddItem(AdsSyncPending* record) {
  // The callers hold the client mutex, which guards both the counter and the map.
  if (m_counter == 0) m_counter = 1;  // 0 means "no id"
  const uint32_t start = m_counter;
  // Looks for the next id not in use. An id still pending after the counter has gone round is
  // passed over, 0 is skipped (0xFFFFFFFF is followed by 1), and coming back to the start means
  // that every id is taken, reported as 0.
  while (m_map.count(m_counter)) {
    if (++m_counter == 0) m_counter = 1;
    if (m_counter == start) return 0;
  }
  uint32_t id = m_counter;
  // After id 0xFFFFFFFF this stores 0, which the first line of the next call turns into 1.
  m_counter = id + 1;
  m_map.emplace(id, record);
  return id;
}

bool CAdsReqMap::RemoveKey(uint32_t id) { return m_map.erase(id) != 0; }

// The result points to a record on the stack of a waiting caller, so it may be used only while the
// client mutex is held.
AdsSyncPending* CAdsReqMap::Lookup(uint32_t id) const {
  auto it = m_map.find(id);
  return it == m_map.end() ? nullptr : it->second;
}

// ---- construction ---------------------------------------------------------------------------

CAdsSync::CAdsSync(uint16_t port, int connect, const char* name)
    : CAdsSync(port, connect, name, AMSPORT_FLAG_CLIENT | AMSPORT_FLAG_SYNC) {}

CAdsSync::CAdsSync(uint16_t port, int connect, const char* name, uint32_t flags)
    : CAdsPortEndpoint(port, name, flags | AMSPORT_FLAG_CLIENT | AMSPORT_FLAG_SYNC),
      m_nTimeout(kDefaultTimeout),
      m_mutex(OsUserCreateMutex(nullptr, FALSE, nullptr)),
      m_callbacks(new AdsNotificationCallbackTable) {
  AppendPortName("AdsSync");
  // The port connects only once everything its receive thread uses exists.
  AmsConnectOnConstruction(connect);
}

CAdsSync::~CAdsSync() {
  // The receive thread uses the table and the mutex: it ends first.
  AmsDisconnect();
  delete m_callbacks;
  m_callbacks = nullptr;
  if (m_mutex) OsUserDeleteMutex(m_mutex);
  m_reqMap.RemoveAll();
}

// ---- blocking requests ----------------------------------------------------------------------

template <typename Send>
int CAdsSync::Run(AdsSyncPending& rec, bool refuseIdZero, Send send) {
  // The event is made before the record enters the map, because a confirmation may signal it as
  // soon as the request is out.
  rec.event = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (!rec.event) return static_cast<int>(OsUserGetLastError());
  if (!m_mutex || OsUserWaitForMutex(m_mutex, kMutexTimeout) != 0) {
    OsUserDeleteEvent(rec.event);
    // At this point nothing has been sent. FinishWait returns the same value when its own lock is
    // late, but there the request is already out and the outputs may have been filled.
    return 20;
  }
  // The mutex is held from here until the send is done. The record is in the map before the
  // request leaves, and a confirmation that comes at once waits in LockPending until the lock is
  // released.
  uint32_t id = m_reqMap.AddItem(&rec);
  if (refuseIdZero && id == 0) {
    OsUserReleaseMutex(m_mutex);
    OsUserDeleteEvent(rec.event);
    return ADSERR_CLIENT_NOMORESYM;
  }
  int r = send(id);
  if (r) {
    // After a failed send no answer is expected, and the record must leave the map before this
    // stack frame ends.
    m_reqMap.RemoveKey(id);
    OsUserReleaseMutex(m_mutex);
    OsUserDeleteEvent(rec.event);
    return r;
  }
  // Released before the wait: the receive thread needs this mutex to fill the record and set the
  // event, and other threads need it to send their own requests.
  OsUserReleaseMutex(m_mutex);
  int wait = SaveWaitForConfirmation(id, rec.event);
  OsUserDeleteEvent(rec.event);
  rec.event = nullptr;
  // An error of the wait outranks the result in the record. A confirmation that slips in between
  // the time-out and the removal of the id may have filled the outputs, yet the call still reports
  // the time-out.
  return wait ? wait : static_cast<int>(rec.result);
}

int CAdsSync::SaveWaitForConfirmation(uint32_t invokeId, OS_USER_EVENT_HANDLE event) {
  // A time-out of 0 or less (as a signed value) waits 0 ms.
  int32_t t = static_cast<int32_t>(m_nTimeout);
  // For example 0xFFFFFFFF, the infinite wait of Win32, is -1 here and only checks the event once.
  return FinishWait(invokeId, OsUserWaitForEvent(event, t > 0 ? static_cast<DWORD>(t) : 0));
}

int CAdsSync::FinishWait(uint32_t invokeId, DWORD wait) {
  // The outcome is mapped before the mutex is taken, because that second wait could replace the
  // last error value read here.
  int mapped;
  if (wait == OS_WAIT_TIMEOUT)
    mapped = ADSERR_CLIENT_SYNCTIMEOUT;
  else if (wait == OS_WAIT_OBJECT_0)
    mapped = 0;
  else if (wait == OS_WAIT_FAILED)
    mapped = static_cast<int>(OsUserGetLastError());
  else
    mapped = ADSERR_CLIENT_W32ERROR;
  if (OsUserWaitForMutex(m_mutex, kMutexTimeout) != 0) {
    // The record lives on the caller's stack: it leaves the map before the call returns, so the
    // mutex is awaited until it comes.
    OsUserWaitForMutex(m_mutex, OS_INFINITE);
    m_reqMap.RemoveKey(invokeId);
    OsUserReleaseMutex(m_mutex);
    return 20;
  }
  // Once the id is removed under the mutex, no confirmation can reach the record or its event any
  // more, and Run may delete the event and return.
  m_reqMap.RemoveKey(invokeId);
  OsUserReleaseMutex(m_mutex);
  return mapped;
}

int CAdsSync::AdsSyncReadReq(const AmsAddr_& addr, uint32_t group, uint32_t offset, uint32_t length,
                             void* data) {
  // The number of bytes received is dropped; a caller that must notice a short answer needs the
  // overload with returned.
  uint32_t returned;
  return AdsSyncReadReq(addr, group, offset, length, data, returned);
}

int CAdsSync::AdsSyncReadReq(const AmsAddr_& addr, uint32_t group, uint32_t offset, uint32_t length,
                             void* data, uint32_t& returned) {
  AdsSyncPending rec;
  rec.command = ADSSRVID_READ;
  rec.data = data;
  // On the way in, length is the room at data; AdsReadCon lowers it to the number of bytes that
  // came.
  rec.length = length;
  int r = Run(rec, false, [&](uint32_t id) { return AdsReadReq(addr, id, group, offset, length); });
  // Set on failure too: after a time-out with no confirmation it still holds the requested length,
  // so it counts only when the call returns 0.
  returned = rec.length;
  return r;
}

int CAdsSync::AdsSyncWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                              uint32_t length, const void* data) {
  AdsSyncPending rec;
  // Besides the result no output is expected; the command lets LockPending tell a write answer
  // from others under the same id.
  rec.command = ADSSRVID_WRITE;
  return Run(rec, false,
             [&](uint32_t id) { return AdsWriteReq(addr, id, group, offset, length, data); });
}

int CAdsSync::AdsSyncReadWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                  uint32_t readLength, void* readData, uint32_t writeLength,
                                  const void* writeData) {
  uint32_t returned;
  return AdsSyncReadWriteReq(addr, group, offset, readLength, readData, writeLength, writeData,
                             returned);
}

int CAdsSync::AdsSyncReadWriteReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                  uint32_t readLength, void* readData, uint32_t writeLength,
                                  const void* writeData, uint32_t& returned) {
  AdsSyncPending rec;
  rec.command = ADSSRVID_READWRITE;
  rec.data = readData;
  rec.length = readLength;
  // The lambda may capture by reference because Run calls it before returning and does not keep
  // it.
  int r = Run(rec, false, [&](uint32_t id) {
    return AdsReadWriteReq(addr, id, group, offset, readLength, writeLength, writeData);
  });
  returned = rec.length;
  return r;
}

int CAdsSync::AdsSyncReadDeviceInfoReq(const AmsAddr_& addr, char name[16], AdsVersion* version) {
  AdsSyncPending rec;
  rec.command = ADSSRVID_READDEVICEINFO;
  // The caller's buffer must hold 16 bytes, since the confirmation copies that many whatever the
  // length of the name.
  rec.name = name;
  rec.version = version;
  return Run(rec, false, [&](uint32_t id) { return AdsReadDeviceInfoReq(addr, id); });
}

int CAdsSync::AdsSyncWriteControlReq(const AmsAddr_& addr, uint16_t adsState, uint16_t deviceState,
                                     uint32_t length, const void* data) {
  AdsSyncPending rec;
  rec.command = ADSSRVID_WRITECTRL;
  return Run(rec, false, [&](uint32_t id) {
    return AdsWriteControlReq(addr, id, adsState, deviceState, length, data);
  });
}

int CAdsSync::AdsSyncReadStateReq(const AmsAddr_& addr, uint16_t* adsState, uint16_t* deviceState) {
  AdsSyncPending rec;
  rec.command = ADSSRVID_READSTATE;
  rec.adsState = adsState;
  rec.deviceState = deviceState;
  // The true makes this call return ADSERR_CLIENT_NOMORESYM without sending when AddItem finds no
  // free id.
  return Run(rec, true, [&](uint32_t id) { return AdsReadStateReq(addr, id); });
}

int CAdsSync::AddNotification(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                              AdsNotificationAttrib* attrib,
                              AdsNotificationCallbackPointer callback,
                              EAdsNotificationCallbackType kind, uint64_t user, uint32_t* handle) {
  if (!attrib) return ADSERR_CLIENT_INVALIDPARM;
  // The table is checked before anything is sent, so that a full one does not cause a notification
  // to be set up on the device. The check reserves nothing: another thread can take the last
  // record before the answer comes, which is why the confirmation tests Store again.
  bool full = true;
  if (m_mutex && OsUserWaitForMutex(m_mutex, kMutexTimeout) == 0) {
    full = m_callbacks->count >= AdsNotificationCallbackTable::kRecords;
    OsUserReleaseMutex(m_mutex);
  } else {
    return 20;
  }
  if (full) return ADSERR_CLIENT_NOMORESYM;
  // The callback travels in the pending record because the handle, half of the table key, is known
  // only from the answer. The receive thread stores it before it wakes the caller.
  AdsSyncPending rec;
  rec.command = ADSSRVID_ADDDEVICENOTE;
  rec.handle = handle;
  rec.callback = callback;
  rec.kind = kind;
  rec.user = user;
  // The request works on a copy, so the caller's structure stays as it was.
  AdsNotificationAttrib a = *attrib;
  return Run(rec, false,
             [&](uint32_t id) { return AdsAddDeviceNotificationReq(addr, id, group, offset, a); });
}

int CAdsSync::AdsSyncAddDeviceNotificationReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                              AdsNotificationAttrib* attrib,
                                              PAdsNotificationFuncEx callback, uint32_t user,
                                              uint32_t* handle) {
  // The four public variants differ in the member of p they set and in the kind, which later tells
  // AdsDeviceNotificationInd which member to call. The 32-bit user value is widened for the record
  // and narrowed again for the callback without loss.
  AdsNotificationCallbackPointer p{};
  p.func = callback;
  return AddNotification(addr, group, offset, attrib, p, ADSNOTIFYCB_FUNC, user, handle);
}

int CAdsSync::AdsSyncAddDeviceNotificationReq(const AmsAddr_& addr, uint32_t group, uint32_t offset,
                                              AdsNotificationAttrib* attrib,
                                              CAdsNotificationClient* callback, uint32_t user,
                                              uint32_t* handle) {
  AdsNotificationCallbackPointer p{};
  p.client = callback;
  return AddNotification(addr, group, offset, attrib, p, ADSNOTIFYCB_CLIENT, user, handle);
}

int CAdsSync::AdsSyncAddDeviceNotificationReq2(const AmsAddr_& addr, uint32_t group,
                                               uint32_t offset, AdsNotificationAttrib* attrib,
                                               PAdsNotificationFuncEx2 callback, uint64_t user,
                                               uint32_t* handle) {
  // This variant hands the callback the user value in its full 64 bits.
  AdsNotificationCallbackPointer p{};
  p.func64 = callback;
  return AddNotification(addr, group, offset, attrib, p, ADSNOTIFYCB_FUNC64, user, handle);
}

int CAdsSync::AdsSyncAddDeviceNotificationReq2(const AmsAddr_& addr, uint32_t group,
                                               uint32_t offset, AdsNotificationAttrib* attrib,
                                               CAdsNotificationClient2* callback, uint64_t user,
                                               uint32_t* handle) {
  AdsNotificationCallbackPointer p{};
  p.client64 = callback;
  return AddNotification(addr, group, offset, attrib, p, ADSNOTIFYCB_CLIENT64, user, handle);
}

int CAdsSync::AdsSyncDelDeviceNotificationReq(const AmsAddr_& addr, uint32_t handle) {
  // Records are stored under the source address of the confirmation. For a target given as
  // 127.0.0.1.1.1 the lookup therefore uses the port's own NetId, while the request below still
  // goes to the address as given.
  AmsAddr_ key = addr;
  const uint8_t loop[6] = {127, 0, 0, 1, 1, 1};
  if (memcmp(key.netId.b, loop, 6) == 0) key.netId = AmsGetNetId();
  if (!m_mutex || OsUserWaitForMutex(m_mutex, kMutexTimeout) != 0) return 20;
  // The callback is removed before the device is asked, so later samples for this handle find no
  // record even if the request then fails. A handle that is not in the table returns without
  // sending anything.
  bool found = m_callbacks->Remove(key, handle);
  OsUserReleaseMutex(m_mutex);
  if (!found) return ADSERR_CLIENT_SYNCRESINVALID;
  AdsSyncPending rec;
  rec.command = ADSSRVID_DELDEVICENOTE;
  return Run(rec, false,
             [&](uint32_t id) { return AdsDelDeviceNotificationReq(addr, id, handle); });
}

// ---- confirmations (receive thread) ---------------------------------------------------------

AdsSyncPending* CAdsSync::LockPending(uint32_t invokeId, uint16_t command, bool& locked) {
  // The mutex stays held on return, even when the result is null because no call matches. Each
  // confirmation must therefore end with Done and pass it the locked flag.
  locked = m_mutex && OsUserWaitForMutex(m_mutex, kMutexTimeout) == 0;
  if (!locked) return nullptr;
  // A response of another command under a pending call's id is not that call's answer: it would
  // report success with outputs that nothing filled. The call goes on waiting for its own.
  AdsSyncPending* rec = m_reqMap.Lookup(invokeId);
  return rec && rec->command == command ? rec : nullptr;
}

namespace {
// Signals the caller and releases the client mutex.
void Done(OS_USER_MUTEX_HANDLE mutex, AdsSyncPending* rec, bool locked) {
  // The event is set while the mutex is still held. If the mutex were released first, a caller
  // that had just timed out could remove its record and delete the event before it is signalled
  // here.
  if (rec) OsUserSetEvent(rec->event);
  if (locked) OsUserReleaseMutex(mutex);
}
}  // namespace

void CAdsSync::AdsReadCon(const AmsAddr_&, uint32_t invokeId, uint32_t result, uint32_t length,
                          void* data) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, ADSSRVID_READ, locked);
  if (rec) {
    rec->result = result;
    // The length only ever shrinks, so an answer cannot overrun the caller's buffer: with 100
    // bytes asked for, an answer of 40 leaves 40 and an answer of 120 leaves 100.
    if (length < rec->length) rec->length = length;
    // The length above is adjusted for any result, but bytes are copied only when the result is 0.
    if (result == 0 && data && rec->length && rec->data) memcpy(rec->data, data, rec->length);
  }
  Done(m_mutex, rec, locked);
}

void CAdsSync::AdsReadWriteCon(const AmsAddr_&, uint32_t invokeId, uint32_t result, uint32_t length,
                               void* data) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, ADSSRVID_READWRITE, locked);
  if (rec) {
    rec->result = result;
    if (length < rec->length) rec->length = length;
    // Unlike AdsReadCon this does not look at the result: data that comes with an error is still
    // delivered to the caller.
    if (length && data && rec->length && rec->data) memcpy(rec->data, data, rec->length);
  }
  Done(m_mutex, rec, locked);
}

void CAdsSync::AdsReadDeviceInfoCon(const AmsAddr_&, uint32_t invokeId, uint32_t result, char* name,
                                    AdsVersion version) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, ADSSRVID_READDEVICEINFO, locked);
  if (rec) {
    rec->result = result;
    // On an error the caller's outputs keep their old contents; a null output is skipped.
    if (result == 0) {
      // The bytes are copied as they come and no terminator is added, so a name that fills all 16
      // characters is not a C string.
      if (name && rec->name) memcpy(rec->name, name, 16);
      if (rec->version) *rec->version = version;
    }
  }
  Done(m_mutex, rec, locked);
}

void CAdsSync::AdsReadStateCon(const AmsAddr_&, uint32_t invokeId, uint32_t result,
                               uint16_t adsState, uint16_t deviceState) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, ADSSRVID_READSTATE, locked);
  if (rec) {
    rec->result = result;
    // Either state pointer may be null when the caller wants only the other one.
    if (result == 0) {
      if (rec->adsState) *rec->adsState = adsState;
      if (rec->deviceState) *rec->deviceState = deviceState;
    }
  }
  Done(m_mutex, rec, locked);
}

// Shared by the answers that carry nothing but a result. The command is handed on so that, say, a
// write answer cannot complete a pending delete under the same id.
void CAdsSync::ResultCon(uint32_t invokeId, uint16_t command, uint32_t result) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, command, locked);
  if (rec) rec->result = result;
  Done(m_mutex, rec, locked);
}

void CAdsSync::AdsWriteCon(const AmsAddr_&, uint32_t invokeId, uint32_t result) {
  ResultCon(invokeId, ADSSRVID_WRITE, result);
}

void CAdsSync::AdsWriteControlCon(const AmsAddr_&, uint32_t invokeId, uint32_t result) {
  ResultCon(invokeId, ADSSRVID_WRITECTRL, result);
}

void CAdsSync::AdsDelDeviceNotificationCon(const AmsAddr_&, uint32_t invokeId, uint32_t result) {
  ResultCon(invokeId, ADSSRVID_DELDEVICENOTE, result);
}

void CAdsSync::AdsAddDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t result, uint32_t handle) {
  bool locked;
  AdsSyncPending* rec = LockPending(invokeId, ADSSRVID_ADDDEVICENOTE, locked);
  if (rec) {
    rec->result = result;
    if (result == 0) {
      if (rec->handle) *rec->handle = handle;
      // Store runs under the mutex that LockPending took, and before the caller is woken, so the
      // callback is in place when the blocking call returns. The key uses the address the answer
      // came from, as AdsDeviceNotificationInd looks samples up by the source of their stream.
      if (!m_callbacks->Store(source, handle, rec->callback, rec->kind, rec->user))
        rec->result = ADSERR_CLIENT_NOMORESYM;
    }
  }
  Done(m_mutex, rec, locked);
}

// ---- notifications --------------------------------------------------------------------------

void CAdsSync::AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t, uint32_t length,
                                        AdsNotificationStream* stream) {
  // The stream comes from a peer: every count and size is checked against its length, and the
  // walk ends where a stamp or sample would run past it.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(stream);
  // Positions are kept in 64 bits so that adding 8 or 12 cannot wrap even for a length near the
  // 32-bit limit.
  const uint64_t end = length;
  uint64_t pos = 0;
  uint32_t stamps;
  if (end < 4) return;
  memcpy(&stamps, p, 4);
  // One stamp with a single 4-byte sample takes 28 bytes: the stamp count moves pos to 4, the time
  // and sample count to 16, the handle and size to 24, and the sample itself to 28.
  pos = 4;
  for (uint32_t s = 0; s < stamps; ++s) {
    if (pos + 12 > end) return;
    int64_t time;
    uint32_t samples;
    // Samples of odd size can leave the fields that follow unaligned, so they are copied out
    // rather than read through a typed pointer.
    memcpy(&time, p + pos, 8);
    memcpy(&samples, p + pos + 8, 4);
    pos += 12;
    for (uint32_t k = 0; k < samples; ++k) {
      if (pos + 8 > end) return;
      uint32_t handle, size;
      memcpy(&handle, p + pos, 4);
      memcpy(&size, p + pos + 4, 4);
      pos += 8;
      // The size is compared with what is left instead of being added first. The check before it
      // guarantees that pos does not exceed end, so the subtraction cannot go below zero.
      if (size > end - pos) return;
      const uint8_t* sample = p + pos;
      // Advanced before the lookup, so that each continue below skips just this sample and the
      // walk stays in step.
      pos += size;

      AdsNotificationCallbackRecord r{};
      bool found = false;
      if (m_mutex && OsUserWaitForMutex(m_mutex, kMutexTimeout) == 0) {
        if (AdsNotificationCallbackRecord* f = m_callbacks->Find(source, handle)) {
          // The record is copied and the mutex released before the callback runs, so other threads
          // can send and receive the lock meanwhile, and a Remove in that time does not change the
          // copy in use.
          r = *f;
          found = true;
        }
        OsUserReleaseMutex(m_mutex);
      }
      // A sample is dropped, and the walk goes on, when its handle is unknown, when the mutex
      // could not be had in time or when the kind lies beyond the last known one.
      if (!found || r.kind > ADSNOTIFYCB_CLIENT64) continue;
      // The callback gets a block of its own with the sample directly behind the header, not a
      // pointer into the received stream.
      auto* h = static_cast<AdsNotificationHeader*>(malloc(kAdsNotificationHeaderSize + size + 1));
      if (!h) continue;
      h->hNotification = handle;
      h->nTimeStamp = time;
      h->cbSampleSize = size;
      if (size) memcpy(reinterpret_cast<uint8_t*>(h) + kAdsNotificationHeaderSize, sample, size);
      switch (r.kind) {
        case ADSNOTIFYCB_FUNC:
        case ADSNOTIFYCB_FUNC_ALT:
          // The callback runs on the thread that delivers the stream, so the remaining samples
          // wait until it returns.
          if (r.callback.func) r.callback.func(&source, h, static_cast<uint32_t>(r.user));
          break;
        case ADSNOTIFYCB_CLIENT:
          if (r.callback.client)
            r.callback.client->OnAdsDeviceNotification(&source, h, static_cast<uint32_t>(r.user));
          break;
        case ADSNOTIFYCB_FUNC64:
          if (r.callback.func64) r.callback.func64(&source, h, r.user);
          break;
        case ADSNOTIFYCB_CLIENT64:
          if (r.callback.client64) r.callback.client64->OnAdsDeviceNotification(&source, h, r.user);
          break;
      }
      // The block ends with the callback: a receiver that needs the header or sample later has to
      // copy it.
      free(h);
    }
  }
}
