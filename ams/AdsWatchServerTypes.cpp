// Type helpers of the watch server over the data-type entries of its table: symbol names from
// addresses, the data type at an address, and alignment conversion. Not provided yet: every name
// form writes nothing (0), the lookups find nothing, and the alignment helpers answer 0.
#include "ams/AdsWatchServer.h"

int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsDatatypeEntry*, uint32_t, uint32_t,
                                             const AdsDatatypeEntry*, char*, uint32_t,
                                             const AdsDatatypeArrayEntry*, bool, uint32_t,
                                             uint32_t) {
  return 0;
}

int CAdsWatchServerR3::AdsGenerateSymbolName(uint32_t, uint32_t, uint32_t, char*, uint32_t) {
  return 0;
}

int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsSymbolEntry*, uint32_t, uint32_t, uint32_t,
                                             uint32_t, const AdsDatatypeEntry*, char*, uint32_t,
                                             const AdsDatatypeArrayEntry*, uint32_t, uint32_t) {
  return 0;
}

int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsDynSymbolArrayEntry*, char*, uint32_t,
                                             const AdsDatatypeArrayEntry*) {
  return 0;
}

uint32_t CAdsWatchServerR3::AdsGetAlignedSize(const AdsDatatypeEntry*, uint32_t) { return 0; }

uint32_t CAdsWatchServerR3::AdsGetAlignment(const AdsDatatypeEntry*, uint32_t) { return 0; }

int CAdsWatchServerR3::AdsAlignDatatype(const AdsDatatypeEntry*, void*, const void*, uint32_t,
                                        uint32_t) {
  return 0;
}

int CAdsWatchServerR3::AdsAlignDatatype2(const AdsDatatypeEntry*, void*, const void*, uint32_t,
                                         uint32_t, uint32_t&, uint32_t&, uint32_t&) {
  return 0;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeBySymbolAddress(uint32_t, uint32_t, uint32_t,
                                                                     bool) {
  return nullptr;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeBySymbolAddress(const AdsDatatypeEntry*,
                                                                     uint32_t, uint32_t, bool) {
  return nullptr;
}
