// Spawning a program with an exact argument vector, the non-blocking end test of a child, and
// signals that reach only unreaped children of this process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform/OsUserProcess.h"
#include "tests/ProcessEnd.h"

namespace {

bool EndsWithin(pid_t pid, int ms) {
  ProcessEndsWithin(pid, ms);
  return OsUserChildHasEnded(pid);
}

TEST(ChildWatch, SpawnedArgumentVectorAndEnd) {
  char dir[] = "/tmp/mvspawnXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string out = std::string(dir) + "/args";
  // argv[0] is a name of the caller's choice, not the path; the environment is empty.
  const char* argv[] = {"chosen-name", "-c", "echo \"$0 $# ${HOME:-none}\" > args", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(OsUserSpawnProcess("/bin/sh", argv, dir, &pid), OS_LAUNCH_OK);
  ASSERT_TRUE(EndsWithin(pid, 5000));
  std::ifstream f(out);
  std::string line;
  std::getline(f, line);
  EXPECT_EQ(line, "chosen-name 0 none");
  EXPECT_TRUE(OsUserChildHasEnded(pid));  // reaped: stays ended
  EXPECT_FALSE(OsUserSignalChild(pid, SIGTERM));
  unlink(out.c_str());
  rmdir(dir);
}

TEST(ChildWatch, SignalsOnlyRunningChildren) {
  const char* argv[] = {"sleep", "30", nullptr};
  pid_t pid = -1;
  ASSERT_EQ(OsUserSpawnProcess("/bin/sleep", argv, nullptr, &pid), OS_LAUNCH_OK);
  EXPECT_FALSE(OsUserChildHasEnded(pid));
  EXPECT_TRUE(OsUserSignalChild(pid, SIGKILL));
  EXPECT_TRUE(EndsWithin(pid, 5000));
  EXPECT_FALSE(OsUserSignalChild(pid, SIGKILL));
  EXPECT_FALSE(OsUserSignalChild(getpid(), SIGKILL));  // not a child
  EXPECT_FALSE(OsUserSignalChild(0, SIGKILL));         // never a process group
}

TEST(ChildWatch, ExecFailureIsReportedToTheCaller) {
  const char* argv[] = {"x", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(OsUserSpawnProcess("/nonexistent/program", argv, nullptr, &pid), OS_LAUNCH_FAILED);
  EXPECT_EQ(pid, -1);  // no child is left behind
}

}  // namespace
