// Watch entries (sampling by transmission mode, oversampling), the entry array of a client and
// the client's pass that packs samples into notification streams and sends them.
#include "ams/watch/AdsWatchClient.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <utility>

#include "ams/watch/AdsSymbolDef.h"
#include "ams/watch/AdsWatchServer.h"

namespace {

// The cycle modes sample by time, the on-change modes only when the value differs from the shadow;
// modes 5 and 6 ignore the requested cycle time.
constexpr uint32_t kModeServerCycle = 3;
constexpr uint32_t kModeServerOnChange = 4;
constexpr uint32_t kModeServerCycle2 = 5;
constexpr uint32_t kModeServerOnChange2 = 6;
constexpr uint32_t kMaxDelayFactor = 1000;
// A stamp header is an 8-byte time and a 4-byte sample count; a sample header is a 4-byte handle
// and a 4-byte length.
constexpr uint32_t kStampHeader = 12;
constexpr uint32_t kSampleHeader = 8;

// Sample lengths are arbitrary, so stream positions can be unaligned and are accessed through
// memcpy.
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

}  // namespace

// ---- CAdsWatchEntry -------------------------------------------------------------------------

CAdsWatchEntry::CAdsWatchEntry()
    : m_nHandle(-1),
      m_nTransMode(0),
      m_nLength(0),
      m_nInvokeId(0),
      m_nEffCycle(0),
      m_nDelayFactor(1),
      m_nLastTime(0),
      m_nMaxDelay(0),
      m_nStartTime(0),
      m_nGroup(0),
      m_nOffset(0),
      m_pShadow(nullptr),
      m_nShadowLength(0),
      m_nShadowUsed(0),
      m_reserved(),
      m_bChanged(0),
      m_pServer(nullptr),
      m_nOvFactor(0),
      m_nOvElementSize(0),
      m_nBitNumber(-1),
      m_pOvData(nullptr) {}

// The array moves entries when it grows or closes a gap. The shadow changes owner and the source
// keeps null, so destroying the source does not free it.
CAdsWatchEntry::CAdsWatchEntry(CAdsWatchEntry&& o) noexcept
    : m_nHandle(o.m_nHandle),
      m_nTransMode(o.m_nTransMode),
      m_nLength(o.m_nLength),
      m_nInvokeId(o.m_nInvokeId),
      m_nEffCycle(o.m_nEffCycle),
      m_nDelayFactor(o.m_nDelayFactor),
      m_nLastTime(o.m_nLastTime),
      m_nMaxDelay(o.m_nMaxDelay),
      m_nStartTime(o.m_nStartTime),
      m_nGroup(o.m_nGroup),
      m_nOffset(o.m_nOffset),
      m_pShadow(std::exchange(o.m_pShadow, nullptr)),
      m_nShadowLength(o.m_nShadowLength),
      m_nShadowUsed(o.m_nShadowUsed),
      m_bChanged(o.m_bChanged),
      m_pServer(o.m_pServer),
      m_nOvFactor(o.m_nOvFactor),
      m_nOvElementSize(o.m_nOvElementSize),
      m_nBitNumber(o.m_nBitNumber),
      m_pOvData(o.m_pOvData) {
  memcpy(m_reserved, o.m_reserved, sizeof m_reserved);
}

CAdsWatchEntry::~CAdsWatchEntry() { delete[] m_pShadow; }

void CAdsWatchEntry::Reset() {
  m_nHandle = -1;
  delete[] m_pShadow;
  m_pShadow = nullptr;
  m_nShadowLength = m_nShadowUsed = 0;
}

// The factor multiplies the maximum delay in Due, so raising it makes the entry ask for a send
// less often.
uint32_t CAdsWatchEntry::IncreaseDelay(uint32_t n) {
  m_nDelayFactor += n;
  return m_nDelayFactor;
}

