// Typed value: the conversion table between stored and requested types.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "StreamTestUtil.h"
#include "eventlogger/streams/MvVariant.h"

using namespace MvEventLoggerCommon;

namespace {

// The argument's type selects the Set overload and with it the stored type, which is why the
// tables spell out types, as in uint32_t{300}.
template <class S>
MvVariant Stored(S v) {
  MvVariant x;
  x.Set(v);
  return x;
}
// Passes the size, so a 0 byte inside the text reaches the conversion instead of ending the text.
MvVariant Text(const std::string& s) {
  MvVariant x;
  x.SetText(s.data(), s.size());
  return x;
}
// A plain literal is cut at its first 0 byte when it becomes a std::string; blobs containing 0 are
// therefore passed with an explicit length.
MvVariant Blob(const std::string& s) {
  MvVariant x;
  x.SetBlob(s.data(), s.size());
  return x;
}

// "fail" when the conversion fails, else the result as text.
template <class T>
std::string As(const MvVariant& v) {
  // Each instantiation compiles only its own branch below, as std::to_string does not accept a
  // string. The bool branch has to precede the last one, which would print 1 instead of true.
  T out{};
  if (!v.get(out)) return "fail";
  if constexpr (std::is_same_v<T, std::string>) {
    return out;
  } else if constexpr (std::is_same_v<T, bool>) {
    return out ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    char buf[64];
    // Nine significant digits, so 9007199254740992 is expected as 9.00719925e+15.
    std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(out));
    return buf;
  } else {
    return std::to_string(out);
  }
}

}  // namespace

