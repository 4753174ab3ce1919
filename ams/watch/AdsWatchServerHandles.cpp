// Access to values by handle: resolving static and dynamic handles to the memory that the
// derived server reveals, Read and Write of index group 0xF005, the handle release of 0xF006, the
// data address of 0xF012, and the watch-value access used by watches and sum reads.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ams/ads/AdsLog.h"
#include "ams/watch/AdsWatchServer.h"

namespace {
// Values up to this size are answered from a stack buffer; larger ones take memory from AdsAlloc
// for one response.
constexpr uint32_t kFallbackBuffer = 64;
}

// Turns a handle into address, size, bit number and read-only mark. The top byte of the handle
// must equal the current symbol version. notFound is the error for a dynamic entry that is missing
// or has no references. needAddress concerns dynamic entries only: without it a null address can
// come back with result 0, so the caller has to test r.addr.
int CAdsWatchServerR3::ResolveHandle(uint32_t handle, Resolved& r, uint32_t notFound,
                                     bool needAddress) {
  r = Resolved();
  if (!m_pSymbolData) return ADSERR_DEVICE_SYMBOLNOTFOUND;
  if ((handle >> 24) != m_nSymVersion) return ADSERR_DEVICE_SYMBOLVERSIONINVALID;
  if (!(handle & ADS_HANDLE_DYNAMIC)) {
    uint32_t idx = handle & ADS_HANDLE_NUMBER_MASK;
    if (idx >= m_nStaticHandles) return ADSERR_DEVICE_INVALIDOFFSET;
    AdsSymbolArrayEntry* rec = &m_pSymbolData->pHandleArray[idx];
    if (!rec->pEntry) return ADSERR_DEVICE_SYMBOLNOTFOUND;
    const AdsSymbolEntry* e = rec->pEntry;
    r.record = rec;
    r.size = e->size;
    r.readOnly = (e->flags & ADSSYMBOLFLAG_READONLY) != 0;
    // For bit values iOffs counts bits, and its low three bits give the place in the byte: offset
    // 139 is bit 3. Callers take a negative r.bit as a whole value.
    if (e->flags & ADSSYMBOLFLAG_BITVALUE) r.bit = static_cast<int>(e->iOffs & 7);
    // The address is asked for once and kept in the record; after a null result the next call asks
    // again.
    if (!rec->pData) {
      uint32_t len = e->size;
      rec->pData = AdsInterpretGroupOffsetLength(e->iGroup, e->iOffs, len);
    }
    r.addr = static_cast<uint8_t*>(rec->pData);
    if (!r.addr) return ADSERR_DEVICE_INVALIDDATA;
    return 0;
  }
  AdsDynSymbolArrayEntry* d = AdsGetDynSymbolArrayEntry(handle);
  if (!d || d->refCount == 0) return static_cast<int>(notFound);
  if (!d->pSymbol) return ADSERR_DEVICE_SYMBOLNOTACTIVE;
  r.dyn = d;
  r.size = d->size;
  r.readOnly = d->pSymbol->pEntry && (d->pSymbol->pEntry->flags & ADSSYMBOLFLAG_READONLY);
  if (d->pDatatype && (d->pDatatype->flags & ADSDATATYPEFLAG_BITVALUES))
    r.bit = static_cast<int>(d->pDatatype->offs & 7);
  if (!d->pNextStep) {
    if (!d->pData) {
      uint32_t len = d->size;
      d->pData = AdsInterpretGroupOffsetLength(d->iGroup, d->iOffs, len);
    }
    r.addr = static_cast<uint8_t*>(d->pData);
  } else {
    // Dereference steps: the pointer at each address leads on; never cached. The address is
    // checked before every load, so a server without the hook never loads from address 0.
    uint32_t len = d->size;
    uint8_t* a = static_cast<uint8_t*>(AdsInterpretGroupOffsetLength(d->iGroup, d->iOffs, len));
    d->size = len;
    // For a path like p^.x with x at offset 8, a holds the address of p, the pointer stored there
    // is loaded, and the step's iOffs of 8 is added. Further steps repeat this, and the size of
    // the last one becomes the size of the value.
    for (AdsDynSymbolArrayEntry* s = d->pNextStep; a && s; s = s->pNextStep) {
      uint8_t* p;
      memcpy(&p, a, sizeof p);
      if (!p) return ADSERR_DEVICE_INVALIDACCESS;
      a = p + s->iOffs;
      r.size = s->size;
    }
    r.addr = a;
  }
  if (!r.addr && needAddress) return ADSERR_DEVICE_INVALIDDATA;
  return 0;
}

