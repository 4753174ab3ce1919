// The symbol table of the watch server: the download of Write 0xF00D into one table block, the
// numbering of a first download (symbol version, static handles, pool-0 handles), the release of
// the block, and the uploads and table information of Read 0xF00B, 0xF00C, 0xF00E and 0xF00F.
#include <cstring>
#include <string>

#include "ams/ads/AdsLog.h"
#include "ams/watch/AdsWatchServer.h"

namespace {

// Rounding up to a multiple of 8 keeps the block parts that follow raw table bytes aligned: 13
// gives 20 & ~7 = 16, and 16 stays 16.
constexpr uint64_t Align8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// Upload of whole entries by the request's offset; entry(i) gives the start and length of entry i.
template <typename Entry>
int UploadEntries(uint32_t count, uint32_t total, const void* base, Entry entry, uint32_t index,
                  const void*& data, uint32_t& length) {
  // The room offered is saved before length is cleared, so each refusal below leaves data null and
  // length 0.
  const uint32_t wanted = length;
  data = nullptr;
  length = 0;
  if (index == 0) {
    if (total > wanted) return ADSERR_DEVICE_INVALIDSIZE;
    data = base;
    length = total;
    return 0;
  }
  // Indexes 1 to count ask for one entry and are one-based: index 1 reads entry 0. Index 0 was the
  // whole table.
  if (index <= count) {
    uint32_t len;
    const void* p = entry(index - 1, len);
    if (len > wanted) return ADSERR_DEVICE_INVALIDSIZE;
    data = p;
    length = len;
    return 0;
  }
  // Larger indexes carry a zero-based start in the low 31 bits and get as many whole entries as
  // fit. With entries of 40, 60 and 50 bytes and room for 100, index 0x80000000 gives the first
  // two (100 bytes) and 0x80000001 gives only the second (60).
  uint32_t start = index & 0x7FFFFFFFu;
  if (start > count) return 0;
  if (start == count) return ADSERR_DEVICE_INVALIDSIZE;
  uint64_t sum = 0;
  uint32_t len;
  const void* first = entry(start, len);
  for (uint32_t i = start; i < count; ++i) {
    entry(i, len);
    if (sum + len > wanted) break;
    sum += len;
  }
  // Nothing was taken because the first entry alone exceeds the room; the error tells the client
  // to offer more instead of reading an empty answer as the end.
  if (sum == 0) return ADSERR_DEVICE_INVALIDSIZE;
  data = first;
  length = static_cast<uint32_t>(sum);
  return 0;
}

}  // namespace

