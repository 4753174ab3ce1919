// Online change of the watch server: a download marked as an online change replaces the table
// while clients keep their handles. Symbols that survive (by name) keep their static handles, new
// ones get the next numbers; every dynamic entry is resolved again from its path in the new table
// and keeps its number and reference count, or becomes inactive (1826 until released) when its
// path is gone, has become a whole symbol, or changed its size or its dereference steps.
#include <cstdio>
#include <cstring>

#include "ams/watch/AdsWatchServer.h"

namespace {

// Entries a resolution may bring into the scratch buffer: the entry and its steps.
constexpr uint32_t kScratchEntries = 18;
// Buffer of a regenerated path.
constexpr uint32_t kPathBuffer = 512;

// Gives an entry that keeps its number and links the resolution of a new one: the symbol, its
// place and type, and the element and member steps.
void TakeResolution(AdsDynSymbolArrayEntry& to, const AdsDynSymbolArrayEntry& from) {
  to.pSymbol = from.pSymbol;
  to.iGroup = from.iGroup;
  to.iOffs = from.iOffs;
  to.pDatatype = from.pDatatype;
  to.size = from.size;
  to.nameLength = from.nameLength;
  to.ovElements = from.ovElements;
  to.ovElementSize = from.ovElementSize;
  to.memberIndex = from.memberIndex;
  to.memberMultiplier = from.memberMultiplier;
}

}  // namespace

void CAdsWatchServerR3::NumberOnlineChange(MvAdsSymbolData* oldTable, MvAdsSymbolData* t) {
  const uint32_t v = uint32_t{m_nSymVersion} << 24;
  // Both tables are sorted by name: a merge walk finds the symbols that stay.
  uint32_t o = 0;
  for (uint32_t i = 0; i < t->nSymbols; ++i) {
    AdsSymbolArrayEntry& rec = t->pSymbolArray[i];
    const char* name = AdsSymbolName(rec.pEntry);
    int c = 1;
    while (o < oldTable->nSymbols &&
           (c = std::strcmp(AdsSymbolName(oldTable->pSymbolArray[o].pEntry), name)) < 0)
      ++o;
    if (o < oldTable->nSymbols && c == 0) {
      rec.handle = oldTable->pSymbolArray[o].handle;
    } else {
      rec.handle = m_nStaticHandles++ | v;
    }
    uint32_t idx = rec.handle & ADS_HANDLE_NUMBER_MASK;
    if (idx >= t->nHandleArraySize) continue;  // cannot happen: room for old + new handles
    AdsSymbolArrayEntry& h = t->pHandleArray[idx];
    h = rec;
    ListInit(&h.dynList);  // dynamic entries hang on the symbol record, not on the copy
  }
  for (uint32_t j = 0; j < t->nDynPoolEntries[0]; ++j) {
    t->pDynPool[0][j].handle = v | ADS_HANDLE_DYNAMIC | j;
    t->pDynPoolArray[0][j] = &t->pDynPool[0][j];
  }
}

AdsDynSymbolArrayEntry* CAdsWatchServerR3::TakeNumberedEntry(uint32_t handle) {
  MvAdsSymbolData* t = m_pSymbolData;
  uint32_t n = handle & ADS_HANDLE_NUMBER_MASK;
  if (!t || n >= t->nDynPoolEntries[0]) return nullptr;
  AdsDynSymbolArrayEntry* f = t->pDynPoolArray[0][n];
  ListUnlink(&f->link);
  ListInit(&f->link);
  f->pData = nullptr;
  f->pNextStep = nullptr;
  ++m_nDynSymbolsInUse;
  return f;
}

void CAdsWatchServerR3::MakeInactive(AdsDynSymbolArrayEntry* f, uint32_t refCount) {
  f->refCount = refCount;
  f->iGroup = f->iOffs = f->size = 0;
  f->pSymbol = nullptr;
  f->pDatatype = nullptr;
  f->pData = nullptr;
  f->pNextStep = nullptr;
  ListUnlink(&f->link);
  ListAppend(&m_inactiveList, &f->link);
  ++m_nDynSymbolsInactive;
}