// Only a missing shadow buffer is an error here; a first read that fails still leaves a valid
// watch that is read again in later passes.
int CAdsWatchEntry::InitEntry(int32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                              const AdsNotificationAttrib& attrib, CAdsWatchServerR3* server,
                              uint32_t ovFactor, uint32_t elementSize) {
  m_nHandle = handle;
  m_nTransMode = attrib.nTransMode;
  m_nGroup = group;
  m_nOffset = offset;
  m_nInvokeId = invokeId;
  m_nOvFactor = ovFactor;
  m_nOvElementSize = elementSize;
  m_pServer = server;
  m_nBitNumber = -1;
  m_pOvData = nullptr;
  m_nLength = 0;
  const uint32_t timeBase = server->GetTimeBase();
  if (m_nTransMode == kModeServerCycle2 || m_nTransMode == kModeServerOnChange2)
    m_nEffCycle = 0;
  else
    m_nEffCycle = attrib.nCycleTime > timeBase ? attrib.nCycleTime - timeBase / 2 : 0;
  m_nMaxDelay = attrib.nMaxDelay;
  m_nDelayFactor = 1;
  memcpy(m_reserved, attrib.reserved, sizeof m_reserved);
  m_bChanged = 0;
  long long now = 0;
  server->AdsGetTime(now);
  m_nStartTime = m_nLastTime = now;

  if (m_nTransMode == kModeServerOnChange || m_nTransMode == kModeServerOnChange2) {
    const uint32_t wanted = attrib.cbLength;
    delete[] m_pShadow;
    // At least one byte is allocated, so a null shadow can only mean that there is no buffer.
    m_pShadow = new (std::nothrow) uint8_t[wanted ? wanted : 1]();
    if (!m_pShadow) return ADSERR_DEVICE_NOMEMORY;
    m_nShadowLength = wanted;
    m_nShadowUsed = 0;
    uint32_t len = wanted;
    if (server->AdsGetWatchValue(group, offset, len, m_pShadow) == 0) {
      m_nShadowUsed = len < wanted ? len : wanted;
      // Inverted, so that the first comparison differs; the first pass is due at once.
      for (uint32_t i = 0; i < m_nShadowLength; ++i)
        m_pShadow[i] = static_cast<uint8_t>(~m_pShadow[i]);
      // Moving the start back by the whole delay satisfies Due at factor 1, and m_bChanged lets
      // the on-change path report it.
      m_nStartTime -= m_nMaxDelay;
      m_bChanged = 1;
    }
    // A value that has no bytes yet keeps the requested length, so that it is compared later.
    m_nLength = len ? len : wanted;
    return 0;
  }
  m_nLength = attrib.cbLength;
  if (m_nLength == 0) {
    uint32_t len = 0;
    // Without a requested length the server's answer is used. If that is 0 too, Sample skips the
    // entry.
    server->AdsGetWatchValue(group, offset, len, nullptr);
    m_nLength = len;
  }
  return 0;
}

// A true answer restarts the interval, so call this once per update. Factor 3 and delay 20000 make
// it true after 60000; a delay of 0 makes it true whenever time has not gone back.
bool CAdsWatchEntry::Due(long long time) {
  if (time - m_nStartTime < static_cast<long long>(uint64_t{m_nDelayFactor} * m_nMaxDelay))
    return false;
  m_nStartTime = time;
  return true;
}

// The result is a bit set: 1 means a sample lies in data, 2 means the send delay has run out. A
// failure returns 3 with length 0, which makes the client end the watch.
int CAdsWatchEntry::Update(long long time, uint32_t& length, uint8_t* data) {
  switch (m_nTransMode) {
    case kModeServerCycle: return DoServerCycle(time, length, data);
    case kModeServerOnChange:
    case kModeServerOnChange2: return DoServerOnChange(time, length, data);
    case kModeServerCycle2: return DoServerCycle2(time, length, data);
    default: return 0;
  }
}

int CAdsWatchEntry::DoServerCycle(long long time, uint32_t& length, uint8_t* data) {
  if (time < m_nLastTime) return 0;
  if (!data) {
    length = 0;
    return 3;
  }
  // Checked before the cycle test, so a send can fall due in a pass that takes no sample.
  int r = Due(time) ? 2 : 0;
  if (time - m_nLastTime < m_nEffCycle) return r;
  m_nLastTime = time;
  if (m_pServer->AdsGetWatchValue(m_nGroup, m_nOffset, length, data)) {
    length = 0;
    return 3;
  }
  return r | (length != 0 ? 1 : 0);
}

// Like DoServerCycle but without the cycle test: each pass whose time has not gone back reads the
// value.
int CAdsWatchEntry::DoServerCycle2(long long time, uint32_t& length, uint8_t* data) {
  if (time < m_nLastTime) return 0;
  if (!data) {
    length = 0;
    return 3;
  }
  int r = Due(time) ? 2 : 0;
  m_nLastTime = time;
  if (m_pServer->AdsGetWatchValue(m_nGroup, m_nOffset, length, data)) {
    length = 0;
    return 3;
  }
  return r | (length != 0 ? 1 : 0);
}

