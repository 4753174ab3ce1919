// Shell quoting of launcher words: the shell itself must give every quoted word back unchanged,
// and words of plain characters stay as they are.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/OsUserCommandLine.h"

TEST(CommandLine, PlainWordsStayUnquoted) {
  for (const char* w : {"/usr/sbin/zic", "-umRuntime=us:/run/a.sock", "a,b%c+d@e_f.g"})
    EXPECT_EQ(OsUserQuoteCommandWord(w), w);
}

TEST(CommandLine, TheShellGivesQuotedWordsBack) {
  std::vector<std::string> in{"/path with/blanks", "",      "q\"uote",  "it's", "back\\slash",
                              "tab\there",         "$(id)", "`id`",     "a;b",  "> out",
                              "$HOME *",           "'''",   "new\nline"};
  std::string line = "printf '[%s]\\n'";
  std::string want;
  for (const std::string& w : in) {
    line += " " + OsUserQuoteCommandWord(w);
    want += "[" + w + "]\n";
  }
  FILE* p = popen(line.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, want);
}