// Builds the whole table in one zeroed block: the structure, copies of both raw tables, then the
// arrays that point into them. Nothing of the server is changed here; AdsSymbolDownload installs
// the result. Null comes back for a refused table, for a block beyond 32 bits and for a failed
// allocation.
MvAdsSymbolData* CAdsWatchServerR3::AllocSymbolData(const AdsSymbolUpAndDownloadHeader2& header,
                                                    const uint8_t* symbols,
                                                    const uint8_t* datatypes) {
  const char* why = nullptr;
  // Missing bytes are caught before AdsCheckSymbolTable sees them; why then stays null and the
  // report falls back to its own text.
  if ((header.nSymSize && !symbols) || (header.nDatatypeSize && !datatypes) ||
      !AdsCheckSymbolTable(symbols, header.nSymSize, header.nSymbols, datatypes,
                           header.nDatatypeSize, header.nDatatypes, &why)) {
    std::string text = "CAdsWatchServerR3::AllocSymbolData, ";
    text += why ? why : "no table data";
    text += "!";
    Report(20, text.c_str());
    return nullptr;
  }
  // Dynamic numbers have 23 bits, so no pool may make the capacity larger than that.
  uint32_t maxDyn =
      header.nMaxDynSymbols < ADS_MAX_DYN_SYMBOLS ? header.nMaxDynSymbols : ADS_MAX_DYN_SYMBOLS;
  uint32_t pool0 = maxDyn;
  // Pool 0 never gets smaller than the capacity of the table in use: a new maximum of 1000 over a
  // current capacity of 4096 gives 4096 entries.
  if (m_pSymbolData && m_pSymbolData->nDynSymbols > pool0) pool0 = m_pSymbolData->nDynSymbols;
  // The handle array has room for the static handles already given out plus one per new symbol. A
  // first download fills only its first nSymbols places.
  const uint64_t handles = uint64_t{m_nStaticHandles} + header.nSymbols;

  // Offsets are summed in 64 bits so that large counts cannot wrap before the limit check. The raw
  // tables may have any length and are padded: 100 symbol bytes take up 104.
  const uint64_t offSym = Align8(sizeof(MvAdsSymbolData));
  const uint64_t offDt = offSym + Align8(header.nSymSize);
  const uint64_t offRec = offDt + Align8(header.nDatatypeSize);
  const uint64_t offHandles = offRec + uint64_t{header.nSymbols} * sizeof(AdsSymbolArrayEntry);
  const uint64_t offPool = offHandles + handles * sizeof(AdsSymbolArrayEntry);
  const uint64_t offPoolArray = offPool + uint64_t{pool0} * sizeof(AdsDynSymbolArrayEntry);
  const uint64_t offDtArray = offPoolArray + uint64_t{pool0} * sizeof(void*);
  const uint64_t total = offDtArray + uint64_t{header.nDatatypes} * sizeof(void*);
  // The allocator takes a 32-bit size; a larger total would be cut by the cast and the copies
  // below would run past the block. The limit also lets handles fit its 32-bit field.
  if (total > 0xFFFFFFFFu) return nullptr;
  auto* block = static_cast<uint8_t*>(AdsAllocSymbols(static_cast<uint32_t>(total)));
  if (!block) return nullptr;
  // Zeroing matters beyond tidiness: pool slots above 0 must start null, because FreeSymbolData
  // releases each one that is not.
  memset(block, 0, total);

  auto* t = reinterpret_cast<MvAdsSymbolData*>(block);
  t->nSymbols = header.nSymbols;
  t->nSymSize = header.nSymSize;
  t->nDatatypes = header.nDatatypes;
  t->nDatatypeSize = header.nDatatypeSize;
  t->nMaxDynSymbols = maxDyn;
  t->nPool0Size = pool0;
  // The header's nUsedDynSymbols serves as the online change mark: nonzero makes AdsSymbolDownload
  // take the online change path.
  t->nOnlineChange = header.nUsedDynSymbols;
  t->pSymbols = block + offSym;
  t->pDatatypes = block + offDt;
  t->pSymbolArray = reinterpret_cast<AdsSymbolArrayEntry*>(block + offRec);
  t->pHandleArray = reinterpret_cast<AdsSymbolArrayEntry*>(block + offHandles);
  t->nHandleArraySize = static_cast<uint32_t>(handles);
  t->pDynPool[0] = reinterpret_cast<AdsDynSymbolArrayEntry*>(block + offPool);
  t->pDynPoolArray[0] = reinterpret_cast<AdsDynSymbolArrayEntry**>(block + offPoolArray);
  t->nDynPoolEntries[0] = pool0;
  t->pDatatypeArray = reinterpret_cast<AdsDatatypeArrayEntry*>(block + offDtArray);
  // The tables are copied, so the entry pointers set below refer to this block and not to the
  // request's buffer.
  if (header.nSymSize) memcpy(t->pSymbols, symbols, header.nSymSize);
  if (header.nDatatypeSize) memcpy(t->pDatatypes, datatypes, header.nDatatypeSize);

  // Entries have variable length, so each start is found by adding up the lengths before it. The
  // walk depends on AdsCheckSymbolTable having accepted the tables.
  uint64_t offs = 0;
  for (uint32_t i = 0; i < header.nDatatypes; ++i) {
    auto* e = reinterpret_cast<const AdsDatatypeEntry*>(t->pDatatypes + offs);
    t->pDatatypeArray[i] = e;
    offs += e->entryLength;
  }
  offs = 0;
  for (uint32_t i = 0; i < header.nSymbols; ++i) {
    auto* e = reinterpret_cast<const AdsSymbolEntry*>(t->pSymbols + offs);
    AdsSymbolArrayEntry& rec = t->pSymbolArray[i];
    rec.pEntry = e;
    ListInit(&rec.dynList);
    // Only the low 16 bits are the length of a symbol entry; AdsSymbolUpload uses the same mask
    // and must stay in step.
    offs += e->entryLength & 0xFFFF;
  }
  for (uint32_t j = 0; j < pool0; ++j) t->pDynPoolArray[0][j] = &t->pDynPool[0][j];
  return t;
}