int CAdsWatchEntry::DoServerOnChange(long long time, uint32_t& length, uint8_t* data) {
  if (time < m_nLastTime) return 0;
  if (!data || !m_pShadow) {
    length = 0;
    return 3;
  }
  int r = 0;
  // Due runs first and restarts the interval even when nothing has changed. It also runs before
  // the read, so a change found below is reported as due in a later pass at the earliest.
  if (Due(time) && m_bChanged) {
    m_bChanged = 0;
    r = 2;
  }
  if (time - m_nLastTime < m_nEffCycle) return r;
  m_nLastTime = time;
  if (m_pServer->AdsGetWatchValue(m_nGroup, m_nOffset, length, data)) {
    length = 0;
    return 3;
  }
  // No bytes now is no value, not a change; a value of another length has changed.
  if (length == 0) return r;
  if (length == m_nShadowUsed && memcmp(m_pShadow, data, length) == 0) return r;
  // The copy is limited to the bytes allocated in InitEntry.
  m_nShadowUsed = length < m_nShadowLength ? length : m_nShadowLength;
  memcpy(m_pShadow, data, m_nShadowUsed);
  m_bChanged = 1;
  return r | 1;
}

// Finds the address of the whole oversampled array behind a dynamic handle. On every early return
// m_pOvData stays null and Update then gives no sample.
void CAdsWatchEntry::TakeArrayPointer() {
  m_pOvData = nullptr;
  m_nBitNumber = -1;
  // The handle must be dynamic and carry the current symbol version: 0x03800005 is dynamic number
  // 5 of version 3 and is refused once the version is no longer 3.
  if (!(m_nOffset & ADS_HANDLE_DYNAMIC) || (m_nOffset >> 24) != m_pServer->GetSymbolVersion())
    return;
  AdsDynSymbolArrayEntry* d = m_pServer->AdsGetDynSymbolArrayEntry(m_nOffset);
  if (!d || !d->refCount || !d->pSymbol) return;
  const bool bits = d->pDatatype && (d->pDatatype->flags & ADSDATATYPEFLAG_BITVALUES);
  // Length 4 and factor 10 need 40 bytes; the product is formed in 64 bits so that one too large
  // for the 32-bit length is refused, not wrapped.
  const uint64_t want64 =
      bits ? (uint64_t{m_nLength} * m_nOvFactor + 7) / 8 : uint64_t{m_nLength} * m_nOvFactor;
  if (want64 > 0xFFFFFFFFu) return;
  uint32_t want = static_cast<uint32_t>(want64);
  if (!d->pData) {
    uint32_t len = want;
    void* p = m_pServer->AdsInterpretGroupOffsetLength(d->iGroup, d->iOffs, len);
    // The address is cached in the dynamic entry only when the full array was resolved, since
    // later passes use it without asking again.
    if (!p || len != want) return;
    d->pData = p;
  }
  m_pOvData = static_cast<uint8_t*>(d->pData);
  if (bits) m_nBitNumber = static_cast<int>(d->iOffs & 7);
}

// Takes one array element per sub-step. Entries without an oversampling factor go to the plain
// Update; the others must use a cycle mode and a value handle.
int CAdsWatchEntry::Update(long long time, uint32_t& length, uint8_t* data, uint32_t subIndex,
                           uint32_t subCount) {
  if (m_nOvFactor == 0) return Update(time, length, data);
  if ((m_nTransMode != kModeServerCycle && m_nTransMode != kModeServerCycle2) ||
      m_nGroup != ADSIGRP_SYM_VALBYHND)
    return 0;
  if (time < m_nLastTime) return 0;
  if (!data) {
    length = 0;
    return 3;
  }
  int r = Due(time) ? 2 : 0;
  // The cycle is divided among the elements: an effective cycle of 95000 with factor 10 requires
  // 9500 between samples.
  if (time - m_nLastTime < m_nEffCycle / m_nOvFactor) return r;
  m_nLastTime = time;
  // The pointer is looked up in the first sub-step of a pass and reused by the later ones.
  if (subIndex == 0) TakeArrayPointer();
  if (!m_pOvData || subCount == 0) return r;
  // Sub-steps follow the common multiple of all factors, so some do not belong to this entry. With
  // factor 4 and 20 sub-steps, sub-index 5 gives element 1, while sub-index 1 gives 4 % 20 and is
  // skipped.
  if (uint64_t{subIndex} * m_nOvFactor % subCount) return r;
  const uint32_t element = static_cast<uint32_t>(uint64_t{subIndex} * m_nOvFactor / subCount);
  if (m_nBitNumber >= 0) {
    // Bits are packed: start bit 6 and element 3 give bit 9, which is bit 1 of byte 1. It is
    // delivered as one whole byte.
    uint32_t bit = static_cast<uint32_t>(m_nBitNumber) + element;
    data[0] = (m_pOvData[bit / 8] >> (bit % 8)) & 1;
    length = 1;
    return r | 1;
  }
  uint32_t n = m_nOvElementSize < length ? m_nOvElementSize : length;
  m_pServer->AdsLock();
  memcpy(data, m_pOvData + uint64_t{element} * m_nOvElementSize, n);
  m_pServer->AdsUnlock();
  length = n;
  return r | 1;
}

