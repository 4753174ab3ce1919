// Feeds arbitrary bytes to the value parsers of the AMS core: NetId text (narrow and wide), a
// loading transport archive reading typed values, and the log format parser.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ams/AdsLog.h"
#include "ams/AmsDef.h"
#include "ams/R3TpArchive.h"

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
  return 0;
}
