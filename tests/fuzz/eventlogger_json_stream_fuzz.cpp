// Feeds arbitrary bytes to the JSON key/value stream reader, as a payload that may or may not
// hold a terminating 0 byte: every payload gives values or a clean refusal, never a crash or a
// read past the end. The first byte picks a reading plan. The tokens handed out are first
// checked against those RapidJSON's iterative reader reports for the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "eventlogger/streams/MvJsonStreamReader.h"
#include "tests/eventlogger/JsonTokenTrace.h"

using namespace MvEventLoggerCommon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  if (!(MvTest::TokeniserTrace(bytes.data(), bytes.size()) ==
        MvTest::RapidJsonTrace(bytes.data(), bytes.size())))
    __builtin_trap();
  MvJsonStreamReader* r = new MvJsonStreamReader(bytes.data(), bytes.size());
  r->MvAddRef();
  uint8_t plan = data[0];
  for (int steps = 0; steps < 4096 && !r->HasError(); ++steps) {
    std::string t;
    int64_t i;
    double d;
    bool b;
    _GUID g;
    void* blob = nullptr;
    size_t n = 0;
    switch ((plan + steps) % 9) {
      case 0: r->StartObject(); break;
      case 1: r->ReadKey() && r->IsKey("filter"); break;
      case 2: r->Value(t); break;
      case 3: r->Value(i) || r->Value(d) || r->Value(b); break;
      case 4: r->SkipValue(); break;
      case 5: r->ReadUntilEndObject(); break;
      case 6:
        if (r->Value(&blob, n)) std::free(blob);
        break;
      case 7: r->Value(g) || r->StartArray() || r->EndArray(); break;
      default: r->GetKey(), r->IsNextKey("operator") || r->EndObject(); break;
    }
  }
  r->MvRelease();
  return 0;
}