// ---- CAdsWatchArray -------------------------------------------------------------------------

CAdsWatchArray::CAdsWatchArray() : m_pData(nullptr), m_nSize(0), m_nMaxSize(0), m_nGrowBy(0) {
  OsUserInitializeCriticalSection(&m_cs);
}

CAdsWatchArray::~CAdsWatchArray() {
  // Runs the entries' destructors, which free their shadows; free() below releases only the raw
  // block.
  SetSize(0);
  std::free(m_pData);
  OsUserDeleteCriticalSection(&m_cs);
}

// Slots below m_nSize hold constructed entries and those above are raw memory, hence placement new
// and explicit destructor calls. Growth moves the entries, so references to them do not survive
// it.
bool CAdsWatchArray::SetSize(int count, int growBy) {
  if (growBy != -1) m_nGrowBy = growBy;
  if (count < 0) return false;
  if (count > m_nMaxSize) {
    int step = m_nGrowBy;
    if (step == 0) step = std::max(4, std::min(m_nSize / 8, 1024));
    int want = std::max(count, m_nMaxSize + step);
    auto* block = static_cast<CAdsWatchEntry*>(std::malloc(sizeof(CAdsWatchEntry) * size_t(want)));
    if (!block) return false;
    for (int i = 0; i < m_nSize; ++i) {
      new (&block[i]) CAdsWatchEntry(std::move(m_pData[i]));
      m_pData[i].~CAdsWatchEntry();
    }
    OsUserEnterCriticalSection(&m_cs);
    CAdsWatchEntry* old = m_pData;
    m_pData = block;
    m_nMaxSize = want;
    OsUserLeaveCriticalSection(&m_cs);
    std::free(old);
  }
  for (int i = m_nSize; i < count; ++i) new (&m_pData[i]) CAdsWatchEntry();
  for (int i = count; i < m_nSize; ++i) m_pData[i].~CAdsWatchEntry();
  m_nSize = count;
  return true;
}

// Later entries move down one place in order, so whoever keeps an index must adjust it, as
// RemoveWatch does with m_nFirstDue.
void CAdsWatchArray::RemoveAt(int i) {
  if (i < 0 || i >= m_nSize) return;
  m_pData[i].~CAdsWatchEntry();
  for (int k = i; k + 1 < m_nSize; ++k) {
    new (&m_pData[k]) CAdsWatchEntry(std::move(m_pData[k + 1]));
    m_pData[k + 1].~CAdsWatchEntry();
  }
  --m_nSize;
}

// ---- CAdsWatchClient ------------------------------------------------------------------------

// State of one client pass.
struct CAdsWatchClient::Pass {
  uint32_t pos = 0;       // where the next sample goes
  uint32_t samples = 0;   // samples of the current stamp
  uint32_t sent = 0;      // streams sent earlier in this pass
  uint32_t L = 1;         // least common multiple of the oversampling factors
  bool appended = false;  // any sample in this pass
  // Set when an entry's send delay ran out.
  bool due = false;
  bool removed = false;
  // Result of the entry updated last; zero keeps Update from running the oversampling sub-steps.
  int lastResult = 0;
};

CAdsWatchClient::CAdsWatchClient(const AmsAddr_& addr, CAdsWatchServerR3* server)
    : m_addr(addr),
      m_pBuffer(nullptr),
      m_nStamp(4),
      m_pServer(server),
      m_nFirstDue(-1),
      m_nBufferSize(0),
      m_nAllocSize(0) {
  OsUserInitializeCriticalSection(&m_cs);
}

CAdsWatchClient::~CAdsWatchClient() {
  std::free(m_pBuffer);
  OsUserDeleteCriticalSection(&m_cs);
}