void CAdsWatchServerR3::ReadValueByHandle(const AmsAddr_& source, uint32_t invokeId,
                                          uint32_t handle, uint32_t length, bool readWrite) {
  // 0xF004 answers the same value as a ReadWrite response.
  auto AdsReadRes = [&](const AmsAddr_& t, uint32_t id, uint32_t rc, uint32_t n, const void* d) {
    return readWrite ? AdsReadWriteRes(t, id, rc, n, d) : this->AdsReadRes(t, id, rc, n, d);
  };
  Resolved r;
  int err = ResolveHandle(handle, r, ADSERR_DEVICE_SYMBOLNOTFOUND, false);
  if (err) {
    AdsReadRes(source, invokeId, err, 0, nullptr);
    return;
  }
  if (r.addr && r.bit >= 0) {
    if (length < 1) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    uint8_t v = (*r.addr >> r.bit) & 1;
    AdsReadRes(source, invokeId, 0, 1, &v);
    return;
  }
  if (r.addr) {
    // A length that differs from the value's size is no error here: 2 bytes of a 4-byte value give
    // its first 2, and a request for 10 gives 4.
    uint32_t n = length < r.size ? length : r.size;
    uint8_t small[kFallbackBuffer];
    uint8_t* buf = n <= sizeof small ? small : static_cast<uint8_t*>(AdsAlloc(n));
    if (!buf) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
      return;
    }
    CopyValue(buf, r.addr, n);
    AdsReadRes(source, invokeId, 0, n, buf);
    if (buf != small) AdsFree(buf);
    return;
  }
  // A dynamic value without an address: read through the watch-value access.
  uint8_t small[kFallbackBuffer];
  uint32_t n = length < kFallbackBuffer ? length : kFallbackBuffer;
  err = AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, handle, n, small);
  // ADSERR_DEVICE_INVALIDSIZE is taken to mean that the stack buffer was too small, so the read is
  // repeated with the full requested length.
  if (err == static_cast<int>(ADSERR_DEVICE_INVALIDSIZE)) {
    uint8_t* big = static_cast<uint8_t*>(AdsAlloc(length));
    if (!big) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
      return;
    }
    n = length;
    err = AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, handle, n, big);
    // The call may change n; this limit keeps the response from reading past the end of big.
    if (n > length) n = length;
    AdsReadRes(source, invokeId, err, err ? 0 : n, err ? nullptr : big);
    AdsFree(big);
    return;
  }
  if (n > kFallbackBuffer) n = kFallbackBuffer;
  AdsReadRes(source, invokeId, err, err ? 0 : n, err ? nullptr : small);
}