// Version and index together form a handle: version 3 and symbol 5 give 0x03000005. The version
// runs from 1 to 255 and skips 0, so 255 is followed by 1. Pool-0 handles add ADS_HANDLE_DYNAMIC
// to the same pattern.
void CAdsWatchServerR3::NumberFirstDownload(MvAdsSymbolData* t) {
  uint8_t v = static_cast<uint8_t>(m_nSymVersion + 1);
  if (v == 0) v = 1;
  m_nSymVersion = v;
  SafeSymbolVersionToRegistry();
  m_nStaticHandles = 0;
  for (uint32_t i = 0; i < t->nSymbols; ++i) {
    t->pSymbolArray[i].handle = i | uint32_t{v} << 24;
    AdsSymbolArrayEntry& h = t->pHandleArray[i];
    h = t->pSymbolArray[i];
    ListInit(&h.dynList);  // dynamic entries hang on the symbol record, not on the copy
  }
  // The next AllocSymbolData reads this count to size its handle array.
  m_nStaticHandles = t->nSymbols;
  for (uint32_t j = 0; j < t->nDynPoolEntries[0]; ++j) {
    t->pDynPool[0][j].handle = uint32_t{v} << 24 | ADS_HANDLE_DYNAMIC | j;
    t->pDynPoolArray[0][j] = &t->pDynPool[0][j];
  }
}

// Takes ownership of the table and clears the caller's pointer at once, whatever the result. The
// new table is installed and its free list filled before numbering or online change; the old one
// is released last.
int CAdsWatchServerR3::AdsSymbolDownload(MvAdsSymbolData*& table) {
  MvAdsSymbolData* old = m_pSymbolData;
  MvAdsSymbolData* t = table;
  table = nullptr;
  if (!t) return ADSERR_DEVICE_NOMEMORY;
  m_pSymbolData = t;
  m_bDownloadRunning = 1;
  // The capacity is max(old capacity, new maximum): pool 0 was sized to exactly that.
  t->nDynSymbols = t->nPool0Size;
  // Online changes are counted only while there is a log; a full download sets the count back to
  // 0.
  if (GetAdsLog()) m_nOnlineChanges = t->nOnlineChange ? m_nOnlineChanges + 1 : 0;

  ListInit(&m_freeList);
  AdsDynLink oldInactive;
  ListInit(&oldInactive);
  // The old inactive entries move to a local list head for the online change. Their end links must
  // be turned to that head before m_inactiveList is reset, or the ring would still close on the
  // member.
  if (m_inactiveList.next != &m_inactiveList) {
    oldInactive.next = m_inactiveList.next;
    oldInactive.prev = m_inactiveList.prev;
    oldInactive.next->prev = &oldInactive;
    oldInactive.prev->next = &oldInactive;
  }
  ListInit(&m_inactiveList);
  m_nDynSymbolsInactive = 0;
  for (uint32_t j = 0; j < t->nDynPoolEntries[0]; ++j)
    ListAppend(&m_freeList, &t->pDynPool[0][j].link);
  m_nDynSymbolsInUse = 0;

  int result = 0;
  if (!t->nOnlineChange) {
    if (t->nSymbols) NumberFirstDownload(t);
  } else if (old) {
    result = AdsSymbolDownloadOnlineChange(old, &oldInactive);
    if (result) {
      // The online change has already released both tables.
      m_bDownloadRunning = 0;
      return result;
    }
  } else if (t->nSymbols) {
    // An online change without a table to change: numbered like a first download, so that the
    // table can be used at all.
    NumberFirstDownload(t);
  }
  // The old table must live until here because the online change works on it. On a first download
  // its dynamic entries go with it.
  if (old) FreeSymbolData(old);
  m_bDownloadRunning = 0;
  return result;
}

// Slot 0 lies inside the table block, so the loop starts at 1; only the other pools are
// allocations of their own. Empty slots are passed over, since later ones may be filled.
void CAdsWatchServerR3::FreeSymbolData(MvAdsSymbolData*& table) {
  if (!table) return;
  for (int k = 1; k < ADS_DYN_POOL_SLOTS; ++k) {
    if (!table->pDynPool[k]) continue;
    AdsFreePool(table->pDynPool[k]);
  }
  MvAdsSymbolData* t = table;
  table = nullptr;
  AdsFreeSymbols(t);
}

// Both lists have to be reset with the table, as their links sit in its pools. The symbol version
// is kept, so the next first download still moves on to a new one.
void CAdsWatchServerR3::AdsClearSymbols() {
  FreeSymbolData(m_pSymbolData);
  m_nStaticHandles = 0;
  m_nDynSymbolsInUse = 0;
  m_nDynSymbolsInactive = 0;
  ListInit(&m_freeList);
  ListInit(&m_inactiveList);
}

