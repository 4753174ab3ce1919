// Feeds arbitrary bytes to the binary key/value stream reader: every payload gives values or a
// clean refusal, never a crash or a read past the end. The first byte picks a reading plan.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "eventlogger/streams/MvBinaryStreamReader.h"

using namespace MvEventLoggerCommon;

namespace {

void Walk(IMvStreamReader& r, uint8_t plan) {
  for (int steps = 0; steps < 4096 && !r.HasError(); ++steps) {
    std::string t;
    int64_t i;
    double d;
    _GUID g;
    void* blob = nullptr;
    size_t n = 0;
    switch ((plan + steps) % 9) {
      case 0: r.StartObject(); break;
      case 1: r.ReadKey() && r.IsKey("filter"); break;
      case 2: r.Value(t); break;
      case 3: r.Value(i) || r.Value(d); break;
      case 4: r.SkipValue(); break;
      case 5: r.ReadUntilEndObject(); break;
      case 6:
        if (r.Value(&blob, n)) std::free(blob);
        break;
      case 7: r.Value(g) || r.StartArray() || r.EndArray(); break;
      default: r.IsNextKey("operator") || r.EndObject(); break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // An exact-size copy, so that a read past the end is caught.
  std::vector<char> bytes(data + 1, data + size);
  MvBinaryStreamReader* r = new MvBinaryStreamReader(bytes.data(), bytes.size());
  r->MvAddRef();
  Walk(*r, data[0]);
  r->MvRelease();
  return 0;
}
