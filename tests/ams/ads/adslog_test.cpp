// ADS log messages: the example message byte for byte, format parsing, argument packing limits,
// growth into a heap block, copies, the contiguous stream and the bare reporter.
#include "ams/ads/AdsLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of every delivered stream.
class Sink : public CAdsLog {
 public:
  std::vector<Bytes> streams;
  std::vector<std::string> types;
  // The name and time are fixed values set before SyncStream is called, so the copied bytes hold
  // them and a test can compare the whole stream. The bytes are copied because they belong to msg,
  // and the 0 returned here is what AdsReportLog answers on success.
  int AdsLogMessage(CAdsLogMessage& msg) override {
    msg.SetDeviceName("Dev");
    msg.SetTimeStamp(0x0102030405060708LL);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(msg.SyncStream());
    streams.emplace_back(p, p + msg.GetDataSize());
    types.push_back(msg.GetFormatString());
    return 0;
  }
};

// Writes the low byte first whatever the host order: 0x01020304 becomes 4, 3, 2, 1.
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
// The caller's n decides whether the closing 0 goes in: ("abc", 4) includes it, ("Dev", 3) does
// not.
void Put(Bytes& b, const char* s, size_t n) { b.insert(b.end(), s, s + n); }

// Builds the 48 bytes expected before the payload, with the time and name that Sink sets. The time
// 0x0102030405060708 appears low byte first as 8, 7, ... 1.
Bytes Header(uint32_t payload, uint32_t flags, uint32_t id) {
  Bytes h = Le32(0);
  Put(h, {8, 7, 6, 5, 4, 3, 2, 1});
  Put(h, Le32(0));
  Put(h, Le32(0));
  Put(h, Le32(payload));
  Put(h, Le32(flags));
  Put(h, "Dev", 3);
  // The fields so far take 4 + 8 + 4 * 4 = 28 bytes, so padding to 44 zero-fills the rest of the
  // 16-byte device name.
  h.resize(44, 0);
  Put(h, Le32(id));
  return h;
}

// Turns both outcomes into one string, the type letters or "error" with the code, so that a table
// of cases can compare them directly. The length comes from count, so no closing 0 in types is
// relied on.
std::string Types(const char* fmt) {
  char types[CAdsLog::kMaxConversions + 2];
  int count = 0;
  int r = CAdsLog::ParseFormatString(fmt, static_cast<uint32_t>(std::strlen(fmt)), types, count);
  if (r != 0) return "error " + std::to_string(r);
  return std::string(types, static_cast<size_t>(count));
}

}  // namespace

TEST(AdsLog, ExampleMessageByteForByte) {
  Sink s;
  ASSERT_EQ(s.AdsReportLog(0x41, "Value %d of %s", 5, "abc"), 0);
  ASSERT_EQ(s.streams.size(), 1u);
  EXPECT_EQ(s.types[0], "%s%d%s");
  // In this form the format text is itself the first payload item: 15 for the text with its 0, 4
  // for the number and 4 for "abc" make 23.
  Bytes want = Header(23, 0x01, 0);  // bit 0x40 cleared in the format-text form
  Put(want, "Value %d of %s", 15);
  Put(want, Le32(5));
  Put(want, "abc", 4);
  // The stream ends with a 0 that the payload size leaves out: 48 + 23 + 1 = 72.
  want.push_back(0);
  EXPECT_EQ(want.size(), 72u);
  EXPECT_EQ(s.streams[0], want);
}

