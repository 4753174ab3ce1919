// Lookups by name, dynamic entries and their pools, and the online change of a download. The
// by-name ReadWrite groups, the path parser and the pool requests are not served yet: they
// answer 1793 (service not supported) or find nothing, and an online change renumbers the table
// like a first download.
#include <cstring>

#include "ams/AdsWatchServer.h"

void CAdsWatchServerR3::ReadWriteByName(const AmsAddr_& source, uint32_t invokeId, uint32_t,
                                        uint32_t, uint32_t, uint32_t, void*) {
  AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
}

uint32_t CAdsWatchServerR3::AdsSearchSymbol(const char*, uint32_t, int&) { return 0; }

AdsDynSymbolArrayEntry* CAdsWatchServerR3::AdsParseSymbol(AdsSymbolArrayEntry*, const char*,
                                                          const char*, const char*, uint32_t,
                                                          uint32_t, int&) {
  return nullptr;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeByName(const char* name,
                                                            const AdsDatatypeArrayEntry* array,
                                                            uint32_t count) {
  if (!array) {
    if (!m_pSymbolData) return nullptr;
    array = m_pSymbolData->pDatatypeArray;
    count = m_pSymbolData->nDatatypes;
  }
  return AdsFindDatatype(name, array, count);
}

const AdsSymbolEntry* CAdsWatchServerR3::AdsGetSymbolByName(const char*) { return nullptr; }

bool CAdsWatchServerR3::AdsCalcArrayOffs(uint32_t, uint32_t, const AdsDatatypeArrayInfo*,
                                         const int32_t*, uint32_t&) {
  return false;
}

bool CAdsWatchServerR3::AdsCalcArrayDim(uint32_t, uint32_t, uint32_t, const AdsDatatypeArrayInfo*,
                                        int32_t*) {
  return false;
}

void CAdsWatchServerR3::AdsIncreaseDynSymPool() {}

void CAdsWatchServerR3::AdsIncreaseDynSymPoolCon(uint32_t, uint32_t, const void*) {
  m_bPoolRequestPending = 0;
}

int CAdsWatchServerR3::AdsSymbolDownloadOnlineChange(MvAdsSymbolData*, AdsDynLink*) {
  NumberFirstDownload(m_pSymbolData);
  return 0;
}