int CAdsWatchServerR3::AdsSymbolDownloadOnlineChange(MvAdsSymbolData* oldTable,
                                                     AdsDynLink* oldInactive) {
  MvAdsSymbolData* t = m_pSymbolData;
  NumberOnlineChange(oldTable, t);

  auto* copy = static_cast<AdsDynSymbolArrayEntry*>(
      AdsAlloc(kScratchEntries * sizeof(AdsDynSymbolArrayEntry)));
  if (!copy) {
    Report(20, "CAdsWatchServerR3::AdsSymbolDownload2, failed!");
    FreeSymbolData(oldTable);
    FreeSymbolData(m_pSymbolData);
    m_nStaticHandles = 0;
    m_nDynSymbolsInUse = m_nDynSymbolsInactive = 0;
    ListInit(&m_freeList);
    ListInit(&m_inactiveList);
    m_bDownloadRunning = 0;
    return ADSERR_DEVICE_NOMEMORY;
  }

  char path[kPathBuffer];
  char text[kPathBuffer + 128];
  for (uint32_t i = 0; i < oldTable->nSymbols; ++i) {
    AdsDynLink* head = &oldTable->pSymbolArray[i].dynList;
    while (head->next != head) {
      auto* w = reinterpret_cast<AdsDynSymbolArrayEntry*>(head->next);
      ListUnlink(&w->link);
      ListInit(&w->link);

      // The path of the entry, named with the old table's types.
      path[0] = 0;
      MvAdsSymbolData* current = m_pSymbolData;
      m_pSymbolData = oldTable;
      int len = AdsGenerateSymbolName(w, path, sizeof path, nullptr);
      m_pSymbolData = current;
      if (len <= 0) continue;  // its number stays free: it answers as unreferenced
      path[len < static_cast<int>(sizeof path) ? len : sizeof path - 1] = 0;

      // Resolved again in the new table; a dynamic result is copied with its steps and released.
      int error = ADSERR_DEVICE_SYMBOLNOTFOUND;
      uint32_t found = AdsSearchSymbol(path, static_cast<uint32_t>(len), error);
      uint32_t copied = 0;
      bool tooLong = false;
      if (found & ADS_HANDLE_DYNAMIC) {
        for (AdsDynSymbolArrayEntry* e = AdsGetDynSymbolArrayEntry(found); e; e = e->pNextStep) {
          // A chain longer than the scratch buffer is taken as no result.
          if (copied == kScratchEntries) {
            tooLong = true;
            break;
          }
          copy[copied++] = *e;
        }
        AdsReleaseHandle(found);
      } else if (found) {
        std::snprintf(text, sizeof text,
                      "CAdsWatchServerR3::AdsSymbolDownload2 (Online Change) Symbol '%s' changed "
                      "from dynamic to static",
                      path);
        Report(18, text);
      } else {
        std::snprintf(text, sizeof text,
                      "CAdsWatchServerR3::AdsSymbolDownload2 (Online Change) Symbol '%s' removed",
                      path);
        Report(18, text);
      }

      AdsDynSymbolArrayEntry* f = TakeNumberedEntry(w->handle);
      if (!f) continue;
      if (!copied || tooLong) {
        MakeInactive(f, w->refCount);
        continue;
      }
      const AdsDynSymbolArrayEntry& r = copy[0];
      f->refCount = w->refCount;
      TakeResolution(*f, r);
      bool same = r.pSymbol && r.size == w->size;
      // The steps keep their own numbers and take the copied steps' resolution.
      AdsDynSymbolArrayEntry* last = f;
      uint32_t k = 1;
      for (AdsDynSymbolArrayEntry* ws = w->pNextStep; ws; ws = ws->pNextStep, ++k) {
        if (k >= copied) {
          same = false;
          break;
        }
        AdsDynSymbolArrayEntry* fs = TakeNumberedEntry(ws->handle);
        if (!fs) {
          same = false;
          break;
        }
        const AdsDynSymbolArrayEntry& c = copy[k];
        fs->refCount = ws->refCount ? ws->refCount : 1;
        TakeResolution(*fs, c);
        if (c.size != ws->size) same = false;
        last->pNextStep = fs;
        last = fs;
      }
      if (k != copied) same = false;
      if (same) {
        LinkDynEntry(f->pSymbol, f);
        continue;
      }
      for (AdsDynSymbolArrayEntry* s = f->pNextStep; s;) {
        AdsDynSymbolArrayEntry* next = s->pNextStep;
        s->pNextStep = nullptr;
        s->pSymbol = nullptr;
        s->refCount = 0;
        ListUnlink(&s->link);
        ListAppend(&m_freeList, &s->link);
        --m_nDynSymbolsInUse;
        s = next;
      }
      f->pNextStep = nullptr;
      f->pSymbol = nullptr;
      ListUnlink(&f->link);
      ListAppend(&m_inactiveList, &f->link);
      ++m_nDynSymbolsInactive;
    }
  }
  AdsFree(copy);

  // Entries that were inactive already stay so under their numbers.
  while (oldInactive->next != oldInactive) {
    auto* w = reinterpret_cast<AdsDynSymbolArrayEntry*>(oldInactive->next);
    ListUnlink(&w->link);
    if (AdsDynSymbolArrayEntry* f = TakeNumberedEntry(w->handle)) MakeInactive(f, w->refCount);
  }
  return 0;
}
