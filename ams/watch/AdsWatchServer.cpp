// Construction of the symbol and watch server, the dispatch of its index groups out of the CAds
// indications, the diversion of sum-up responses and the base behaviour of its hooks.
#include "ams/watch/AdsWatchServer.h"

#include <cstring>

#include "ams/ads/AdsLog.h"
#include "ams/watch/AdsWatchClient.h"

namespace {
// Pseudo target of responses to sub-requests that a server dispatched to itself.
bool IsSumUpTarget(const AmsAddr_& target) {
  // Only the six net id bytes are compared, so 255.255.0.0.0.0 matches whatever port the address
  // carries.
  const uint8_t* b = target.netId.b;
  return b[0] == 255 && b[1] == 255 && b[2] == 0 && b[3] == 0 && b[4] == 0 && b[5] == 0;
}
}  // namespace

// The notification counter starts at 1 and GetUniqueHandle post-increments it, so the first handle
// given out is 1. The symbol table and the watch lists start as null, and the destructor relies on
// that to tell what there is to release.
CAdsWatchServerR3::CAdsWatchServerR3()
    : m_nStaticHandles(0),
      m_nSymVersion(0),
      m_nDynSymbolsInUse(0),
      m_nDynSymbolsInactive(0),
      m_bPoolRequestPending(0),
      m_bDownloadRunning(0),
      m_nOnlineChanges(0),
      m_pSymbolData(nullptr),
      m_nNextNotificationHandle(1),
      m_ppWatchLists(nullptr),
      m_nWatchLists(0),
      m_nTimeBase(0),
      m_nDefaultNotificationBuffer(kDefaultNotificationBuffer) {
  // Both heads must be linked to themselves before their first use, because ListAppend writes
  // through head->prev without a null check.
  ListInit(&m_freeList);
  ListInit(&m_inactiveList);
  OsUserInitializeCriticalSection(&m_cs);
  memset(m_scratch, 0, sizeof m_scratch);
}

// Virtual calls made here run this class's own AdsFreePool and AdsFreeSymbols, as the derived part
// is already destroyed. A server that overrides the allocators therefore has to release its table
// before this point.
CAdsWatchServerR3::~CAdsWatchServerR3() {
  // Derived servers call ShutdownWatchServer before; watch lists and a table left over are
  // released here so that nothing leaks (the pools go back to the heap, the block with the
  // allocator). No notification is sent from here.
  if (m_ppWatchLists) {
    for (uint32_t k = 0; k < m_nWatchLists; ++k) delete m_ppWatchLists[k];
    delete[] m_ppWatchLists;
    m_ppWatchLists = nullptr;
  }
  if (m_pSymbolData) {
    // Slot 0 is left out because only pools 1 to 7 come from AdsAllocPool. The pools go first,
    // since their pointers are read from the table that is freed next.
    for (int k = 1; k < ADS_DYN_POOL_SLOTS; ++k)
      if (m_pSymbolData->pDynPool[k]) AdsFreePool(m_pSymbolData->pDynPool[k]);
    AdsFreeSymbols(m_pSymbolData);
    m_pSymbolData = nullptr;
  }
  OsUserDeleteCriticalSection(&m_cs);
}

void CAdsWatchServerR3::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                    uint32_t offset, uint32_t length, void* data) {
  switch (group) {
    case ADSIGRP_SYM_VALBYHND: WriteValueByHandle(source, invokeId, offset, length, data); return;
    case ADSIGRP_SYM_RELEASEHND: WriteReleaseHandle(source, invokeId, offset, length, data); return;
    case ADSIGRP_SYM_DOWNLOAD: WriteSymbolDownload(source, invokeId, length, data); return;
    // Both dereference groups are refused with an error answer, so the requester still gets a
    // response and the CAds base does not see the request.
    case ADSIGRP_SYM_DEREF_POINTER:
    case ADSIGRP_SYM_DEREF_REFERENCE:
      AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDACCESS);
      return;
    default: CAds::AdsWriteInd(source, invokeId, group, offset, length, data);
  }
}