// On entry length is the room offered, on return the bytes found. data points into the table
// without a copy and is valid only until that table is released.
int CAdsWatchServerR3::AdsSymbolUpload(uint32_t index, const void*& data, uint32_t& length) {
  MvAdsSymbolData* t = m_pSymbolData;
  if (!t) {
    data = nullptr;
    length = 0;
    return ADSERR_DEVICE_INVALIDOFFSET;
  }
  auto entry = [t](uint32_t i, uint32_t& len) -> const void* {
    const AdsSymbolEntry* e = t->pSymbolArray[i].pEntry;
    len = e->entryLength & 0xFFFF;
    return e;
  };
  return UploadEntries(t->nSymbols, t->nSymSize, t->pSymbols, entry, index, data, length);
}

int CAdsWatchServerR3::AdsDatatypeUpload(uint32_t index, const void*& data, uint32_t& length) {
  MvAdsSymbolData* t = m_pSymbolData;
  if (!t) {
    data = nullptr;
    length = 0;
    return ADSERR_DEVICE_INVALIDOFFSET;
  }
  // Data-type entries use the full 32-bit length, unlike symbol entries. Entries lie back to back,
  // which lets one pointer cover several.
  auto entry = [t](uint32_t i, uint32_t& len) -> const void* {
    const AdsDatatypeEntry* e = t->pDatatypeArray[i];
    len = e->entryLength;
    return e;
  };
  return UploadEntries(t->nDatatypes, t->nDatatypeSize, t->pDatatypes, entry, index, data, length);
}

// Each path sends exactly one response. A table that fails the check is answered like a failed
// allocation, since AllocSymbolData returns null for both.
void CAdsWatchServerR3::WriteSymbolDownload(const AmsAddr_& source, uint32_t invokeId,
                                            uint32_t length, const void* data) {
  if (length < sizeof(AdsSymbolUpAndDownloadHeader2)) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  // The header is copied out because the request data need not be aligned for it.
  AdsSymbolUpAndDownloadHeader2 h;
  memcpy(&h, data, sizeof h);
  // A header that announces more table bytes than the request carries is refused.
  if (sizeof h + uint64_t{h.nSymSize} + h.nDatatypeSize > length) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  const uint8_t* sym = static_cast<const uint8_t*>(data) + sizeof h;
  MvAdsSymbolData* t = AllocSymbolData(h, sym, sym + h.nSymSize);
  if (!t) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  AdsWriteRes(source, invokeId, AdsSymbolDownload(t));
}

void CAdsWatchServerR3::ReadSymbolUpload(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                         uint32_t offset, uint32_t length) {
  // Without a table the request answers 1808; the upload functions themselves say 1795.
  if (!m_pSymbolData) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
    return;
  }
  const void* data = nullptr;
  uint32_t len = length;
  // Any group other than ADSIGRP_SYM_UPLOAD is served as a data-type upload.
  int err = group == ADSIGRP_SYM_UPLOAD ? AdsSymbolUpload(offset, data, len)
                                        : AdsDatatypeUpload(offset, data, len);
  AdsReadRes(source, invokeId, err, err ? 0 : len, err ? nullptr : data);
}

void CAdsWatchServerR3::ReadSymbolUploadInfo(const AmsAddr_& source, uint32_t invokeId,
                                             uint32_t group, uint32_t length) {
  MvAdsSymbolData* t = m_pSymbolData;
  if (!t) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
    return;
  }
  if (group == ADSIGRP_SYM_UPLOADINFO) {
    if (length < 8) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    uint32_t info[2] = {t->nSymbols, t->nSymSize};
    AdsReadRes(source, invokeId, 0, sizeof info, info);
    return;
  }
  // A request for 24 to 63 bytes gets the first six values; from 64 bytes on it gets all sixteen,
  // with the inactive count as the seventh and the unnamed rest zero.
  if (length < 24) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  uint32_t info[16] = {t->nSymbols,    t->nSymSize,        t->nDatatypes,        t->nDatatypeSize,
                       t->nDynSymbols, m_nDynSymbolsInUse, m_nDynSymbolsInactive};
  AdsReadRes(source, invokeId, 0, length >= 64 ? 64 : 24, info);
}
