// Program output through a pipe: what the program writes arrives whole (read in small pieces),
// is cut at the byte limit, a program that cannot be run gives no output, and one that does not
// end in time is stopped.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/OsUserCommandPipe.h"

namespace {

int Output(const std::vector<const char*>& argv, std::string& out, size_t max = 1 << 20,
           DWORD timeoutMs = 10000) {
  std::vector<const char*> args = argv;
  args.push_back(nullptr);
  return OsUserReadCommandOutput(argv[0], args.data(), out, 32, max, timeoutMs);
}

TEST(CommandPipe, OutputArrivesWholeAndIsCutAtTheLimit) {
  std::string out;
  EXPECT_EQ(
      Output({"/bin/sh", "-c", "i=0; while [ $i -lt 100 ]; do echo line $i; i=$((i+1)); done"},
             out),
      OS_PIPE_OK);
  EXPECT_EQ(out.substr(0, 14), "line 0\nline 1\n");
  EXPECT_EQ(out.size(), 10 * 7 + 90 * 8u);
  EXPECT_EQ(Output({"/bin/echo", "0123456789"}, out, 4), OS_PIPE_OK);
  EXPECT_EQ(out, "0123");
}

TEST(CommandPipe, NoShellAndNoOutputForAMissingProgram) {
  std::string out = "old";
  // The argument is one word, not a command line.
  EXPECT_EQ(Output({"/bin/echo", "a; echo b"}, out), OS_PIPE_OK);
  EXPECT_EQ(out, "a; echo b\n");
  EXPECT_EQ(Output({"/nonexistent/MvSysExe.exe"}, out), OS_PIPE_OK);
  EXPECT_EQ(out, "");
}

TEST(CommandPipe, AProgramThatDoesNotEndIsStopped) {
  std::string out;
  auto start = std::chrono::steady_clock::now();
  // The time-out leaves the shell time to write its line even on a loaded machine; what it
  // wrote before it was stopped is kept.
  EXPECT_EQ(Output({"/bin/sh", "-c", "echo started; exec /bin/sleep 30"}, out, 1 << 20, 3000),
            OS_PIPE_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(out, "started\n");
  // Closing its output early does not end the wait for it.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Output({"/bin/sh", "-c", "exec >&-; exec /bin/sleep 30"}, out, 1 << 20, 300),
            OS_PIPE_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
