// The answer and broadcast records of port 132: byte layouts, sent lengths and the zero tail.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventTestUtil.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvEventStreamSerializer.h"

using namespace MvEventLoggerUm;
using MvEventLoggerCommon::SerializedStream;

namespace {

// Offsets count from the start of the record. The bytes are copied out because a field can sit at
// an odd offset, such as the tail at 31 behind three data bytes, where a cast pointer would be
// misaligned.
uint32_t U32(const SerializedStream& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.m_buffer + at, 4);
  return v;
}
uint16_t U16(const SerializedStream& s, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, s.m_buffer + at, 2);
  return v;
}
std::string Bytes(const SerializedStream& s, size_t at, size_t n) {
  return std::string(s.m_buffer + at, n);
}
// The 12-byte header holds a u32 1, the u16 code, a u16 format that is 0 here and the u32 body
// length. The body length leaves out the header and the zero tail, while the sent length includes
// both, so callers pass sent = 12 + body + 4. The function must stay void, or ASSERT_NE does not
// compile.
void ExpectHead(const SerializedStream& s, uint16_t code, uint32_t body, uint64_t sent) {
  ASSERT_NE(s.m_buffer, nullptr);
  EXPECT_EQ(U32(s, 0), 1u);
  EXPECT_EQ(U16(s, 4), code);
  EXPECT_EQ(U16(s, 6), 0);
  EXPECT_EQ(U32(s, 8), body);
  EXPECT_EQ(s.m_length, sent);
}

}  // namespace

TEST(ResponseStreams, TextRecords) {
  struct Case {
    std::string text;
    // The empty text still costs one byte for its terminator: 12 + 16 + 1 + 4 = 33. Hello takes
    // six bytes, which gives 38.
    uint64_t sent;
  } cases[] = {{"", 33}, {"Hello", 38}};
  for (const Case& c : cases) {
    SerializedStream s = MvEventStreamSerializer::CreateResponseMessageStringStream(7, 0, c.text);
    uint32_t t = static_cast<uint32_t>(c.text.size() + 1);
    ExpectHead(s, 101, 16 + t, c.sent);
    EXPECT_EQ(U16(s, 12), 7);
    EXPECT_EQ(U32(s, 16), 0u);
    // The text's offset counts from the body at 12, not from the start of the record, so 16 leads
    // to byte 28.
    EXPECT_EQ(U32(s, 20), 16u);
    EXPECT_EQ(U32(s, 24), t);
    EXPECT_EQ(Bytes(s, 28, t), c.text + '\0');
    EXPECT_EQ(U32(s, 28 + t), 0u);  // zero tail
  }
  SerializedStream n = MvEventStreamSerializer::CreateTextStream(103, 1, 0, "Axis");
  ExpectHead(n, 103, 21, 37);
}

TEST(ResponseStreams, ListRecords) {
  // Without entries the 20 fixed bytes of the body remain: count and text size are 0, but the
  // offset still names the place behind them.
  SerializedStream empty = MvEventStreamSerializer::CreateResponseCauseRemedyStream(3, 0, {});
  ExpectHead(empty, 105, 20, 36);
  EXPECT_EQ(U32(empty, 20), 0u);
  EXPECT_EQ(U32(empty, 24), 20u);
  EXPECT_EQ(U32(empty, 28), 0u);

  std::vector<MvEventLoggerCommon::CauseRemedy> cr = {{"1", "cause", "fix"}, {"2", "", "x"}};
  SerializedStream s = MvEventStreamSerializer::CreateResponseCauseRemedyStream(9, 0, cr);
  // The literal is split because \0 directly followed by the digit 2 would be read as one octal
  // escape. The explicit length keeps the zeros inside: 12 bytes for the first entry and 5 for the
  // second, whose empty cause is a lone terminator.
  std::string texts(
      "1\0cause\0fix\0"
      "2\0\0x\0",
      17);
  ExpectHead(s, 105, 20 + 17, 36 + 17);
  EXPECT_EQ(U16(s, 12), 9);
  EXPECT_EQ(U32(s, 20), 2u);
  EXPECT_EQ(U32(s, 28), 17u);
  EXPECT_EQ(Bytes(s, 32, 17), texts);

  std::vector<MvEventLoggerCommon::Detail> d = {{"n", "t", "c"}};
  // The caller chooses the code of a details record. Three texts of one letter take 6 bytes, so
  // the body is 20 + 6.
  SerializedStream e = MvEventStreamSerializer::CreateResponseDetailsStream(0, 0, 109, d);
  ExpectHead(e, 109, 26, 42);
  EXPECT_EQ(Bytes(e, 32, 6), std::string("n\0t\0c\0", 6));
}