TEST(AdsLog, MessageIdForms) {
  Sink s;
  ASSERT_EQ(
      s.AdsReportLog(0x41, 7, "%d %s %llu %q %c", -1, "x", 0x1122334455667788ULL, 0x0AULL, 'Z'), 0);
  // With a message id the format text is not sent and bit 0x40 stays set. The sum follows the
  // arguments: %q takes a length byte plus 8 bytes, and %c travels as a 4-byte integer.
  Bytes want = Header(4 + 2 + 8 + 9 + 4, 0x41, 7);
  Put(want, Le32(0xFFFFFFFF));
  Put(want, "x", 2);
  Put(want, {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
  Put(want, {8, 0x0A, 0, 0, 0, 0, 0, 0, 0});
  Put(want, Le32('Z'));
  want.push_back(0);
  EXPECT_EQ(s.streams[0], want);
  // The recorded types can differ from the format given: %llu becomes %p and %c becomes %d.
  EXPECT_EQ(s.types[0], "%d%s%p%q%d");

  EXPECT_EQ(s.AdsReportLog(1, 9), 0);
  EXPECT_EQ(s.streams[1], [] {
    Bytes b = Header(0, 1, 9);
    b.push_back(0);
    return b;
  }());
  EXPECT_EQ(s.AdsReportLog(1, 9, 1, 2, 3), 0);
  EXPECT_EQ(s.types[2], "%d%d%d");
  EXPECT_EQ(s.streams[2].size(), 48u + 12u + 1u);
  EXPECT_EQ(s.AdsReportLog(1, 9, 0.5, 1.5), 0);
  EXPECT_EQ(s.types[3], "%f%f");
  double d;
  // Skips the header and the first double. The copy avoids reading a double through a byte pointer
  // that may not be aligned for it.
  std::memcpy(&d, s.streams[3].data() + 48 + 8, 8);
  EXPECT_EQ(d, 1.5);
}

TEST(AdsLog, ParseFormatString) {
  struct Case {
    const char* fmt;
    const char* types;
  } cases[] = {
      {"plain text", ""},     {"%d%i%o%u%x%X%c", "dioux Xc"},
      {"%lld", "error 1803"}, {"%llu %llx %lli %llX", "LLLL"},
      {"%ld %lu", "du"},      {"%8.3f", "f"},
      {"%*d", "*d"},          {"%-*.*s", "**s"},
      {"100%%", ""},          {"%e%E%g%G%p%P%q%Q%s%a", "eEgGpPqQsa"},
      {"%", "error 1803"},    {"abc%", "error 1803"},
      {"%5", "error 1803"},   {"%k", "error 1803"},
      {"%hd", "error 1803"},  {"%,d", "error 1803"},
      {"%l", "error 1803"},
  };
  for (const Case& c : cases) {
    std::string want = c.types;
    // Blanks in the expected letters are only there for reading and are removed, while an error
    // text needs its blank to match what Types returns.
    if (want.rfind("error", 0) != 0)
      want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    EXPECT_EQ(Types(c.fmt), want) << c.fmt;
  }
  // Twenty conversions: the first 17 are listed and the rest is not examined.
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "%d";
  EXPECT_EQ(Types(twenty.c_str()), std::string(17, 'd'));
  // The 34 plain characters do not count as conversions. The %k, an error on its own, stands
  // behind the 17th conversion and is not reached.
  EXPECT_EQ(Types((std::string(17 * 2, 'x') + "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%k").c_str()),
            std::string(17, 'd'));
}

TEST(AdsLog, ArgumentLimits) {
  Sink s;
  std::string fmt15, fmt16;
  for (int i = 0; i < 15; ++i) fmt15 += "%d";
  fmt16 = fmt15 + "%d";
  // The format text uses one of the 16 type codes, which leaves 15 for arguments. The message id
  // form below has all 16 and refuses the 17th.
  EXPECT_EQ(s.AdsReportLog(0, fmt15.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), 0);
  EXPECT_EQ(s.AdsReportLog(0, fmt16.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
            1802);
  EXPECT_EQ(
      s.AdsReportLog(0, 5, fmt16.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16),
      0);
  std::string fmt17 = fmt16 + "%d";
  EXPECT_EQ(s.AdsReportLog(0, 5, fmt17.c_str(), 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                           16, 17),
            1802);
  EXPECT_EQ(s.streams.size(), 2u);  // nothing delivered for the refused reports

  EXPECT_EQ(s.AdsReportLog(0, nullptr), 1803);
  // The cast makes the null pointer a format text. A null format gives 1803, while a null text
  // argument to a valid format gives 1802.
  EXPECT_EQ(s.AdsReportLog(0, 1, static_cast<const char*>(nullptr)), 1803);
  EXPECT_EQ(s.AdsReportLog(0, "%k"), 1803);
  EXPECT_EQ(s.AdsReportLog(0, "%s", static_cast<const char*>(nullptr)), 1802);
  EXPECT_EQ(s.streams.size(), 2u);
}

TEST(AdsLog, LongFormatsUseAHeapBlock) {
  Sink s;
  EXPECT_EQ(s.AdsReportLog(0, std::string(847, 'x').c_str()), 1803);
  EXPECT_EQ(s.AdsReportLog(0, std::string(846, 'x').c_str()), 0);
  std::string f200 = std::string(197, 'y') + " %s";
  std::string arg(100, 'z');
  EXPECT_EQ(s.AdsReportLog(0, f200.c_str(), arg.c_str()), 0);
  const Bytes& st = s.streams.back();
  // The payload of 201 + 101 = 302 bytes exceeds the 254 that a message holds without growing.
  EXPECT_EQ(st.size(), 48u + 200u + 1u + 101u + 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.data()) + 48), f200);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(st.data()) + 48 + 201), arg);
  EXPECT_EQ(st.back(), 0);
  // A text argument longer than the room prepared for the format is refused.
  std::string huge(400, 'h');
  EXPECT_EQ(s.AdsReportLog(0, "%s", huge.c_str()), 1802);
}

