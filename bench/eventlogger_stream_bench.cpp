// Key/value streams: writing and reading 100,000 events' worth of records in the binary and the
// JSON form, beside RapidJSON writing and parsing the same data as a plain document.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvBinaryStreamWriter.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/streams/MvJsonStreamWriter.h"
#include "eventlogger/streams/MvRapidJson.h"
#include "eventlogger/streams/MvStreamBuffer.h"

using namespace MvEventLoggerCommon;

namespace {

// The three write benchmarks loop over this same count, so their times compare directly. The read
// benchmarks take their input from the stream writers and follow it too.
constexpr int kEvents = 100000;
// BM_RapidJsonWrite holds the same GUID as text, so a change here must be made there as well.
// BM_RapidJsonParse checks Data1 against this value.
const _GUID kClass{0x0ce05b06, 0x7004, 0x4b2e, {0x98, 0x49, 0xa9, 0xde, 0x40, 0xb0, 0x3e, 0xaa}};
const char* kSource = "Axis 1 drive";

// A template, so one body drives both the binary and the JSON writer. ReadEvents asks for the keys
// in this order and reads each value into the type it is cast to here, so the two functions must
// change together.
template <class W>
void WriteEvents(W& w) {
  w.StartArray();
  for (int i = 0; i < kEvents; ++i) {
    w.StartObject();
    w.Key("eventClass"), w.Value(kClass);
    w.Key("eventId"), w.Value(static_cast<uint32_t>(i));
    w.Key("severity"), w.Value(static_cast<uint16_t>(i % 5));
    w.Key("timeRaised"), w.Value(static_cast<uint64_t>(133500000000000000ull + i));
    w.Key("sourceName"), w.Value(kSource);
    w.Key("isActive"), w.Value((i & 1) != 0);
    w.EndObject();
  }
  w.EndArray();
}

uint64_t ReadEvents(IMvStreamReader& r) {
  uint64_t sum = 0;
  r.StartArray();
  // The loop ends when StartObject finds no further object, so the reader needs no event count.
  while (r.StartObject()) {
    _GUID g;
    uint32_t id = 0;
    uint16_t sev = 0;
    uint64_t time = 0;
    std::string name;
    bool active = false;
    // The && reads a value only when its key comes next.
    r.IsNextKey("eventClass") && r.Value(g);
    r.IsNextKey("eventId") && r.Value(id);
    r.IsNextKey("severity") && r.Value(sev);
    r.IsNextKey("timeRaised") && r.Value(time);
    r.IsNextKey("sourceName") && r.Value(name);
    r.IsNextKey("isActive") && r.Value(active);
    r.EndObject();
    // Summing the fields gives every value read a use. Event 7 adds 7 + 2 + 133500000000000007 +
    // 12 + 1 + 0x0CE05B06 + 0xAA. Over all events the total passes 64 bits and wraps, which is
    // well defined for unsigned arithmetic.
    sum += id + sev + time + name.size() + active + g.Data1 + g.Data4[7];
  }
  r.EndArray();
  return sum;
}

// Writes the events into a 1024-byte record, as the event logger's response builders start.
template <class Writer>
SerializedStream* Write() {
  // The caller owns the record and must delete it; the buffer and writer on top of it end with
  // this function.
  SerializedStream* rec = new SerializedStream(1024);
  MvStreamBuffer<uint32_t> buf(rec, 0);
  Writer w(&buf);
  WriteEvents(w);
  return rec;
}

using BinaryWriter = MvBinaryStreamWriter<MvStreamBuffer<uint32_t>>;

std::string Text(SerializedStream* rec) {
  // The explicit length keeps zero bytes, which the binary form can contain. The copy has to come
  // before the delete.
  std::string s(rec->m_buffer, rec->m_length);
  delete rec;
  return s;
}
std::string Binary() { return Text(Write<BinaryWriter>()); }
std::string Json() { return Text(Write<MvJsonStreamWriter>()); }

void BM_BinaryWrite(benchmark::State& state) {
  // The delete is inside the timed loop, so allocating and freeing the record count as part of a
  // write.
  for (auto _ : state) delete Write<BinaryWriter>();
}

void BM_JsonWrite(benchmark::State& state) {
  for (auto _ : state) delete Write<MvJsonStreamWriter>();
}

// The plain equivalent: RapidJSON's Writer into a string buffer.
void BM_RapidJsonWrite(benchmark::State& state) {
  // The GUID is ready-made text here, while the stream writers are handed the _GUID itself.
  std::string guid = "{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}";
  for (auto _ : state) {
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartArray();
    for (int i = 0; i < kEvents; ++i) {
      w.StartObject();
      w.Key("eventClass"), w.String(guid.c_str());
      w.Key("eventId"), w.Uint(i);
      w.Key("severity"), w.Uint(i % 5);
      w.Key("timeRaised"), w.Uint64(133500000000000000ull + i);
      w.Key("sourceName"), w.String(kSource);
      w.Key("isActive"), w.Bool((i & 1) != 0);
      w.EndObject();
    }
    w.EndArray();
    benchmark::DoNotOptimize(sb.GetString());
  }
}

void BM_BinaryRead(benchmark::State& state) {
  // Encoding happens once before the loop, so only reading is timed.
  std::string s = Binary();
  for (auto _ : state) {
    MvBinaryStreamReader r(s.data(), s.size());
    benchmark::DoNotOptimize(ReadEvents(r));
  }
  // The rate is over encoded bytes, so for the same events the binary and JSON rates rest on
  // different sizes; compare times instead.
  state.SetBytesProcessed(state.iterations() * s.size());
}

void BM_JsonRead(benchmark::State& state) {
  std::string s = Json();
  for (auto _ : state) {
    MvJsonStreamReader r(s.data(), s.size());
    benchmark::DoNotOptimize(ReadEvents(r));
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

// A braced GUID text ("{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}") read digit by digit, as plain
// code reads it; false when the text is no GUID.
bool PlainGuid(const char* s, size_t n, _GUID& g) {
  // The length is tested first, so the fixed indexes stay inside the text: 32 digits, 4 hyphens
  // and 2 braces make 38.
  if (n != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' ||
      s[24] != '-')
    return false;
  uint8_t b[16] = {};
  int nibble = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) continue;
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : -1;
    if (d < 0) return false;
    // Two digits fill a byte, high half first: "0C" gives 0, then 0 << 4 | 12 = 0x0C.
    b[nibble / 2] = static_cast<uint8_t>(b[nibble / 2] << 4 | d);
    ++nibble;
  }
  // Nothing is stored in g until all digits have passed. Shifting makes the result independent of
  // the host's byte order: 0C E0 5B 06 becomes 0x0CE05B06.
  g.Data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
            static_cast<uint32_t>(b[2]) << 8 | b[3];
  g.Data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
  g.Data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
  memcpy(g.Data4, b + 8, 8);
  return true;
}

// The plain equivalent: RapidJSON parses the same text into a document and the values are read,
// the event class's GUID from its text as the stream reader does.
void BM_RapidJsonParse(benchmark::State& state) {
  std::string s = Json();
  for (auto _ : state) {
    rapidjson::Document doc;
    // Parse leaves s unchanged, so each iteration can parse it again into a fresh document.
    doc.Parse(s.c_str());
    uint64_t sum = 0;
    for (const auto& e : doc.GetArray()) {
      _GUID g{};
      const auto& c = e["eventClass"];
      if (!PlainGuid(c.GetString(), c.GetStringLength(), g) || g.Data1 != kClass.Data1) {
        state.SkipWithError("the event class is no GUID");
        // SkipWithError doesn't leave the loop by itself, hence the return.
        return;
      }
      sum += e["eventId"].GetUint() + e["severity"].GetUint() + e["timeRaised"].GetUint64() +
             e["sourceName"].GetStringLength() + e["isActive"].GetBool() + g.Data1 + g.Data4[7];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * s.size());
}

}  // namespace

BENCHMARK(BM_BinaryWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BinaryRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