// The new block is filled before the swap, so stamps still waiting to be sent are kept, and a
// failed allocation leaves the old buffer in use.
bool CAdsWatchClient::ReSizeBuf(uint32_t size) {
  const uint64_t alloc = uint64_t{size} + kBufferExtra;
  if (alloc > 0xFFFFFFFFu) return false;
  auto* block = static_cast<uint8_t*>(std::calloc(alloc, 1));
  if (!block) return false;
  if (m_pBuffer) memcpy(block, m_pBuffer, m_nAllocSize < alloc ? m_nAllocSize : alloc);
  OsUserEnterCriticalSection(&m_cs);
  uint8_t* old = m_pBuffer;
  m_pBuffer = block;
  m_nBufferSize = size;
  m_nAllocSize = static_cast<uint32_t>(alloc);
  OsUserLeaveCriticalSection(&m_cs);
  std::free(old);
  return true;
}

int CAdsWatchClient::AddWatch(uint32_t handle, uint32_t invokeId, uint32_t group, uint32_t offset,
                              const AdsNotificationAttrib& attrib, uint32_t ovFactor,
                              uint32_t elementSize) {
  int n = m_entries.GetSize();
  // The entry is appended first because InitEntry fills it in place; a failure takes it out again.
  if (!m_entries.SetSize(n + 1)) return ADSERR_DEVICE_NOMEMORY;
  int rc = m_entries[n].InitEntry(static_cast<int32_t>(handle), invokeId, group, offset, attrib,
                                  m_pServer, ovFactor, elementSize);
  if (rc) m_entries.RemoveAt(n);
  return rc;
}

int CAdsWatchClient::FindNotification(uint32_t handle) {
  for (int i = 0; i < m_entries.GetSize(); ++i)
    if (static_cast<uint32_t>(m_entries[i].GetNoteHandle()) == handle) return i;
  return -1;
}

bool CAdsWatchClient::RemoveWatch(uint32_t handle) {
  int i = FindNotification(handle);
  if (i < 0) return false;
  m_entries.RemoveAt(i);
  // Keeps m_nFirstDue on the same entry: with 3 stored, removing 1 makes it 2, and removing 3
  // itself makes it -1.
  if (m_nFirstDue == i)
    m_nFirstDue = -1;
  else if (m_nFirstDue > i)
    --m_nFirstDue;
  return true;
}

// Slows the entry that first fell due in the last pass. The factor starts at 1, so the 1000th
// increase gives 1001 and the answer false; with no due entry there is nothing to slow and the
// answer is true.
bool CAdsWatchClient::IncreaseDelay() {
  if (m_nFirstDue < 0 || m_nFirstDue >= m_entries.GetSize()) return true;
  return m_entries[m_nFirstDue].IncreaseDelay(1) <= kMaxDelayFactor;
}

// Writes the time and a zero sample count; the count is filled in when the stamp is closed.
void CAdsWatchClient::OpenStamp(long long time) {
  memcpy(m_pBuffer + m_nStamp, &time, 8);
  Put32(m_pBuffer + m_nStamp + 8, 0);
}

// The first four bytes of the buffer count its closed stamps. With none, nothing is sent, but the
// buffer still restarts, so the caller must open a new stamp before adding samples.
void CAdsWatchClient::Send(Pass& p, uint32_t used) {
  if (Get32(m_pBuffer)) {
    m_pServer->AdsDeviceNotificationReq(m_addr, p.sent, used,
                                        reinterpret_cast<AdsNotificationStream*>(m_pBuffer));
    ++p.sent;
  }
  Put32(m_pBuffer, 0);
  m_nStamp = 4;
}