TEST(AdsLogMessage, CapacityAndAdditions) {
  CAdsLogMessage m(3, 4);
  EXPECT_EQ(m.GetCapacity(), 254u);
  EXPECT_FALSE(m.IsGrown());
  std::string t253(252, 'a');  // 253 bytes with its 0
  EXPECT_TRUE(m.Add(t253.c_str()));
  // Bytes added by pointer and length get no type code, so the list still reads "%s" below.
  EXPECT_TRUE(m.Add(static_cast<const void*>("b"), 1));  // 254: fills the capacity
  EXPECT_FALSE(m.Add(static_cast<const void*>("c"), 1));
  EXPECT_FALSE(m.Add('c'));
  // Refused additions leave the size unchanged.
  EXPECT_EQ(m.GetPayloadSize(), 254u);
  EXPECT_EQ(m.GetDataSize(), 254u + 49u);
  EXPECT_EQ(std::string(m.GetFormatString()), "%s");

  CAdsLogMessage q;
  EXPECT_FALSE(q.Add(static_cast<unsigned char>(3), nullptr));
  EXPECT_TRUE(q.Add(static_cast<unsigned char>(0), nullptr));
  EXPECT_TRUE(q.Add(static_cast<unsigned char>(2), "hi"));
  EXPECT_TRUE(q.Add(static_cast<void*>(&q)));
  EXPECT_FALSE(q.Add(static_cast<const void*>(nullptr), 1));
  EXPECT_FALSE(q.Add(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(q.Add(1LL));
  EXPECT_EQ(std::string(q.GetFormatString()), "%q%q%p");
  // A block is stored as a length byte and its data, so the empty one takes 1 byte and "hi" takes
  // 3. The pointer and the 64-bit value take 8 each.
  EXPECT_EQ(q.GetPayloadSize(), 1u + 3u + 8u + 8u);
  EXPECT_EQ(Bytes(q.GetDataPtr(), q.GetDataPtr() + 4), (Bytes{0, 2, 'h', 'i'}));

  // The type list: 16 codes; a 64-bit value needs 4 free characters.
  CAdsLogMessage t;
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(t.Add(i));
  // Fourteen codes fill 28 of 32 characters, leaving exactly the 4 required. This value uses 2 of
  // them, so the next 64-bit value is refused while a 2-character code still fits.
  EXPECT_TRUE(t.Add(1LL));
  EXPECT_FALSE(t.Add(2LL));
  EXPECT_TRUE(t.Add('x'));
  EXPECT_FALSE(t.Add(1));
  EXPECT_EQ(std::strlen(t.GetFormatString()), 32u);
  EXPECT_EQ(t.GetPayloadSize(), 14u * 4 + 8 + 4);
}

TEST(AdsLogMessage, DeviceName) {
  CAdsLogMessage m;
  EXPECT_TRUE(m.SetDeviceName("0123456789ABCDEF"));
  // A name of 16 characters fills the field with no closing 0, so it must be read with an explicit
  // length.
  EXPECT_EQ(std::string(m.GetAdsLogHeader().deviceName, 16), "0123456789ABCDEF");
  EXPECT_TRUE(m.SetDeviceName("ab"));
  // A shorter name must clear what the longer one left behind.
  EXPECT_EQ(std::string(m.GetAdsLogHeader().deviceName, 16),
            std::string("ab") + std::string(14, '\0'));
  CAdsLogMessage e;
  EXPECT_FALSE(e.SetDeviceName("0123456789ABCDEFG"));
  EXPECT_EQ(e.GetAdsLogHeader().deviceName[0], 0);
  EXPECT_FALSE(e.SetDeviceName(nullptr));
}

TEST(AdsLogMessage, GrowCopyAndStream) {
  CAdsLogMessage m(1, 2, 300);
  EXPECT_TRUE(m.IsGrown());
  EXPECT_EQ(m.GetCapacity(), 300u);
  std::string text(280, 't');
  ASSERT_TRUE(m.Add(text.c_str()));
  ASSERT_TRUE(m.Add(42));
  m.SetDeviceName("Dev");
  const uint8_t* st = reinterpret_cast<const uint8_t*>(m.SyncStream());
  // The payload has to follow the 48 header bytes directly, in the heap block as well.
  EXPECT_EQ(st + 48, m.GetDataPtr());
  AdsLogHeader h;
  std::memcpy(&h, st, 48);
  EXPECT_EQ(h.cbPayload, 285u);
  EXPECT_EQ(h.msgId, 2u);
  EXPECT_EQ(st[48 + 285], 0);

  CAdsLogMessage c(m);
  EXPECT_TRUE(c.IsGrown());
  EXPECT_EQ(c.GetCapacity(), 285u);  // exactly the payload
  EXPECT_EQ(Bytes(c.GetDataPtr(), c.GetDataPtr() + 285),
            Bytes(m.GetDataPtr(), m.GetDataPtr() + 285));
  // The copy has no spare room, although its source could still take 15 bytes.
  EXPECT_FALSE(c.Add(1));
  EXPECT_EQ(std::string(c.GetFormatString()), "%s%d");

  CAdsLogMessage small(5, 6);
  small.Add(9);
  c = small;
  EXPECT_FALSE(c.IsGrown());
  EXPECT_EQ(c.GetPayloadSize(), 4u);
  EXPECT_EQ(c.GetAdsLogHeader().msgId, 6u);
  // After assignment the pointers must lead into c's own buffer, neither its former heap block nor
  // the buffer of small.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(c.SyncStream()) + 48, c.GetDataPtr());
  CAdsLogMessage& self = c;
  c = self;
  EXPECT_EQ(c.GetPayloadSize(), 4u);
  m = small;
  EXPECT_FALSE(m.IsGrown());

  // Reserve keeps header and payload.
  CAdsLogMessage r(7, 8);
  r.Add(5);
  EXPECT_TRUE(r.Reserve(100));
  EXPECT_FALSE(r.IsGrown());
  EXPECT_TRUE(r.Reserve(1000));
  EXPECT_TRUE(r.IsGrown());
  EXPECT_EQ(r.GetCapacity(), 1000u);
  EXPECT_EQ(r.GetPayloadSize(), 4u);
  int v;
  std::memcpy(&v, r.GetDataPtr(), 4);
  EXPECT_EQ(v, 5);
  // Growing from one heap block to another must carry over the header too. The text below needs
  // 1501 bytes beside the 4 present, which 1000 could not hold.
  EXPECT_TRUE(r.Reserve(2000));
  EXPECT_EQ(r.GetAdsLogHeader().msgId, 8u);
  EXPECT_TRUE(r.Add(std::string(1500, 'q').c_str()));
}

TEST(AdsLog, BareReporterDeliversNothing) {
  CAdsLog log;
  EXPECT_STREQ(log.AdsGetDeviceName(), "Unknown Device");
  EXPECT_EQ(log.AdsReportLog(0, "x %d", 1), 1793);
  EXPECT_EQ(log.AdsReportLog(0, 5, "x %d", 1), 1793);
  EXPECT_EQ(log.AdsReportLog(0, 5), 1793);
  EXPECT_EQ(log.AdsReportLog(0, 5, 1), 1793);
  EXPECT_EQ(log.AdsReportLog(0, 5, 1.0, 2.0, 3.0), 1793);
  CAdsLogMessage m(0, 5);
  EXPECT_EQ(log.AdsReportLog(m, 0, 0, "%d", 1), 1793);
}

TEST(AdsLog, AppendToCallersMessage) {
  Sink s;
  CAdsLogMessage m(0x10, 77);
  m.Add(1);
  // The message keeps its own flags and id, so neither 0xFF shows up in the stream. The new
  // arguments follow the one already added, giving 4 + 4 + 2 = 10 bytes, and the format text is
  // not sent.
  EXPECT_EQ(s.AdsReportLog(m, 0xFF, 0xFF, "%d %s", 2, "z"), 0);
  ASSERT_EQ(s.streams.size(), 1u);
  EXPECT_EQ(s.types[0], "%d%d%s");
  Bytes want = Header(10, 0x10, 77);
  Put(want, Le32(1));
  Put(want, Le32(2));
  Put(want, "z", 2);
  want.push_back(0);
  EXPECT_EQ(s.streams[0], want);
  EXPECT_EQ(s.AdsReportLog(m, 0, 0, static_cast<const char*>(nullptr)), 1803);
  // The limit is lower here than for a report without a caller's message, which accepts 846
  // characters.
  EXPECT_EQ(s.AdsReportLog(m, 0, 0, std::string(255, 'l').c_str()), 1803);
}
