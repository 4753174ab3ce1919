// LCID tables, the cached locales without digit grouping, and the UTF-8 conversions of event
// argument texts (checked against iconv where a reference exists).
#include <gtest/gtest.h>
#include <iconv.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "eventlogger/texts/LocaleHelper.h"
#include "eventlogger/texts/StringConversion.h"
#include "eventlogger/base/StringHelpers.h"
#include "tests/eventlogger/HasLocale.h"

using namespace MvEventLoggerCommon;

namespace {

// Compares locale lookups, number texts and character conversions with fixed results, and longer
// strings with what iconv makes of them. Numbers go through a stream that carries the locale of an
// LCID and prints one decimal, so 1234567.5 shows both the decimal sign and any grouping. The
// tests pass no data to each other, but they use the same static locale helper, which one of them
// calls from eight threads at once.
std::string Fmt(int32_t lcid, double v) {
  std::ostringstream s;
  s.imbue(LocaleHelper::lcid_to_locale(lcid));
  s << std::fixed;
  s.precision(1);
  s << v;
  return s.str();
}

std::string Iconv(const char* from, const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", from);
  EXPECT_NE(cd, (iconv_t)-1);
  // Four output bytes per input byte are more than these encodings need: a Windows-1252 byte or a
  // UTF-16 unit becomes at most three.
  std::string out(in.size() * 4 + 8, '\0');
  char* ip = const_cast<char*>(in.data());
  size_t il = in.size();
  char* op = out.data();
  size_t ol = out.size();
  iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // iconv lowers ol by what it writes, so the difference is the length of the result.
  out.resize(out.size() - ol);
  return out;
}

}  // namespace

TEST(LocaleHelper, NamesAndLcids) {
  EXPECT_STREQ(LocaleHelper::lcid_to_locale_str(1033), "en_US");
  EXPECT_STREQ(LocaleHelper::lcid_to_locale_str(0x0C0A), "es_ES");
  // An LCID that is not listed gives an empty string and not null, and so does a negative one.
  EXPECT_STREQ(LocaleHelper::lcid_to_locale_str(0x040A), "");
  EXPECT_STREQ(LocaleHelper::lcid_to_locale_str(9), "en");
  EXPECT_STREQ(LocaleHelper::lcid_to_locale_str(-1031), "");
  // The part after the dot does not count: de_DE and de_DE.UTF-8 both give 1031. Letter case does,
  // so DE_de is unknown and ends at 1033, as do "C" and the empty name.
  struct {
    const char* name;
    int32_t lcid;
  } cases[] = {{"de_DE.UTF-8", 1031}, {"de_DE", 1031},      {"C", 1033},
               {"sr_RS", 0x241A},     {"", 1033},           {"en_US", 1033},
               {"az_AZ", 0x082C},     {"zh", 0x0004},       {"bs", 0x781A},
               {"DE_de", 1033},       {"fr_FR.utf8", 1036}, {"sr_BA", 0x1C1A}};
  for (const auto& c : cases) EXPECT_EQ(LocaleHelper::locale_to_lcid(c.name), c.lcid) << c.name;
}

TEST(LocaleHelper, ClassicNotationWithoutGrouping) {
  EXPECT_EQ(Fmt(0, 1234567.5), "1234567.5");
  EXPECT_EQ(Fmt(0x040A, 1234567.5), "1234567.5");  // unlisted: classic
}

TEST(LocaleHelper, GermanDecimalCommaWithoutGrouping) {
  // The decimal comma comes from the locale data of the system, so without that data there is
  // nothing to compare.
  if (!HasLocale("de_DE.UTF-8")) GTEST_SKIP() << "this machine lacks the locale de_DE.UTF-8";
  EXPECT_EQ(Fmt(1031, 1234567.5), "1234567,5");
  EXPECT_EQ(Fmt(2055, 1234567.5), "1234567.5");  // de_CH keeps its point
}

TEST(LocaleHelper, ConcurrentFirstUse) {
  std::vector<std::thread> t;
  for (int i = 0; i < 8; ++i)
    t.emplace_back([i] {
      // The threads cover overlapping ranges from 1031 to 1045, so several ask for the same locale
      // at about the same time. The texts are ignored, because they depend on the installed
      // locales.
      for (int k = 0; k < 50; ++k) Fmt(1031 + (k % 8) + i, 1.5);
    });
  for (auto& x : t) x.join();
  EXPECT_EQ(Fmt(0, 2.5), "2.5");
}