TEST(ResponseStreams, ResultRecords) {
  // A null data pointer goes with size 0. The body is then just its 16 fixed bytes, and byte 28
  // already belongs to the tail.
  SerializedStream none =
      MvEventStreamSerializer::CreateResponseConfirmAlarmsStream(5, 1798, 0, nullptr);
  ExpectHead(none, 217, 16, 32);
  EXPECT_EQ(U16(none, 12), 5);
  EXPECT_EQ(U32(none, 16), 1798u);
  EXPECT_EQ(U32(none, 24), 0u);
  EXPECT_EQ(U32(none, 28), 0u);

  const char data[] = {1, 2, 3};
  SerializedStream s = MvEventStreamSerializer::CreateResponseClearAlarmsStream(0, 0, 3, data);
  ExpectHead(s, 219, 19, 35);
  EXPECT_EQ(Bytes(s, 28, 3), std::string(data, 3));
  EXPECT_EQ(U32(s, 31), 0u);
}

TEST(ResponseStreams, FeatureRecordListsFeaturesInKeyOrder) {
  std::map<std::string, bool> f = {{"UniqueId", true},
                                   {"AdsNotificationFilter", true},
                                   {"PreloadTranslations", true},
                                   {"GlobalTranslations", true}};
  SerializedStream s = MvEventStreamSerializer::CreateResponseFeatureStream(f, 0);
  ASSERT_NE(s.m_buffer, nullptr);
  EXPECT_EQ(U16(s, 4), 221);
  EXPECT_EQ(U16(s, 6), 0);
  uint32_t b = U32(s, 8);
  // No zero tail is counted here, unlike in the other records: the sent length is header plus
  // body.
  EXPECT_EQ(s.m_length, 12u + b);
  // Read it back with the binary reader: four keys, in order, each true.
  MvEventLoggerCommon::MvBinaryStreamReader r(s.m_buffer + 12, b);
  r.MvAddRef();
  ASSERT_TRUE(r.StartObject());
  // Binary keys are stored as hashes, so names cannot be listed from the stream; each expected
  // name is asked for in turn.
  for (const char* name :
       {"AdsNotificationFilter", "GlobalTranslations", "PreloadTranslations", "UniqueId"}) {
    ASSERT_TRUE(r.IsNextKey(name)) << name;
    bool v = false;
    EXPECT_TRUE(r.Value(v));
    EXPECT_TRUE(v);
  }
  EXPECT_FALSE(r.ReadKey());

  SerializedStream j = MvEventStreamSerializer::CreateResponseFeatureStream({{"A", false}}, 1);
  ASSERT_NE(j.m_buffer, nullptr);
  EXPECT_EQ(U16(j, 6), 1);
  // Format 1 is JSON text. This string constructor stops at the first 0 byte, so the body has to
  // end with one.
  EXPECT_EQ(std::string(j.m_buffer + 12), "{\"A\":false}");
}

TEST(ResponseStreams, LoggedEventsAndBroadcasts) {
  MvTest::EventFields fields;
  fields.sourceName = "Axis 1";
  MvTest::EventRecord e = MvTest::MakeEvent(fields);
  uint64_t n = MvEventEntity::RecordSize(*e.get());
  // Using one entity twice makes both copies equal, so comparing at 28 + n shows that the second
  // starts right behind the first.
  std::vector<MvEventEntity*> records = {const_cast<MvEventEntity*>(e.get()),
                                         const_cast<MvEventEntity*>(e.get())};
  SerializedStream s = MvEventStreamSerializer::CreateResponseLoggedEventsStream(0, records);
  ExpectHead(s, 201, static_cast<uint32_t>(16 + 2 * n), 32 + 2 * n);
  EXPECT_EQ(U32(s, 16), 2u);
  EXPECT_EQ(U32(s, 20), 16u);
  EXPECT_EQ(U32(s, 24), 2 * n);
  EXPECT_EQ(std::memcmp(s.m_buffer + 28 + n, e.get(), n), 0);

  int64_t v = -5;
  // A broadcast has no fixed fields of its own: the data follows the header directly, giving 12 +
  // 8 + 4 = 24.
  SerializedStream reset = MvEventStreamSerializer::CreateBroadcastStream(4, &v, 8);
  ExpectHead(reset, 4, 8, 24);
  uint32_t reason = 3;
  ExpectHead(MvEventStreamSerializer::CreateBroadcastStream(12, &reason, 4), 12, 4, 20);
  // Without data the tail moves up to byte 12, right behind the header.
  SerializedStream ping = MvEventStreamSerializer::CreateBroadcastStream(10, nullptr, 0);
  ExpectHead(ping, 10, 0, 16);
  EXPECT_EQ(U32(ping, 12), 0u);
}
