// Tests that need a network of their own: the outer test re-runs its own program under
// "unshare -rn" with the inner suites selected and a marker in the environment, so nothing the
// inner tests do touches this machine's network. Where namespaces cannot be made, the outer test
// is skipped with a message; an inner test that skips fails the outer test.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace netns {

// True inside the namespace that the outer test made (its marker is set).
inline bool Inside(const char* marker) { return std::getenv(marker) != nullptr; }

// Runs argv (searched in PATH) and waits: the exit status, or -1. With a marker, the child's
// environment carries it.
inline int Spawn(std::vector<std::string> args, const char* marker = nullptr) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  if (marker) env.push_back(std::string(marker) + "=1");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The outer test's body: runs the suites that `filter` selects in a namespace of their own and
// expects them to pass, none of them skipped; skips where namespaces cannot be made (`what` says
// what did not run). `unshareFlags` choose the namespaces (with "-rmn" a mount namespace too).
// Inner suites may be disabled ("DISABLED_" names), so that an ordinary run of the program does
// not run them outside the namespace: the inner run takes disabled tests too.
inline void RunInnerSuites(const char* marker, const std::string& filter, const char* what,
                           const std::string& unshareFlags = "-rn") {
  if (Inside(marker)) GTEST_SKIP() << "inside the namespace already";
  if (Spawn({"unshare", unshareFlags, "true"}) != 0)
    GTEST_SKIP() << "namespaces are not available here (unshare " << unshareFlags
                 << " failed); " << what << " did not run";
  char self[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
  // The inner run's report tells which tests ran and which skipped.
  char report[] = "/tmp/mvnetns-XXXXXX";
  int fd = mkstemp(report);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(Spawn({"unshare", unshareFlags, self, "--gtest_filter=" + filter,
                   "--gtest_also_run_disabled_tests", std::string("--gtest_output=json:") + report},
                  marker),
            0);
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unlink(report);
  EXPECT_NE(text.find("\"result\": \"COMPLETED\""), std::string::npos)
      << "no inner test ran: " << what;
  EXPECT_EQ(text.find("\"result\": \"SKIPPED\""), std::string::npos)
      << "inner tests skipped in the namespace; " << what << " did not all run:\n" << text;
}

}  // namespace netns
