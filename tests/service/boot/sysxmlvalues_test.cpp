// The value readers of the boot configuration: integers, 64-bit values, booleans, byte strings
// and times, with the texts a hand-edited file may hold.
#include "service/boot/SysXmlValues.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "platform/OsUserTime.h"

namespace {

// Checks how text from XML elements and attributes is turned into numbers, booleans, bytes and
// times, above all for text that is malformed or missing. Elem supplies the input: it empties the
// document and adds a single element with the given text. A node from an earlier call on the same
// document is therefore no longer valid after the next one.
pugi::xml_node Elem(pugi::xml_document& d, const char* text) {
  d.reset();
  pugi::xml_node n = d.append_child("v");
  n.text().set(text);
  return n;
}

TEST(SysXmlValues, IntegersHexOrDecimal) {
  struct Case {
    const char* text;
    long value;
  } cases[] = {
      {"#x1F", 31},       {"31", 31},
      {"x1F", 0},         {"", 0},
      {"abc", 0},         {"-5", -5},
      {"#xFFFFFFFF", -1}, {"#x80001388", static_cast<int32_t>(0x80001388u)},
      {"#xg", 0},         {"12abc", 12},
  };
  pugi::xml_document d;
  for (const Case& c : cases) {
    EXPECT_EQ(XmlGetLong(Elem(d, c.text)), c.value) << c.text;
    // The same text goes through the attribute reader as well. The extra element disappears when
    // Elem resets the document for the next case.
    pugi::xml_node a = d.append_child("a");
    a.append_attribute("x").set_value(c.text);
    EXPECT_EQ(XmlGetLong(a.attribute("x")), c.value) << c.text;
  }
}

TEST(SysXmlValues, SixtyFourBitValueLeavesOutputOnFailure) {
  pugi::xml_document d;
  unsigned long v = 77;
  EXPECT_TRUE(XmlGet64BitValue(Elem(d, "#x123456789A"), v));
  EXPECT_EQ(v, 0x123456789AUL);
  // The largest 64-bit value, 2^64 - 1, is still accepted; the comparison with ~0UL needs an
  // unsigned long of 64 bits.
  EXPECT_TRUE(XmlGet64BitValue(Elem(d, "18446744073709551615"), v));
  EXPECT_EQ(v, ~0UL);
  v = 77;
  // Empty text, a prefix without #, a negative number, a value above 2^64 - 1 and a prefix without
  // digits. The 77 shows that the output is not touched.
  for (const char* bad : {"", "x12", "-1", "99999999999999999999", "#x"}) {
    EXPECT_FALSE(XmlGet64BitValue(Elem(d, bad), v)) << bad;
    EXPECT_EQ(v, 77u) << bad;
  }
  unsigned int w = 5;
  // A value that is too wide is not refused: the low 32 bits are kept.
  EXPECT_TRUE(XmlGet32BitValue(Elem(d, "#x1FFFFFFFF"), w));
  EXPECT_EQ(w, 0xFFFFFFFFu);
}

TEST(SysXmlValues, Booleans) {
  pugi::xml_document d;
  EXPECT_TRUE(XmlGetBool(Elem(d, "true")));
  EXPECT_TRUE(XmlGetBool(Elem(d, "1")));
  // Matching is case-sensitive, so neither TRUE nor yes counts as true.
  EXPECT_FALSE(XmlGetBool(Elem(d, "TRUE")));
  EXPECT_FALSE(XmlGetBool(Elem(d, "yes")));
  pugi::xml_node n = Elem(d, "");
  n.append_attribute("on").set_value("1");
  n.append_attribute("odd").set_value("maybe");
  n.append_attribute("off").set_value("false");
  EXPECT_TRUE(XmlGetBoolAttribute(n, "on", false));
  // A text that is no boolean gives true here when the default is true, just as a missing
  // attribute does.
  EXPECT_TRUE(XmlGetBoolAttribute(n, "odd", true));
  EXPECT_FALSE(XmlGetBoolAttribute(n, "off", false));
  EXPECT_TRUE(XmlGetBoolAttribute(n, "missing", true));
  EXPECT_STREQ(XmlGetTextAttribute(n, "odd", CString("d")).GetString(), "maybe");
  EXPECT_STREQ(XmlGetTextAttribute(n, "missing", CString("d")).GetString(), "d");
}

TEST(SysXmlValues, BinaryDataHonoursTheBufferSize) {
  unsigned int count = 9;
  // The array is allocated for the caller, who must release it with delete[]. Five digits give two
  // bytes, and the last digit is ignored.
  unsigned char* b = XmlGetBinData("0aFf1", count);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(b[0], 0x0A);
  EXPECT_EQ(b[1], 0xFF);
  delete[] b;
  // This form returns no array at all when a digit is bad, and sets the count to 0.
  EXPECT_EQ(XmlGetBinData("0A1G", count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(XmlGetBinData("", count), nullptr);

  // The fill value makes bytes visible that were not written.
  unsigned char out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  // Bytes before a bad digit are written; the result is 0.
  EXPECT_EQ(XmlGetBinData("0A1G", out, 2), 0u);
  EXPECT_EQ(out[0], 0x0A);
  // A text longer than the buffer writes no more than the buffer holds.
  memset(out, 0xEE, sizeof(out));
  // The text describes seven bytes but the limit is three, so three are written and the fourth
  // keeps its fill value.
  EXPECT_EQ(XmlGetBinData("01020304050607", out, 3), 3u);
  EXPECT_EQ(out[2], 0x03);
  EXPECT_EQ(out[3], 0xEE);
  EXPECT_EQ(XmlGetBinDataSize("abc"), 1u);
}

TEST(SysXmlValues, TimeAttribute) {
  pugi::xml_document d;
  pugi::xml_node n = d.append_child("t");
  n.append_attribute("at").set_value("2024-02-29T13:45:07");
  n.append_attribute("short").set_value("2024-02-29T13:45");
  // The expected number is calculated from the same date by the platform's own conversion instead
  // of being written out. February 29 also covers a leap day.
  _SYSTEMTIME st{};
  st.wYear = 2024;
  st.wMonth = 2;
  st.wDay = 29;
  st.wHour = 13;
  st.wMinute = 45;
  st.wSecond = 7;
  _FILETIME ft = 0;
  ASSERT_TRUE(OsUserSystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(XmlGetTimeAttribute(n, "at", -1), static_cast<long long>(ft));
  // Seconds are required: without them the text does not count as a time and the default is
  // returned.
  EXPECT_EQ(XmlGetTimeAttribute(n, "short", -1), -1);
  EXPECT_EQ(XmlGetTimeAttribute(n, "missing", 42), 42);
}

}  // namespace
