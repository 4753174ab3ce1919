// Both key/value stream formats, binary and JSON, give back every value type they were written
// with: ordinary values and the ends of each type's range, texts in UTF-8, blobs with 0 and 0xFF
// bytes, GUIDs and arrays, read through the common reader interface.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "StreamTestUtil.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/streams/MvJsonStreamReader.h"

using namespace MvEventLoggerCommon;
using MvTest::kGuid;

namespace {

// The typed test uses just two names of a format, Write and Reader. A further format needs a
// struct with both and an entry in Formats.
struct BinaryFormat {
  static std::string Write(const std::function<void(IMvStreamWriter&)>& fn) {
    return MvTest::WriteBinary(fn);
  }
  using Reader = MvTest::ExactReader<MvBinaryStreamReader>;
};
struct JsonFormat {
  static std::string Write(const std::function<void(IMvStreamWriter&)>& fn) {
    return MvTest::WriteJson(fn);
  }
  using Reader = MvTest::ExactReader<MvJsonStreamReader>;
};

// The rows of kCases fill these members by position, so a member added or moved here means
// changing each row as well.
struct Values {
  bool b;
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  float f;
  double d;
  std::string text;
  std::string blob;
};

// The first row picks numbers that need their full type: 3200000000 is above the int32_t maximum
// of 2147483647, and 18000000000000000000 is above the int64_t maximum. The blobs give their
// length of 3 explicitly, because a string built from the bare literal would end at its 0 byte.
const Values kCases[] = {
    {true, -8, -1600, -320000, -6400000000, 8, 1600, 3200000000u, 18000000000000000000ull, 0.5f,
     -2.25, "text", std::string("\x01\x00\x02", 3)},
    {false, std::numeric_limits<int8_t>::min(), std::numeric_limits<int16_t>::min(),
     std::numeric_limits<int32_t>::min(), std::numeric_limits<int64_t>::min(),
     std::numeric_limits<uint8_t>::max(), std::numeric_limits<uint16_t>::max(),
     std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max(), 0.1f, 1e300,
     "t\xC3\xA9xt", std::string("\x00\xFF\x10", 3)},
    {false, 0, 0, 0, 0, 0, 0, 0, 0, 0.0f, 0.0, "", ""},
};

template <class Format>
class StreamRoundTrip : public ::testing::Test {};
using Formats = ::testing::Types<BinaryFormat, JsonFormat>;
TYPED_TEST_SUITE(StreamRoundTrip, Formats);

}  // namespace

TYPED_TEST(StreamRoundTrip, EveryTypeComesBackAsWritten) {
  for (const Values& v : kCases) {
    // int{v.i8} makes the stream print a number; an int8_t would appear as a character.
    SCOPED_TRACE(testing::Message()
                 << "case with i8 " << int{v.i8} << " and text '" << v.text << "'");
    std::string s = TypeParam::Write([&](IMvStreamWriter& w) {
      w.StartObject();
      w.Key("b"), w.Value(v.b);
      w.Key("i8"), w.Value(v.i8);
      w.Key("i16"), w.Value(v.i16);
      w.Key("i32"), w.Value(v.i32);
      w.Key("i64"), w.Value(v.i64);
      w.Key("u8"), w.Value(v.u8);
      w.Key("u16"), w.Value(v.u16);
      w.Key("u32"), w.Value(v.u32);
      w.Key("u64"), w.Value(v.u64);
      w.Key("f"), w.Value(v.f);
      w.Key("d"), w.Value(v.d);
      // The text goes in without a length, so it ends at its first 0 byte; the blob below passes
      // its size and may contain such bytes.
      w.Key("t"), w.Value(v.text.c_str());
      w.Key("g"), w.Value(kGuid);
      w.Key("blob"), w.Value(v.blob.data(), v.blob.size());
      // The braces fix the element type and so select the int32_t overload.
      w.Key("arr"), w.StartArray(), w.Value(int32_t{1}), w.Value(int32_t{2}), w.EndArray();
      w.EndObject();
    });
    typename TypeParam::Reader in(s);
    IMvStreamReader& r = in.r;
    // These zeros already equal the third row, so for that row the result of each Value call is
    // the real evidence that something was read.
    Values got{};
    int32_t e1 = 0, e2 = 0;
    _GUID g{};
    void* blob = nullptr;
    size_t blobLength = 0;
    ASSERT_TRUE(r.StartObject());
    // The order within each check matters: the key is matched first, then the value is read, and
    // only a successful read is compared. The keys follow the order in which they were written.
    EXPECT_TRUE(r.IsNextKey("b") && r.Value(got.b) && got.b == v.b);
    EXPECT_TRUE(r.IsNextKey("i8") && r.Value(got.i8) && got.i8 == v.i8);
    EXPECT_TRUE(r.IsNextKey("i16") && r.Value(got.i16) && got.i16 == v.i16);
    EXPECT_TRUE(r.IsNextKey("i32") && r.Value(got.i32) && got.i32 == v.i32);
    EXPECT_TRUE(r.IsNextKey("i64") && r.Value(got.i64) && got.i64 == v.i64);
    EXPECT_TRUE(r.IsNextKey("u8") && r.Value(got.u8) && got.u8 == v.u8);
    EXPECT_TRUE(r.IsNextKey("u16") && r.Value(got.u16) && got.u16 == v.u16);
    EXPECT_TRUE(r.IsNextKey("u32") && r.Value(got.u32) && got.u32 == v.u32);
    EXPECT_TRUE(r.IsNextKey("u64") && r.Value(got.u64) && got.u64 == v.u64);
    // Compared exactly, without a tolerance. A text format must therefore write enough digits for
    // 0.1f to come back as the same float.
    EXPECT_TRUE(r.IsNextKey("f") && r.Value(got.f) && got.f == v.f);
    EXPECT_TRUE(r.IsNextKey("d") && r.Value(got.d) && got.d == v.d);
    EXPECT_TRUE(r.IsNextKey("t") && r.Value(got.text) && got.text == v.text);
    EXPECT_TRUE(r.IsNextKey("g") && r.Value(g) && GuidEquals(g, kGuid));
    // An assertion, not an expectation, because the following lines use the pointer. The reader
    // hands over a block that the caller releases with std::free.
    ASSERT_TRUE(r.IsNextKey("blob") && r.Value(&blob, blobLength));
    EXPECT_EQ(std::string(static_cast<char*>(blob), blobLength), v.blob);
    std::free(blob);
    EXPECT_TRUE(r.IsNextKey("arr") && r.StartArray() && r.Value(e1) && r.Value(e2) && r.EndArray());
    // Checks values and order at once: 1 and 2 give 12, swapped elements would give 21.
    EXPECT_EQ(e1 * 10 + e2, 12);
    EXPECT_TRUE(r.EndObject());
    EXPECT_FALSE(r.HasError());
  }
}