void CAdsWatchServerR3::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, uint32_t length) {
  switch (group) {
    case ADSIGRP_SYM_VALBYHND: ReadValueByHandle(source, invokeId, offset, length); return;
    case ADSIGRP_SYM_VERSION:
      if (!m_pSymbolData) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
      } else {
        // The answer is one byte, whatever length was requested.
        uint8_t v = m_nSymVersion;
        AdsReadRes(source, invokeId, 0, 1, &v);
      }
      return;
    case ADSIGRP_SYM_UPLOAD:
    case ADSIGRP_SYM_DT_UPLOAD: ReadSymbolUpload(source, invokeId, group, offset, length); return;
    case ADSIGRP_SYM_UPLOADINFO:
    case ADSIGRP_SYM_UPLOADINFO2: ReadSymbolUploadInfo(source, invokeId, group, length); return;
    case ADSIGRP_SYM_ADDRBYHND: ReadAddressByHandle(source, invokeId, offset); return;
    // These two groups are answered with success and no data.
    case ADSIGRP_SYM_0xF013:
    case ADSIGRP_SYM_0xF015: AdsReadRes(source, invokeId, 0, 0, nullptr); return;
    case ADSIGRP_SYM_DEREF_POINTER:
    case ADSIGRP_SYM_DEREF_REFERENCE:
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDACCESS, 0, nullptr);
      return;
    default: CAds::AdsReadInd(source, invokeId, group, offset, length);
  }
}

void CAdsWatchServerR3::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                        uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                        void* data) {
  switch (group) {
    case ADSIGRP_SYM_HNDBYNAME:
    case ADSIGRP_SYM_VALBYNAME:
    case ADSIGRP_SYM_INFOBYNAME:
    case ADSIGRP_SYM_INFOBYNAMEEX:
    case ADSIGRP_SYM_DT_INFOBYNAMEEX:
      ReadWriteByName(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    case ADSIGRP_SUMUP_READ:
    case ADSIGRP_SUMUP_READEX:
    case ADSIGRP_HAS_NOTIFICATIONS:
      ReadWriteWatches(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    case ADSIGRP_SYM_DEREF_POINTER:
    case ADSIGRP_SYM_DEREF_REFERENCE:
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDACCESS, 0, nullptr);
      return;
    default: CAds::AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
  }
}

int CAdsWatchServerR3::AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  // The diversion sits in the response methods, so the handlers answer a sub-request just as they
  // answer a remote one. A write has no data to return, hence the zero length and null pointer.
  if (IsSumUpTarget(target)) return AdsReadWriteSumUpRes(invokeId, result, 0, nullptr);
  return CAds::AdsWriteRes(target, invokeId, result);
}

int CAdsWatchServerR3::AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                  uint32_t length, const void* data) {
  if (IsSumUpTarget(target)) return AdsReadWriteSumUpRes(invokeId, result, length, data);
  return CAds::AdsReadRes(target, invokeId, result, length, data);
}

int CAdsWatchServerR3::AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                       uint32_t length, const void* data) {
  if (IsSumUpTarget(target)) return AdsReadWriteSumUpRes(invokeId, result, length, data);
  return CAds::AdsReadWriteRes(target, invokeId, result, length, data);
}

// A server that dispatches sub-requests to itself has to override this to collect their answers;
// here the error goes back to the caller of the response method.
int CAdsWatchServerR3::AdsReadWriteSumUpRes(uint32_t, uint32_t, uint32_t, const void*) {
  return ADSERR_DEVICE_SRVNOTSUPP;
}

void CAdsWatchServerR3::AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {
  // The result is dropped, so a failed return of a pool goes unnoticed here.
  if (invokeId == ADS_POOL_INVOKE_ID) return;  // a pool handed back to the router
  CAds::AdsWriteCon(source, invokeId, result);
}

void CAdsWatchServerR3::AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                   uint32_t length, void* data) {
  // Pool requests and pool returns share one invoke id; the kind of confirmation tells them apart,
  // a read confirmation belonging to a request.
  if (invokeId == ADS_POOL_INVOKE_ID) {
    AdsIncreaseDynSymPoolCon(result, length, data);
    return;
  }
  CAds::AdsReadCon(source, invokeId, result, length, data);
}

int CAdsWatchServerR3::AdsGetWatchPropValue(uint32_t, uint32_t, uint32_t&, void*) {
  return ADSERR_DEVICE_SRVNOTSUPP;
}

int CAdsWatchServerR3::AdsSetWatchPropValue(uint32_t, uint32_t, uint32_t, const void*) {
  return ADSERR_DEVICE_SRVNOTSUPP;
}