void CAdsWatchServerR3::WriteValueByHandle(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t handle, uint32_t length, const void* data) {
  Resolved r;
  int err = ResolveHandle(handle, r, ADSERR_DEVICE_SYMBOLNOTFOUND, false);
  // Read-only is decided before the address and size checks, so such a value answers
  // ADSERR_DEVICE_ACCESSDENIED whatever length was sent.
  if (!err && r.readOnly) err = ADSERR_DEVICE_ACCESSDENIED;
  if (err) {
    AdsWriteRes(source, invokeId, err);
    return;
  }
  if (!r.addr) {
    AdsWriteRes(source, invokeId, AdsSetWatchValue(ADSIGRP_SYM_VALBYHND, handle, length, data));
    return;
  }
  if (r.bit >= 0) {
    if (length != 1) {
      AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
      return;
    }
    const uint8_t mask = static_cast<uint8_t>(1u << r.bit);
    // Other bits of the byte may belong to other values, so reading, changing and writing back
    // happen under one lock. For bit 3 the mask is 0x08; only the lowest bit of the data byte
    // counts.
    AdsLock();
    *r.addr = static_cast<uint8_t>((*r.addr & ~mask) |
                                   ((*static_cast<const uint8_t*>(data) & 1) << r.bit));
    AdsUnlock();
    AdsWriteRes(source, invokeId, 0);
    return;
  }
  // Only a longer write is refused; a shorter one replaces the first bytes of the value.
  if (length > r.size) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  CopyValue(r.addr, data, length);
  AdsWriteRes(source, invokeId, 0);
}

void CAdsWatchServerR3::WriteReleaseHandle(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t offset, uint32_t length, const void* data) {
  uint32_t handle;
  if (length == 4)
    memcpy(&handle, data, 4);
  else if (length == 0)
    handle = offset;
  else {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  // Has to come before the release: AdsReleaseHandle does not look at the version byte, so a
  // handle from another version would drop a reference on whatever entry has that number now.
  if ((handle >> 24) != m_nSymVersion) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_SYMBOLVERSIONINVALID);
    return;
  }
  AdsWriteRes(source, invokeId, AdsReleaseHandle(handle));
}

void CAdsWatchServerR3::ReadAddressByHandle(const AmsAddr_& source, uint32_t invokeId,
                                            uint32_t handle) {
  Resolved r;
  int err = ResolveHandle(handle, r, ADSERR_DEVICE_SYMBOLNOTFOUND, true);
  if (err) {
    AdsReadRes(source, invokeId, err, 0, nullptr);
    return;
  }
  // Widened to 64 bits so that the answer has 8 bytes whatever the pointer width.
  uint64_t a = reinterpret_cast<uintptr_t>(r.addr);
  AdsReadRes(source, invokeId, 0, sizeof a, &a);
}

// length is the buffer size on entry and the size of the value delivered on success. A version
// query sets it to 1 even without a buffer.
int CAdsWatchServerR3::AdsGetWatchValue(uint32_t group, uint32_t offset, uint32_t& length,
                                        void* buffer) {
  if (group == ADSIGRP_SYM_VERSION) {
    if (buffer && length >= 1) *static_cast<uint8_t*>(buffer) = m_nSymVersion;
    length = 1;
    return 0;
  }
  if (group != ADSIGRP_SYM_VALBYHND) return ADSERR_DEVICE_INVALIDGRP;
  Resolved r;
  int err = ResolveHandle(offset, r, ADSERR_DEVICE_SYMBOLNOTFOUND, true);
  if (err) return err;
  if (r.bit >= 0) {
    if (length < 1 || !buffer) return ADSERR_DEVICE_INVALIDSIZE;
    if (r.record) OsUserEnterCriticalSection(&m_cs);
    *static_cast<uint8_t*>(buffer) = (*r.addr >> r.bit) & 1;
    if (r.record) OsUserLeaveCriticalSection(&m_cs);
    length = 1;
    return 0;
  }
  uint32_t n = length < r.size ? length : r.size;
  if (n && !buffer) return ADSERR_DEVICE_INVALIDSIZE;
  if (n) CopyValue(buffer, r.addr, n);
  length = n;
  return 0;
}