// For integer sources the range check follows the signedness of the source and the width of the
// target; the bits are then reinterpreted. A signed 200 does not fit 8 signed bits and fails for
// uint8_t, while an unsigned 200 fits 8 unsigned bits and becomes -56 as int8_t. In the same way
// int32_t -1 gives 255 as uint8_t.
TEST(Variant, IntegerTargets) {
  // Floating sources must be whole numbers within the target's real range, so 2.5 fails, and so
  // does -1.0 for uint8_t. A blob is read low byte first, 34 12 being 0x1234 or 4660; it may not
  // be longer than the target, and an empty one counts as 0.
  struct Case {
    // Texts take decimal, 0x and leading-0 octal forms with blanks or tabs around them. They are
    // checked as signed numbers, so "-1" gives 255 for uint8_t but "200" fails; uint64_t also
    // accepts the upper half of its range.
    std::string got, want;
  } cases[] = {
      {As<uint8_t>(Stored(uint32_t{300})), "fail"},
      {As<int16_t>(Stored(uint32_t{300})), "300"},
      {As<uint32_t>(Stored(int32_t{-5})), "4294967291"},
      {As<int16_t>(Stored(uint16_t{40000})), "-25536"},
      {As<uint16_t>(Stored(int8_t{-1})), "65535"},
      {As<uint8_t>(Stored(int32_t{-1})), "255"},
      {As<uint8_t>(Stored(int32_t{200})), "fail"},
      {As<int8_t>(Stored(uint32_t{200})), "-56"},
      {As<int64_t>(Stored(uint64_t{18446744073709551615ull})), "-1"},
      {As<int32_t>(Stored(true)), "1"},
      {As<int32_t>(Stored(2.0)), "2"},
      {As<int32_t>(Stored(2.5)), "fail"},
      {As<int32_t>(Stored(std::nan(""))), "fail"},
      {As<uint8_t>(Stored(-1.0)), "fail"},
      {As<int8_t>(Stored(-128.0f)), "-128"},
      {As<int64_t>(Stored(9223372036854775808.0)), "fail"},
      {As<uint64_t>(Stored(18446744073709551616.0)), "fail"},
      {As<int32_t>(MvVariant()), "fail"},
      {As<int32_t>(Stored(MvTest::kGuid)), "fail"},
      {As<uint16_t>(Blob("\x34\x12")), "4660"},
      {As<uint8_t>(Blob("\x34\x12")), "fail"},
      {As<uint8_t>(Blob("")), "0"},
      // Texts.
      {As<int32_t>(Text(" 42\t")), "42"},
      {As<int32_t>(Text("42x")), "fail"},
      {As<int32_t>(Text("42\r")), "fail"},
      {As<int32_t>(Text("0x1F")), "31"},
      {As<int32_t>(Text("017")), "15"},
      {As<int32_t>(Text("")), "fail"},
      {As<int32_t>(Text("-")), "fail"},
      {As<int32_t>(Text(std::string("1\0", 2))), "fail"},
      {As<uint8_t>(Text("-1")), "255"},
      {As<uint8_t>(Text("200")), "fail"},
      {As<int64_t>(Text("-9223372036854775808")), "-9223372036854775808"},
      {As<int64_t>(Text("9223372036854775808")), "fail"},
      {As<uint64_t>(Text("18446744073709551615")), "18446744073709551615"},
      {As<uint64_t>(Text("18446744073709551616")), "fail"},
      {As<uint64_t>(Text("-1")), "18446744073709551615"},
  };
  // The number in a failure message is the zero-based row of the table.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// A stored number converts to bool only if it equals 0 or 1, and -0.0 equals 0. Texts may be true
// or false in either letter case, or such a number; a two-byte blob is too long.
TEST(Variant, BoolAndFloatingTargets) {
  // Floating targets refuse integers they cannot hold exactly: float ends its gapless range at
  // 2^24 = 16777216, double at 2^53 = 9007199254740992, and one more fails in each. A stored 1e-40
  // fails because it lies below the smallest normal float. Texts are more lenient for double,
  // where 1e999 becomes infinity.
  struct Case {
    std::string got, want;
  } cases[] = {
      {As<bool>(Text("TRUE")), "true"},
      {As<bool>(Text("False")), "false"},
      {As<bool>(Text("yes")), "fail"},
      {As<bool>(Text("1")), "true"},
      {As<bool>(Text("2")), "fail"},
      {As<bool>(Stored(int32_t{1})), "true"},
      {As<bool>(Stored(int8_t{-1})), "fail"},
      {As<bool>(Stored(-0.0)), "false"},
      {As<bool>(Stored(0.5f)), "fail"},
      {As<bool>(Blob("\x01")), "true"},
      {As<bool>(Blob(std::string("\x01\x00", 2))), "fail"},
      {As<float>(Stored(1e300)), "fail"},
      {As<float>(Stored(0.0)), "0"},
      {As<float>(Stored(1e-40)), "fail"},
      {As<float>(Stored(int32_t{16777217})), "fail"},
      {As<float>(Stored(int32_t{16777216})), "16777216"},
      {As<float>(Stored(uint64_t{18446744073709551615ull})), "fail"},
      {As<float>(Text(" 1.5\n")), "1.5"},
      {As<float>(Text("1e39")), "fail"},
      {As<float>(Text("abc")), "fail"},
      {As<float>(Stored(std::numeric_limits<float>::quiet_NaN())), "nan"},  // as stored
      {As<double>(Stored(std::numeric_limits<float>::quiet_NaN())), "fail"},
      {As<double>(Stored(int64_t{9007199254740993})), "fail"},
      {As<double>(Stored(int64_t{9007199254740992})), "9.00719925e+15"},
      {As<double>(Text("1e999")), "inf"},
      {As<double>(Text("nan")), "nan"},
      {As<double>(Text("0x10")), "16"},
      {As<double>(Blob(std::string("\x00\x00\x80\x3F", 4))), "1"},
      {As<double>(Blob(std::string("\x00\x00\x00\x00\x00\x00\xF0\x7F", 8))), "fail"},  // infinity
      {As<double>(Blob("abc")), "fail"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

// Numbers become text with six significant digits, so 123456789.0 loses its last digits. Blob
// bytes are taken over as they are.
TEST(Variant, TextGuidAndBlobTargets) {
  const std::string guidText = "{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}";
  struct Case {
    std::string got, want;
  } cases[] = {
      {As<std::string>(Stored(true)), "true"},
      {As<std::string>(Stored(int8_t{-3})), "-3"},
      {As<std::string>(Stored(uint64_t{18446744073709551615ull})), "18446744073709551615"},
      {As<std::string>(Stored(0.5)), "0.5"},
      {As<std::string>(Stored(1e20)), "1e+20"},
      {As<std::string>(Stored(123456789.0)), "1.23457e+08"},
      {As<std::string>(Stored(0.1f)), "0.1"},
      {As<std::string>(Stored(MvTest::kGuid)), guidText},
      {As<std::string>(Blob("ab")), "ab"},
      {As<std::string>(MvVariant()), "fail"},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;

  _GUID g{};
  EXPECT_TRUE(Text(guidText).get(g));
  EXPECT_TRUE(GuidEquals(g, MvTest::kGuid));
  EXPECT_TRUE(Text("{0ce05b06-7004-4b2e-9849-a9de40b03eaa}").get(g));
  // The braces are required, and a shortened text is refused as well.
  EXPECT_FALSE(Text("0CE05B06-7004-4B2E-9849-A9DE40B03EAA").get(g));
  EXPECT_FALSE(Text("{0CE05B06-7004-4B2E-9849}").get(g));
  // A character next to the digit ranges in a digit position.
  for (char c : {'/', ':', '@', 'G', '`', 'g'}) {
    std::string bad = guidText;
    // Position 1 is the first digit after the brace. The six characters lie directly outside 0-9,
    // A-F and a-f, where a comparison that is off by one would let them in.
    bad[1] = c;
    EXPECT_FALSE(Text(bad).get(g)) << bad;
  }
  // A blob of 16 bytes is taken as the GUID's memory layout; other lengths and plain numbers do
  // not convert.
  EXPECT_TRUE(Blob(std::string(reinterpret_cast<const char*>(&MvTest::kGuid), 16)).get(g));
  EXPECT_FALSE(Blob("short").get(g));
  EXPECT_FALSE(Stored(int32_t{1}).get(g));

  std::vector<uint8_t> b;
  EXPECT_TRUE(Text("ab").get(b));
  // A text turns into a blob together with a terminating 0, so two characters give three bytes.
  EXPECT_EQ(b, (std::vector<uint8_t>{0x61, 0x62, 0x00}));
  EXPECT_TRUE(Stored(uint16_t{0x1234}).get(b));
  EXPECT_EQ(b, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_TRUE(Stored(1.0f).get(b));
  // 1.0f has the bit pattern 0x3F800000, stored low byte first.
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 0, 0x80, 0x3F}));
  EXPECT_TRUE(Stored(MvTest::kGuid).get(b));
  EXPECT_EQ(b.size(), 16u);
  EXPECT_FALSE(MvVariant().get(b));
}