uint32_t CAdsWatchServerR3::GetTimeBase() { return m_nTimeBase; }
void CAdsWatchServerR3::SetTimeBase(uint32_t timeBase) { m_nTimeBase = timeBase; }
uint32_t CAdsWatchServerR3::AdsGetWatchCycleTime() { return 0; }

void* CAdsWatchServerR3::AdsInterpretGroupOffsetLength(uint32_t, uint32_t, uint32_t&) {
  return nullptr;
}

CAdsLog* CAdsWatchServerR3::GetAdsLog() { return nullptr; }
void CAdsWatchServerR3::SafeSymbolVersionToRegistry() {}
bool CAdsWatchServerR3::SymbolsAvailable() { return m_pSymbolData != nullptr; }
// An override of one of these two needs the matching override of the other, because CopyValue
// calls them as a pair.
void CAdsWatchServerR3::AdsLock() {}
void CAdsWatchServerR3::AdsUnlock() {}
void* CAdsWatchServerR3::AdsAllocSymbols(uint32_t size) { return AdsAlloc(size); }
void CAdsWatchServerR3::AdsFreeSymbols(void* block) { AdsFree(block); }

void CAdsWatchServerR3::Report(uint32_t type, const char* text) {
  // The text is passed as an argument to "%s", so percent signs inside it are printed and not
  // taken as format directives.
  if (CAdsLog* log = GetAdsLog()) log->AdsReportLog(type, "%s", text);
}

// The width alone picks the path: 4 bytes go through a local without the lock, while 3 or 8 bytes
// are copied between AdsLock and AdsUnlock.
void CAdsWatchServerR3::CopyValue(void* dst, const void* src, uint32_t n) {
  switch (n) {
    case 1:
      *static_cast<volatile uint8_t*>(dst) = *static_cast<const volatile uint8_t*>(src);
      return;
    case 2: {
      // Going through a local with memcpy lets source and destination lie at any alignment.
      uint16_t v;
      memcpy(&v, src, 2);
      memcpy(dst, &v, 2);
      return;
    }
    case 4: {
      uint32_t v;
      memcpy(&v, src, 4);
      memcpy(dst, &v, 4);
      return;
    }
    default:
      AdsLock();
      // A length of 0 also ends up here and must skip memcpy, which may not be given null pointers
      // even for zero bytes.
      if (n) memcpy(dst, src, n);
      AdsUnlock();
  }
}

// An empty list is a head that points to itself in both directions, so append and unlink need no
// special case for the ends.
void CAdsWatchServerR3::ListInit(AdsDynLink* head) { head->next = head->prev = head; }

// The link must not be on another list, as its old neighbours are not updated. Appending A to an
// empty list H sets A.prev and A.next to H, then H.next and H.prev to A.
void CAdsWatchServerR3::ListAppend(AdsDynLink* head, AdsDynLink* link) {
  link->prev = head->prev;
  link->next = head;
  // The old tail is reached through head->prev, so this has to happen before head->prev is
  // overwritten.
  head->prev->next = link;
  head->prev = link;
}

void CAdsWatchServerR3::ListUnlink(AdsDynLink* link) {
  // A null next marks a link that is on no list, which makes a second unlink harmless.
  if (!link->next) return;
  link->prev->next = link->next;
  link->next->prev = link->prev;
  // Clearing both pointers sets the mark that the check above tests.
  link->next = link->prev = nullptr;
}

// The entry must lie inside the table's own data-type bytes; one that starts 96 bytes into them
// gives 96. GetGetSetFuncEntry turns the offset back into a pointer for the same table.
uint32_t CalcGetSetFuncEntryOffs(const AdsDatatypeEntry* entry, const MvAdsSymbolData* table) {
  return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(entry) - table->pDatatypes);
}

const AdsDatatypeEntry* GetGetSetFuncEntry(uint32_t offset, const MvAdsSymbolData* table) {
  // The limit itself is excluded, so with 200 data-type bytes offset 199 passes and 200 gives
  // none; an empty area gives none even for offset 0. The offset has to be the start of an entry,
  // as only the range is tested.
  if (!table || offset >= table->nDatatypeSize) return nullptr;
  return reinterpret_cast<const AdsDatatypeEntry*>(table->pDatatypes + offset);
}
