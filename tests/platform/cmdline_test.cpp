// Splitting of launcher command lines: words, quotes, escapes, and nothing a shell would expand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/OsUserCommandLine.h"

using Words = std::vector<std::string>;

TEST(CommandLine, Splits) {
  struct Case {
    const char* line;
    Words words;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"/bin/prog", {"/bin/prog"}},
      {"  prog   a\tb  ", {"prog", "a", "b"}},
      {"prog \"a b\"  c", {"prog", "a b", "c"}},
      {"prog x\"a b\"y", {"prog", "xa by"}},
      {"prog \"\" end", {"prog", "", "end"}},
      {"prog a\\ b \\\"q\\\" \\\\", {"prog", "a b", "\"q\"", "\\"}},
      {"prog \"in \\\" quote\"", {"prog", "in \" quote"}},
      {"prog a;b $(id) `id` > out | x && y $HOME *",
       {"prog", "a;b", "$(id)", "`id`", ">", "out", "|", "x", "&&", "y", "$HOME", "*"}},
      {"prog 'single quotes' stay", {"prog", "'single", "quotes'", "stay"}},
  };
  for (const Case& c : cases) {
    Words w{"stale"};
    ASSERT_TRUE(OsUserSplitCommandLine(c.line, w)) << c.line;
    EXPECT_EQ(w, c.words) << c.line;
  }
}

TEST(CommandLine, RefusesUnfinishedQuotesAndEscapes) {
  Words w;
  for (const char* line : {"prog \"open", "prog \"", "prog a\\", "\"a\\\""})
    EXPECT_FALSE(OsUserSplitCommandLine(line, w)) << line;
}

TEST(CommandLine, QuotedWordsComeBackUnchanged) {
  Words in{"/path with/blanks", "", "q\"uote", "back\\slash", "tab\there", "plain"};
  std::string line;
  for (const std::string& word : in) line += OsUserQuoteCommandWord(word) + " ";
  Words out;
  ASSERT_TRUE(OsUserSplitCommandLine(line.c_str(), out));
  EXPECT_EQ(out, in);
}
