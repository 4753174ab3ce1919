// Text replacement, the existence tests of paths and the UTF-8 widening of the event logger.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "eventlogger/core/Filesystem.h"
#include "eventlogger/texts/StringConversion.h"
#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/texts/Utf8ToWide.h"

using MvEventLoggerCommon::StringConversion;
using MvEventLoggerCommon::StringHelpers;
using MvEventLoggerUm::Filesystem;

// Runs tables of inputs with their expected results through text replacement, path tests and UTF-8
// decoding. Replacement exists as a class method and as a free function, and both must agree on
// each case. The path tests work on a scratch directory that is built and removed within one test.
// The decoder's return value carries the count of wide characters or a negative error, so it is
// checked together with the text.
TEST(ReplaceAll, Cases) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* want;
  } cases[] = {
      {"C:\\a\\\\b", "\\", "/", "C:/a//b"},
      {"aaaa", "aa", "a", "aa"},  // no re-scan of replaced text
      {"abc", "", "x", "abc"},
      {"a.b.c", ".", "..", "a..b..c"},  // replacement containing the search text
      {"xyz", "q", "r", "xyz"},
  };
  for (const Case& c : cases) {
    std::string s = c.text;
    StringHelpers::ReplaceAll(s, c.what, c.with);
    EXPECT_EQ(s, c.want) << c.text;
    // Both functions change their argument, so the second needs a new copy.
    std::string g = c.text;
    ReplaceAll(g, std::string(c.what), std::string(c.with));
    EXPECT_EQ(g, c.want) << c.text;
  }
}

TEST(Filesystem, ExistenceTestsNeverThrow) {
  namespace fs = std::filesystem;
  // The process id keeps test runs at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("mvfs_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "file") << "x";
  // A link may point to a name that does not exist yet. The next line creates that name and closes
  // the loop.
  fs::create_symlink(dir / "loop1", dir / "loop2");
  fs::create_symlink(dir / "loop2", dir / "loop1");
  fs::create_directory_symlink(dir / "sub", dir / "link");

  // Despite its name this test also accepts a directory, while UserDirectoryExists refuses a plain
  // file.
  EXPECT_TRUE(Filesystem::UserFileExists((dir / "sub").c_str()));
  EXPECT_TRUE(Filesystem::UserFileExists((dir / "file").c_str()));
  EXPECT_TRUE(Filesystem::UserDirectoryExists((dir / "sub").c_str()));
  EXPECT_TRUE(Filesystem::UserDirectoryExists((dir / "link").c_str()));
  EXPECT_FALSE(Filesystem::UserDirectoryExists((dir / "file").c_str()));
  EXPECT_FALSE(Filesystem::UserFileExists((dir / "missing").c_str()));
  EXPECT_FALSE(Filesystem::UserFileExists((dir / "file" / "below").c_str()));
  // A loop of links and an over-long name are errors of the status query, not absence.
  EXPECT_FALSE(Filesystem::UserFileExists((dir / "loop1").c_str()));
  EXPECT_FALSE(Filesystem::UserDirectoryExists((dir / "loop1" / "x").c_str()));
  // 5000 characters are far above what common file systems allow for one name, so the query fails
  // instead of finding nothing.
  std::string longName = (dir / std::string(5000, 'n')).string();
  EXPECT_FALSE(Filesystem::UserFileExists(longName.c_str()));
  EXPECT_FALSE(Filesystem::UserFileExists(nullptr));
  // Removes the links themselves without following them, so the loop does no harm here.
  fs::remove_all(dir);
}

TEST(Utf8ToWide, DecodesAndReportsErrors) {
  // The result counts wide characters without the terminator, so an empty text gives 0. The
  // surrogate row decodes to 0xD800 and the one after it to 0x110000, and both reject the whole
  // text with -2. A broken sequence only becomes U+FFFD. The four-byte row expects one character
  // and so needs a 32-bit wchar_t.
  struct Case {
    const char* bytes;
    int result;
    std::wstring want;
  } cases[] = {
      {"\xC3\xA9", 1, L"\u00E9"},
      {"\xC3", 1, L"\uFFFD"},    // cut short
      {"\xC3x", 2, L"\uFFFDx"},  // no continuation byte
      {"\xFF"
       "a",
       2, L"\uFFFDa"},  // invalid start byte
      {"\xF0\x9F\x98\x80", 1, L"\U0001F600"},
      {"\xED\xA0\x80", -2, L""},      // encoded surrogate
      {"\xF4\x90\x80\x80", -2, L""},  // above U+10FFFF
      {"", 0, L""},
  };
  for (const Case& c : cases) {
    wchar_t out[16];
    EXPECT_EQ(utf_8_to_wide(c.bytes, -1, out, 16), c.result) << c.bytes;
    if (c.result >= 0) {
      EXPECT_EQ(std::wstring(out), c.want);
    }
    // A null output with size 0 only measures, and must give the same number as the real
    // conversion, errors included.
    EXPECT_EQ(utf_8_to_wide(c.bytes, -1, nullptr, 0), c.result);  // measuring
  }
  EXPECT_EQ(utf_8_to_wide(nullptr, -1, nullptr, 0), 0);
  EXPECT_EQ(utf_8_to_wide("abc", 0, nullptr, 0), 0);
  // A null output with a size above 0 is an error in the arguments, which has its own code, -1.
  EXPECT_EQ(utf_8_to_wide("abc", -1, nullptr, 4), -1);
  // A byte count stops before the NUL; a sequence cut by it gives U+FFFD.
  wchar_t out[8];
  // The three bytes are a, b and the first half of a pair. The output is terminated even though
  // the input count held no NUL.
  EXPECT_EQ(utf_8_to_wide("ab\xC3\xA9", 3, out, 8), 3);
  EXPECT_EQ(std::wstring(out), std::wstring(L"ab\uFFFD"));
}

TEST(Utf8ToWide, ShortOutputIsTerminatedInItsLastPlace) {
  wchar_t out[3] = {L'x', L'x', L'x'};
  // Returns the full length of 4 although only two characters fit beside the terminator, so a
  // caller can see the cut by comparing the result with the buffer size.
  EXPECT_EQ(utf_8_to_wide("abcd", -1, out, 3), 4);
  EXPECT_EQ(out[0], L'a');
  EXPECT_EQ(out[1], L'b');
  EXPECT_EQ(out[2], L'\0');
}

TEST(Utf8ToWide, ToTStringWidensOrGivesEmpty) {
  EXPECT_EQ(StringConversion::ToTString("h\xC3\xA9llo"), L"h\u00E9llo");
  // The valid "a" is lost as well: a text that cannot be decoded gives an empty result, not its
  // readable part.
  EXPECT_EQ(StringConversion::ToTString("a\xED\xA0\x80"), L"");
  EXPECT_EQ(StringConversion::ToTString(""), L"");
}
