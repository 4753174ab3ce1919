// Feeds arbitrary log messages to the ADS log text formatter: the input is a format text, a NUL
// and the packed argument bytes, as a logger server receives them from any AMS sender; the same
// bytes are also read as a resource file and looked up by an id taken from the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sysutil/adslogtext/AdsLogStringEx.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {
volatile size_t g_sink;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = FuzzScratchDir() + "/resource.txt";
  const char* text = reinterpret_cast<const char*>(data);
  size_t n = strnlen(text, size);
  std::string format(text, n);
  const uint8_t* args = n < size ? data + n + 1 : data + size;
  uint32_t argLength = static_cast<uint32_t>(data + size - args);
  CAdsLogStringEx s;
  s.FormatLogMessage(format.c_str(), argLength, args);
  g_sink = strlen(s.GetBuffer());

  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  AdsLogHeader h{};
  h.msgId = size > 0 ? static_cast<uint32_t>(atoi(format.c_str())) : 0;
  CAdsLogStringEx r;
  r.LoadStringA(path.c_str(), h);
  g_sink = strlen(r.GetBuffer());
  return 0;
}