int CAdsWatchServerR3::AdsSetWatchValue(uint32_t group, uint32_t offset, uint32_t length,
                                        const void* buffer) {
  if (group != ADSIGRP_SYM_VALBYHND) return ADSERR_DEVICE_INVALIDGRP;
  Resolved r;
  int err = ResolveHandle(offset, r, ADSERR_DEVICE_SYMBOLNOTFOUND, false);
  // A static symbol without an address answers 1798 in the resolution itself; for dynamic
  // values the read-only check comes first.
  if (err) return err;
  if (r.readOnly) return ADSERR_DEVICE_ACCESSDENIED;
  if (!r.addr) return ADSERR_DEVICE_INVALIDDATA;
  if (r.record && r.bit >= 0) {
    if (length != 1 || !buffer) return ADSERR_DEVICE_INVALIDSIZE;
    const uint8_t mask = static_cast<uint8_t>(1u << r.bit);
    OsUserEnterCriticalSection(&m_cs);
    if (*static_cast<const uint8_t*>(buffer))
      *r.addr |= mask;
    else
      *r.addr &= static_cast<uint8_t>(~mask);
    OsUserLeaveCriticalSection(&m_cs);
    return 0;
  }
  if (length > r.size) return ADSERR_DEVICE_INVALIDSIZE;
  if (length && !buffer) return ADSERR_DEVICE_INVALIDSIZE;
  if (length) CopyValue(r.addr, buffer, length);
  return 0;
}

// Finds an entry by its number, which runs on from pool to pool. With pools of 1000 and 4000
// entries, number 1500 passes the first, leaves 500 and gives entry 500 of the second. The first
// empty slot ends the search, so pools must fill the slots without gaps. Version and reference
// count are left to the caller.
AdsDynSymbolArrayEntry* CAdsWatchServerR3::AdsGetDynSymbolArrayEntry(uint32_t handle) {
  if (!m_pSymbolData) return nullptr;
  uint32_t n = handle & ADS_HANDLE_NUMBER_MASK;
  for (int k = 0; k < ADS_DYN_POOL_SLOTS && m_pSymbolData->nDynPoolEntries[k]; ++k) {
    if (n < m_pSymbolData->nDynPoolEntries[k]) return m_pSymbolData->pDynPoolArray[k][n];
    n -= m_pSymbolData->nDynPoolEntries[k];
  }
  if (GetAdsLog()) {
    char text[128];
    snprintf(text, sizeof text,
             "CAdsWatchServerR3::AdsGetDynSymbolArrayEntry, Handle(0x%x), m_nDynSymbolPools(%d)\n",
             handle, static_cast<int>(m_pSymbolData->nDynSymbols));
    Report(20, text);
  }
  return nullptr;
}

// Drops one reference; with the last one the entry and its dereference steps return to the free
// list. Static handles are not counted, so releasing one succeeds and changes nothing.
int CAdsWatchServerR3::AdsReleaseHandle(uint32_t handle) {
  if (!(handle & ADS_HANDLE_DYNAMIC)) return 0;
  if (!m_pSymbolData) return ADSERR_DEVICE_SYMBOLNOTACTIVE;
  AdsDynSymbolArrayEntry* d = AdsGetDynSymbolArrayEntry(handle);
  if (!d || d->refCount == 0) return ADSERR_DEVICE_INVALIDOFFSET;
  if (--d->refCount) return 0;
  // Steps are not linked into a symbol's list, so they are appended without being unlinked first.
  // next is read before pNextStep is cleared, or the rest of the chain would be lost.
  for (AdsDynSymbolArrayEntry* s = d->pNextStep; s;) {
    AdsDynSymbolArrayEntry* next = s->pNextStep;
    s->pNextStep = nullptr;
    s->pSymbol = nullptr;
    if (s->refCount) --s->refCount;
    ListAppend(&m_freeList, &s->link);
    if (m_nDynSymbolsInUse) --m_nDynSymbolsInUse;
    s = next;
  }
  d->pNextStep = nullptr;
  ListUnlink(&d->link);
  if (!d->pSymbol && m_nDynSymbolsInactive) --m_nDynSymbolsInactive;
  d->pSymbol = nullptr;
  // Added at the tail, while TakeDynEntry takes from the front, so a freed handle number is reused
  // as late as possible.
  ListAppend(&m_freeList, &d->link);
  if (m_nDynSymbolsInUse) --m_nDynSymbolsInUse;
  return 0;
}
