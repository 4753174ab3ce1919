// Real processes sharing one registry file and its lock file: concurrent writers lose no
// update and leave a valid file, and a process killed at any point of a save leaves a complete
// file that holds at least every value whose flush it reported.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"

namespace {

void Quiet(const char*, size_t) {}

// Runs in a forked child: a registry object of its own against `root`.
HKEY ChildOpen(const std::string& root) {
  MvRegistrySetTraceOutput(Quiet);
  RegistryReInit();
  RegistrySetRootDir(root.c_str());
  if (!RegistryEnableWriteAccess()) _exit(10);
  HKEY k = nullptr;
  if (OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Shared", 0, nullptr, 0, 0, nullptr, &k,
                        nullptr) != 0)
    _exit(11);
  return k;
}

class RegistryProcs : public RegistryRoot, public ::testing::WithParamInterface<int> {};

TEST_P(RegistryProcs, ConcurrentWritersLoseNothing) {
  const int procs = GetParam(), perProc = 40;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> kids;
  for (int c = 0; c < procs; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      char b;
      if (read(go[0], &b, 1) != 0) _exit(12);  // released when the parent closes the pipe
      HKEY k = ChildOpen(root);
      for (int i = 0; i < perProc; ++i) {
        std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        DWORD v = static_cast<DWORD>(c * 1000 + i);
        if (OsRegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) !=
            0)
          _exit(13);
        if (i % 7 == 0) usleep(1000);
      }
      // A flush that waited its second for the lock in vain keeps the changes pending and
      // reports it; the next one saves them. Bounded: 30 refusals in a row fail the child.
      for (int refused = 0; OsRegFlushKey(k) != 0;)
        if (++refused == 30) _exit(14);
      _exit(0);
    }
    kids.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  }
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(File().c_str()));
  for (int c = 0; c < procs; ++c)
    for (int i = 0; i < perProc; ++i) {
      std::string q = "//Key[@Name='Shared']/Value[@Name='p" + std::to_string(c) + "_" +
                      std::to_string(i) + "']";
      pugi::xpath_node n = d.select_node(q.c_str());
      ASSERT_TRUE(n) << q;
      EXPECT_EQ(n.node().text().as_uint(), static_cast<unsigned>(c * 1000 + i));
    }
  EXPECT_EQ(d.select_nodes("//Key[@Name='Shared']").size(), 1u);
  std::string cmd = "xmllint --noout '" + File() + "'";
  EXPECT_EQ(system(cmd.c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(Writers, RegistryProcs, ::testing::Values(2, 4));

class RegistryKill : public RegistryRoot {};

TEST_F(RegistryKill, KilledSaverLeavesCompleteFile) {
  // A first process creates the registry with its defaults and ends normally.
  pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ChildOpen(root);
    RegistryReInit();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::mt19937 rng(12345);
  DWORD lastAcked = 0;
  for (int round = 0; round < 60; ++round) {
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ack[0]);
      HKEY k = ChildOpen(root);
      // Many values make each save long enough to be hit in the middle.
      for (DWORD n = lastAcked + 1;; ++n) {
        for (int j = 0; j < 50; ++j) {
          std::string name = "fill" + std::to_string(j);
          OsRegSetValueExA(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
        }
        OsRegSetValueExA(k, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
        if (OsRegFlushKey(k) == 0 && write(ack[1], &n, sizeof(n)) != sizeof(n)) _exit(15);
      }
    }
    close(ack[1]);
    // The first round waits for one acknowledged flush, so that a slow machine still has an
    // acknowledged value to check in every later round.
    if (round == 0) {
      DWORD first = 0;
      ASSERT_EQ(read(ack[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));
      lastAcked = first;
    }
    usleep(std::uniform_int_distribution<int>(1000, 40000)(rng));
    kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    DWORD n;
    while (read(ack[0], &n, sizeof(n)) == sizeof(n)) lastAcked = n;
    close(ack[0]);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(File().c_str())) << "round " << round;
    ASSERT_TRUE(d.select_node("/MvRegistry/Key[@Name='HKLM']/Key[@Name='Ident']")) << round;
    pugi::xpath_node v = d.select_node("//Key[@Name='Shared']/Value[@Name='n']");
    if (lastAcked) {
      ASSERT_TRUE(v) << round;
      EXPECT_GE(v.node().text().as_uint(), lastAcked) << "acknowledged flush lost, round " << round;
    }
  }
  EXPECT_GT(lastAcked, 0u);
}

}  // namespace
