// The bounded UTF-16/UTF-8 converters of the system ADS server: measuring with a null buffer,
// truncation at the buffer size, surrogate pairs, lone surrogates, malformed and overlong UTF-8,
// and encoded surrogates or code points beyond Unicode.
#include <gtest/gtest.h>

#include <string>

#include "service/registry/MorvRegExpand.h"

namespace {

TEST(TextConv, Utf16To8) {
  struct Case {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"abc", "abc"},
      {u"\u00e9", "\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{0xDC00}, "\xEF\xBF\xBD"},         // lone low surrogate
      {std::u16string{0xD800, u'x'}, "\xEF\xBF\xBDx"},  // high surrogate without its pair
      {std::u16string{u'a', 0, u'b'}, "a"},             // stops at a zero unit
  };
  for (const Case& c : cases) {
    int n = utf_16_to_8(c.in.data(), c.in.size(), nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(c.out.size()));
    std::string buf(n + 1, '\x7f');
    EXPECT_EQ(utf_16_to_8(c.in.data(), c.in.size(), buf.data(), buf.size()), n);
    EXPECT_EQ(buf, c.out + '\0');
  }
  EXPECT_EQ(utf_16_to_8(nullptr, 3, nullptr, 0), 0);
  EXPECT_EQ(utf_16_to_8(u"a", 1, nullptr, 4), -1);
  // A sequence that does not fit is not written; the count goes on.
  char small[3] = {'#', '#', '#'};
  EXPECT_EQ(utf_16_to_8(u"a\u20ac", 2, small, sizeof(small)), 4);
  EXPECT_EQ(small[0], 'a');
  EXPECT_EQ(small[1], '#');  // the NUL does not fit after the counted text
}

TEST(TextConv, Utf8To16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00e9"},
      {"\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00}},
      {"\xC0\x80x", u"\uFFFD\uFFFDx"},  // overlong NUL: two malformed bytes
      {"\xE2\x82", u"\uFFFD\uFFFD"},    // cut sequence
      {"\x80", u"\uFFFD"},
      {"\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    int n = utf_8_to_16(c.in.data(), c.in.size(), nullptr, 0);
    ASSERT_EQ(n, static_cast<int>(c.out.size())) << c.in;
    std::u16string buf(n + 1, u'#');
    EXPECT_EQ(utf_8_to_16(c.in.data(), c.in.size(), buf.data(), buf.size()), n);
    EXPECT_EQ(buf, c.out + u'\0');
  }
  // Encoded surrogates and code points above U+10FFFF.
  EXPECT_EQ(utf_8_to_16("\xED\xA0\x80", 3, nullptr, 0), -2);
  EXPECT_EQ(utf_8_to_16("\xF4\x90\x80\x80", 4, nullptr, 0), -2);
  EXPECT_EQ(utf_8_to_16("a", 1, nullptr, 2), -1);
  EXPECT_EQ(utf_8_to_16("", 0, nullptr, 0), 0);
}

}  // namespace
