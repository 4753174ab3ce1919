// Feeds arbitrary bytes to the value parsers of the AMS core: NetId text (narrow and wide), a
// loading transport archive reading typed values, the log format parser, and the symbol and watch
// server's indications (the bytes as a symbol table download, then uploads, table information and
// access by handle).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ams/ads/AdsLog.h"
#include "ams/watch/AdsWatchServer.h"
#include "ams/defs/AmsDef.h"
#include "ams/routerlink/R3TpArchive.h"

namespace {

// A watch server without a port: answers are dropped, its variables are 64 bytes of group 0x4020.
class FuzzServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[64] = {};
  int AdsGetTime(long long& t) override {
    t = 0;
    return 0;
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t& len) override {
    if (group != 0x4020 || offset >= sizeof mem || len > sizeof mem - offset) return nullptr;
    return mem + offset;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
};

void FuzzWatchServer(const uint8_t* data, size_t size) {
  std::vector<uint8_t> table(data, data + size);
  // Keep the first dynamic pool small: its size is the header's to choose.
  if (table.size() >= 20) table[17] = table[18] = table[19] = 0;
  FuzzServer s;
  AmsAddr_ src;
  s.AdsWriteInd(src, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()),
                table.empty() ? nullptr : table.data());
  if (!s.SymbolsAvailable()) return;
  uint32_t v = uint32_t{s.GetSymbolVersion()} << 24;
  const uint32_t offsets[] = {0, 1, 2, 3, 0x80000000u, 0x80000001u, 0x80000002u, 1000};
  for (uint32_t o : offsets) {
    for (uint32_t wanted : {0u, 8u, 64u, 4096u}) {
      s.AdsReadInd(src, 1, ADSIGRP_SYM_UPLOAD, o, wanted);
      s.AdsReadInd(src, 1, ADSIGRP_SYM_DT_UPLOAD, o, wanted);
    }
  }
  s.AdsReadInd(src, 1, ADSIGRP_SYM_UPLOADINFO, 0, 8);
  s.AdsReadInd(src, 1, ADSIGRP_SYM_UPLOADINFO2, 0, 64);
  uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t h : {v | i, v | ADS_HANDLE_DYNAMIC | i}) {
      s.AdsReadInd(src, 1, ADSIGRP_SYM_VALBYHND, h, 8);
      s.AdsReadInd(src, 1, ADSIGRP_SYM_ADDRBYHND, h, 8);
      s.AdsWriteInd(src, 1, ADSIGRP_SYM_VALBYHND, h, 1 + i % 8, value);
      uint32_t len = 8;
      s.AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, h, len, value);
      s.AdsSetWatchValue(ADSIGRP_SYM_VALBYHND, h, 1, value);
      s.AdsWriteInd(src, 1, ADSIGRP_SYM_RELEASEHND, h, 0, nullptr);
    }
  }
  s.ShutdownWatchServer();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);

  AmsNetId_ id;
  id = text.c_str();
  char buf[64];
  id.Id2String(buf, sizeof(buf), id);
  std::wstring wide(text.begin(), text.end());
  AmsNetId_ wid;
  wid = wide.c_str();
  if (std::memchr(data, 0, size) == nullptr && !(wid == id)) __builtin_trap();

  char types[CAdsLog::kMaxConversions + 2];
  int count = 0;
  CAdsLog::ParseFormatString(text.c_str(), static_cast<uint32_t>(text.size()), types, count);
  if (count > CAdsLog::kMaxConversions + 1) __builtin_trap();

  std::vector<uint8_t> src(data, data + size);
  CR3TpArchive ar(src.empty() ? nullptr : src.data(), CAdsArchive::load,
                  static_cast<uint32_t>(size));
  while (ar.GetResult() == 0) {
    int i;
    double d;
    bool b;
    short s;
    long long ll;
    ar >> i >> d >> b >> s >> ll;
    ar.Read(nullptr, 3);
  }

  FuzzWatchServer(data, size);
  return 0;
}