// Runs all entries for one point in time and packs their samples under one stamp. Stamps collect
// in the buffer over several passes until an entry is due or the space runs out.
void CAdsWatchClient::Sample(Pass& p, long long time, uint32_t subIndex, uint32_t subCount) {
  OpenStamp(time);
  p.pos = m_nStamp + kStampHeader;
  p.samples = 0;
  bool due = false;
  for (int i = 0; i < m_entries.GetSize();) {
    CAdsWatchEntry& e = m_entries[i];
    uint32_t length = e.GetLength();
    if (length == 0) {
      ++i;
      continue;
    }
    // Factors 4 and 10 give 20 sub-steps, the smallest number that both divide evenly.
    if (e.GetOvFactor()) p.L = std::lcm(p.L, e.GetOvFactor());
    // Tested before the update, because Update writes the value straight into the buffer behind
    // the sample header.
    if (uint64_t{p.pos} + kSampleHeader + length > m_nAllocSize) {
      // The stream is full: what it holds goes first, then the buffer restarts with one stamp.
      const bool fresh = p.samples == 0 && m_nStamp == 4;
      if (p.samples) {
        Put32(m_pBuffer + m_nStamp + 8, p.samples);
        Put32(m_pBuffer, Get32(m_pBuffer) + 1);
        Send(p, p.pos);
      } else {
        // The open stamp has no samples, so the stream ends before its header.
        Send(p, m_nStamp);
      }
      OpenStamp(time);
      p.pos = m_nStamp + kStampHeader;
      p.samples = 0;
      if (fresh) {
        // Cannot fit even into an empty buffer: the watch ends.
        m_entries.RemoveAt(i);
        p.removed = true;
      }
      // The index stays: either the same entry is tried again in the emptied buffer, or its
      // successor has moved into its place.
      continue;
    }
    int r = e.Update(time, length, m_pBuffer + p.pos + kSampleHeader, subIndex, subCount);
    p.lastResult = r;
    if (r & 2) {
      if (m_nFirstDue < 0) m_nFirstDue = i;
      due = true;
    }
    if (r & 1) {
      // The header is written only now; without a sample, pos stays and the next entry overwrites
      // the bytes.
      Put32(m_pBuffer + p.pos, static_cast<uint32_t>(e.GetNoteHandle()));
      Put32(m_pBuffer + p.pos + 4, length);
      p.pos += kSampleHeader + length;
      ++p.samples;
      p.appended = true;
    }
    // A failed read ends the watch with a zero-size sample. A read that succeeds with no bytes
    // (a derived server with nothing for this watch now) only gives no sample.
    if ((r & 1) && length == 0) {
      m_entries.RemoveAt(i);
      if (m_nFirstDue == i)
        m_nFirstDue = -1;
      else if (m_nFirstDue > i)
        --m_nFirstDue;
      p.removed = true;
      continue;
    }
    ++i;
  }
  if (p.samples) {
    Put32(m_pBuffer + m_nStamp + 8, p.samples);
    Put32(m_pBuffer, Get32(m_pBuffer) + 1);
    // One 2-byte sample in an empty buffer ends at 4 + 12 + 8 + 2 = 26, where the next stamp
    // opens. A stamp without samples leaves m_nStamp alone and is overwritten.
    m_nStamp = p.pos;
  }
  p.due = p.due || due;
  // The next call opens a stamp without a check of its own, so room for its header must remain.
  bool full = m_nAllocSize - m_nStamp < kStampHeader;
  if ((due || full) && Get32(m_pBuffer)) {
    Send(p, m_nStamp);
    // The number passed with each stream starts again at 0 after this send.
    p.sent = 0;
  }
}

int CAdsWatchClient::Update(long long time) {
  if (!m_pBuffer) return ADSERR_DEVICE_NOTINIT;
  m_nFirstDue = -1;
  if (m_entries.GetSize() == 0) return 0;
  Pass p;
  Sample(p, time, 0, 1);
  const uint32_t cycle = m_pServer->AdsGetWatchCycleTime();
  // With 20 sub-steps and a cycle of 10000 the stamps lie 500 apart. The cycle must be at least
  // p.L, or the spacing would round down to 0.
  if (p.lastResult && p.L >= 2 && cycle >= p.L) {
    for (uint32_t k = 1; k < p.L; ++k)
      Sample(p, time + static_cast<long long>(k) * (cycle / p.L), k, p.L);
  }
  // Bit 1 reports samples, 2 a send delay that ran out and 16 a watch that was ended.
  return (p.appended ? 1 : 0) | (p.due ? 2 : 0) | (p.removed ? 16 : 0);
}

// ---- CAdsWatchClients -----------------------------------------------------------------------

CAdsWatchClients::~CAdsWatchClients() {
  // Unlike the base array, this one owns its elements and deletes them before the base destructor
  // frees the block.
  for (int i = 0; i < GetSize(); ++i) delete Client(i);
}

int CAdsWatchClients::Find(const AmsAddr_& addr) {
  for (int i = 0; i < GetSize(); ++i) {
    CAdsWatchClient* c = Client(i);
    // Empty slots are passed over; the result is an index, or -1 when no client has the address.
    if (c && c->GetAddr() == addr) return i;
  }
  return -1;
}
