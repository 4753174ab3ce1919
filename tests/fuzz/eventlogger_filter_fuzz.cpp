// Feeds arbitrary bytes to the filter's serialized-form reader, inside subscriber settings, in
// the JSON form (first byte even) or the binary form (odd). Whatever is read is then validated,
// tested against an event, rendered as SQL, written back and cloned: never a crash, never a read
// past the payload, never unbounded recursion.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

#include "eventlogger/publishing/MvAdsNotificationSettings.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvBinaryStreamWriter.h"
#include "eventlogger/filters/MvEventFilter.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/streams/MvJsonStreamWriter.h"

using namespace MvEventLoggerCommon;

namespace {

void Exercise(MvEventFilter* f) {
  bool valid = false;
  f->Validate(valid);
  alignas(8) unsigned char record[256] = {};
  auto* e = reinterpret_cast<MvEventEntity*>(record);
  e->eventClass.Data1 = 0x28111931;
  e->sourceInfo = {1, 120, 12};
  uint32_t entry[3] = {4, 132, 5};
  std::memcpy(record + 120, entry, 12);
  std::memcpy(record + 132, "Axis", 5);
  e->jsonAttribute = {137, 12};
  std::memcpy(record + 137, "{\"state\":1}", 12);
  bool result = false;
  f->Execute(e, nullptr, result);
  std::stringstream sql;
  if (f->Root()) f->Root()->CreateWhereClause(sql);
  SerializedStream* rec = new SerializedStream(64);
  {
    MvStreamBuffer<uint32_t> buf(rec, 0);
    MvJsonStreamWriter w(&buf);
    f->Serialize(&w);
  }
  delete rec;
  IMvEventFilterCommon* copy = nullptr;
  if (f->Clone(&copy) == 0) copy->MvRelease();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  IMvStreamReader* r =
      (data[0] & 1)
          ? static_cast<IMvStreamReader*>(new MvBinaryStreamReader(bytes.data(), bytes.size()))
          : new MvJsonStreamReader(bytes.data(), bytes.size());
  r->MvAddRef();
  if (data[0] & 2) {
    auto* f = new MvEventFilter();
    f->MvAddRef();
    f->Serialize(r);
    Exercise(f);
    f->MvRelease();
  } else {
    auto* s = new MvAdsNotificationSettings();
    s->MvAddRef();
    s->Serialize(r);
    bool valid = false;
    IMvValidationResult* res = nullptr;
    s->Validate(valid, &res);
    if (res) res->MvRelease();
    if (s->GetFilter()) Exercise(static_cast<MvEventFilter*>(s->GetFilter()));
    s->MvRelease();
  }
  r->MvRelease();
  return 0;
}