TEST(StringConversion, Windows1252MatchesIconv) {
  std::string all;
  // Starts at 1 because the text is passed as a C string, which a zero byte would end.
  for (int b = 1; b < 256; ++b) {
    // These five bytes have no character in Windows-1252. The conversion drops them, as the
    // "A\x81" case below shows, so they are kept out of the comparison with iconv.
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) continue;
    all += static_cast<char>(b);
  }
  EXPECT_EQ(StringConversion::Windows1252ToUTF8(all.c_str()), Iconv("WINDOWS-1252", all));
  // The literal is split because a hex escape takes in every hex digit that follows, and the B
  // would become part of it.
  EXPECT_EQ(StringConversion::Windows1252ToUTF8("A\x80"
                                                "B"),
            "A\xE2\x82\xAC"
            "B");
  EXPECT_EQ(StringConversion::Windows1252ToUTF8("A\x81"
                                                "B"),
            "AB");
  EXPECT_EQ(StringConversion::Windows1252ToUTF8("\xE4"), "\xC3\xA4");
  EXPECT_EQ(StringConversion::Windows1252ToUTF8("\x9C"), "\xC5\x93");
  EXPECT_EQ(StringConversion::Windows1252ToUTF8("abc", 0, 2), "ab");  // bounded
}

TEST(StringConversion, Utf16AndUtf32) {
  // The pair gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which takes four bytes in UTF-8.
  const char16_t smile[] = {0xD83D, 0xDE00, 0};
  EXPECT_EQ(StringConversion::Utf16ToUtf8(smile), "\xF0\x9F\x98\x80");
  const char16_t lone[] = {0xDE00, 0};
  EXPECT_EQ(StringConversion::Utf16ToUtf8(lone), "\xEF\xBF\xBD");
  const char16_t cut[] = {0x41, 0, 0x42, 0};
  EXPECT_EQ(StringConversion::Utf16ToUtf8(cut), "A");
  // Has no terminator, so the bound in the call is what keeps the read inside the array.
  const char16_t high[] = {0xD83D, 0xDE00};
  EXPECT_EQ(StringConversion::Utf16ToUtf8(high, 1), "\xEF\xBF\xBD");  // pair cut by the bound
  std::u16string mixed = u"Grüße € \U0001F600 x";
  // Takes the units as they lie in memory, which matches UTF-16LE only on a little-endian machine.
  std::string le(reinterpret_cast<const char*>(mixed.data()), mixed.size() * 2);
  EXPECT_EQ(StringConversion::Utf16ToUtf8(mixed.c_str()), Iconv("UTF-16LE", le));

  // One above the last code point, 0x10FFFF.
  const char32_t bad[] = {0x110000, 0};
  EXPECT_EQ(StringConversion::Utf32ToUtf8(bad), "\xEF\xBF\xBD");
  // A surrogate is no character in UTF-32 and is replaced by U+FFFD, and the conversion goes on
  // with the next value.
  const char32_t sur[] = {0xD800, 0x1F600, 0};
  EXPECT_EQ(StringConversion::Utf32ToUtf8(sur), "\xEF\xBF\xBD\xF0\x9F\x98\x80");
  std::u32string m32 = U"Grüße € \U0001F600";
  std::string le32(reinterpret_cast<const char*>(m32.data()), m32.size() * 4);
  EXPECT_EQ(StringConversion::Utf32ToUtf8(m32.c_str()), Iconv("UTF-32LE", le32));
}

// Works in place and takes out spaces, tabs and line feeds in the middle of the text too, but
// leaves a carriage return.
TEST(StringHelpers, TrimRemovesBlanksEverywhere) {
  std::string a = "{ 0 ,\tX2 }", b = "a b c", c = "a\r\nb";
  StringHelpers::Trim(a);
  StringHelpers::Trim(b);
  StringHelpers::Trim(c);
  EXPECT_EQ(a, "{0,X2}");
  EXPECT_EQ(b, "abc");
  EXPECT_EQ(c, "a\rb");
}
