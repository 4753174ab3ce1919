// The process launcher and the process calls with real child processes: results, command lines
// run by the shell, argument vectors that no shell sees, environment, descriptors, working
// directory, programs that cannot be started, time-outs, reaping and termination.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/OsUser.h"
#include "tests/PathWait.h"
#include "tests/ProcessEnd.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

// True once `pid` has ended (the child is left unreaped).
bool EndsWithin(pid_t pid, int ms) {
  ProcessEndsWithin(pid, ms);
  siginfo_t si{};
  if (waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return si.si_pid == pid;
}

bool IsReaped(pid_t pid) {
  int status;
  return waitpid(pid, &status, WNOHANG) < 0 && errno == ECHILD;
}

class Process : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvproc.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    OsUserSetTerminateGraceMs(5000);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Read(const std::string& name) {
    std::stringstream s;
    s << std::ifstream(dir + "/" + name).rdbuf();
    return s.str();
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir + "/" + name); }

  std::string dir;
};

}  // namespace

TEST_F(Process, LaunchResults) {
  std::string plain = Script("plain.txt", "exit 0", 0644);
  struct Case {
    std::string line;
    int result;
    DWORD exitCode;
  } cases[] = {
      {"/bin/true", 0, 0},
      {"/bin/false", 0, 1},
      {"/bin/sh -c \"exit 7\"", 0, 7},
      {"/bin/kill -KILL $$", OS_LAUNCH_FAILED, 99},  // ended by a signal
      {dir + "/missing", OS_LAUNCH_NOT_FOUND, 99},
      {dir + "/missing arg", OS_LAUNCH_NOT_FOUND, 99},
      {"", OS_LAUNCH_NOT_FOUND, 99},
      {" /bin/true", OS_LAUNCH_NOT_FOUND, 99},  // the program ends at the first blank
      {"/bin/true \"unterminated", 0, 2},       // the shell's syntax error
      {plain, OS_LAUNCH_FAILED, 99},            // not executable
      {dir, OS_LAUNCH_FAILED, 99},              // not a file
  };
  for (const Case& c : cases) {
    DWORD code = 99;
    EXPECT_EQ(OsUserLaunchProcess(c.line.c_str(), 5000, &code), c.result) << c.line;
    EXPECT_EQ(code, c.exitCode) << c.line;
  }
  DWORD code = 99;
  EXPECT_EQ(OsUserLaunchProcess("/bin/sleep 0.05", 0, &code), 0);  // not waited for: 0 and 0
  EXPECT_EQ(code, 0u);
}

TEST_F(Process, CommandLinesRunThroughTheShell) {
  // A script without "#!" is run by the shell; redirections, single quotes and variables work.
  std::string path = dir + "/nohashbang.sh";
  std::ofstream(path) << "printf '%s|' \"$@\" > \"$OUT\"\necho done >> \"$OUT\"\n";
  chmod(path.c_str(), 0755);
  std::string line = path + " 'two words' \"it's\" 2>" + dir + "/err.txt";
  std::string withEnv = "/usr/bin/env OUT=" + dir + "/out.txt " + path + " 'two words' \"it's\"";
  DWORD code = 99;
  ASSERT_EQ(OsUserLaunchProcess(withEnv.c_str(), 5000, &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Read("out.txt"), "two words|it's|done\n");
  // Without OUT the script's redirection fails; its message goes where the line redirected it.
  code = 99;
  ASSERT_EQ(OsUserLaunchProcess(line.c_str(), 5000, &code), 0);
  EXPECT_NE(code, 0u);
  EXPECT_FALSE(Read("err.txt").empty());
  // A pipe and a redirection of the command line itself.
  std::string piped = "/bin/echo 'a  b' | /usr/bin/tr a x > " + dir + "/piped.txt";
  ASSERT_EQ(OsUserLaunchProcess(piped.c_str(), 5000, &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Read("piped.txt"), "x  b\n");
}

TEST_F(Process, ProgramThatCannotStartIsAFailure) {
  _OS_USER_PROC_INFO pi;
  std::string missing = dir + "/missing";
  // A working directory the child cannot enter: nothing is started, the caller learns it.
  errno = 0;
  EXPECT_EQ(OsUserCreateProcess("/bin/true", missing.c_str(), &pi), OS_LAUNCH_FAILED);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pi.dwProcessId, 0u);
  DWORD code = 99;
  EXPECT_EQ(OsUserLaunchProcessInternal("/bin/true", missing.c_str(), 0, 5000, &code, nullptr),
            OS_LAUNCH_FAILED);
  EXPECT_EQ(code, 99u);
  // An argument vector whose program cannot be executed.
  const char* argv[] = {"x", nullptr};
  pid_t pid = 0;
  EXPECT_EQ(OsUserSpawnProcess(missing.c_str(), argv, nullptr, &pid), OS_LAUNCH_FAILED);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(pid, 0);
  std::string plain = Script("plain.txt", "exit 0", 0644);
  EXPECT_EQ(OsUserSpawnProcess(plain.c_str(), argv, nullptr, &pid), OS_LAUNCH_FAILED);
  EXPECT_EQ(errno, EACCES);
  // A program that starts is reported with its id.
  ASSERT_EQ(OsUserSpawnProcess("/bin/true", argv, dir.c_str(), &pid), OS_LAUNCH_OK);
  EXPECT_GT(pid, 0);
  EXPECT_TRUE(EndsWithin(pid, 5000));
  EXPECT_TRUE(OsUserChildHasEnded(pid));
}

TEST_F(Process, ArgumentVectorsReachTheProgramUnexpanded) {
  std::string prog = Script(
      "args.sh", "out=$1; shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"");
  std::string out = dir + "/out.txt", sub = "$(touch " + dir + "/pwned)";
  const char* argv[] = {"args.sh", out.c_str(), "a;b", sub.c_str(), ">", "two words", "*", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(OsUserSpawnProcess(prog.c_str(), argv, nullptr, &pid), OS_LAUNCH_OK);
  ASSERT_TRUE(EndsWithin(pid, 5000));
  EXPECT_EQ(Read("out.txt"), "[a;b]\n[" + sub + "]\n[>]\n[two words]\n[*]\n");
  EXPECT_FALSE(Exists("pwned"));
  OsUserChildHasEnded(pid);
}

TEST_F(Process, EmptyEnvironmentAndNoInheritedDescriptors) {
  std::string prog = Script("env.sh",
                            "env > \"$1\"\n"
                            "if [ -e /proc/$$/fd/50 ]; then echo fd50open; else echo fd50closed; "
                            "fi >> \"$1\"");
  setenv("MV_PROC_TEST_MARK", "1", 1);
  int fd = open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(fd, 50), 50);  // inheritable
  DWORD code = 99;
  std::string line = prog + " " + dir + "/env.txt";
  ASSERT_EQ(OsUserLaunchProcess(line.c_str(), 5000, &code), 0);
  close(50);
  close(fd);
  std::string out = Read("env.txt");
  EXPECT_EQ(out.find("MV_PROC_TEST_MARK"), std::string::npos) << out;
  EXPECT_EQ(out.find("PATH="), std::string::npos) << out;
  EXPECT_NE(out.find("fd50closed"), std::string::npos) << out;
}

TEST_F(Process, WorkingDirectory) {
  Script("pwd.sh", "pwd > where.txt");
  DWORD code = 99;
  // A name without '/' is taken from the working directory, where the child also runs.
  ASSERT_EQ(OsUserLaunchProcessInternal("pwd.sh", dir.c_str(), 0, 5000, &code, nullptr), 0);
  char* real = realpath(dir.c_str(), nullptr);
  EXPECT_EQ(Read("where.txt"), std::string(real) + "\n");
  free(real);
  std::string withSlash = dir + "/";
  ASSERT_EQ(OsUserLaunchProcessInternal("pwd.sh", withSlash.c_str(), 0, 5000, &code, nullptr), 0);
  // Never a search path: "true" is not looked up in PATH.
  EXPECT_EQ(OsUserLaunchProcess("true", 5000, &code), OS_LAUNCH_NOT_FOUND);
}

TEST_F(Process, LaunchExNormalisesTheProgramPath) {
  Script("sub dir/args.sh",
         "out=$1; shift; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out\"");
  std::string written = dir;
  for (char& c : written)
    if (c == '/') c = '\\';
  written = "\\\\" + written + "\\\\sub dir//\\args.sh";
  std::string args = dir + "/out.txt x \"y z\"";
  DWORD code = 99;
  ASSERT_EQ(OsUserLaunchProcessEx(written.c_str(), nullptr, args.c_str(), 0, 5000, &code), 0);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(Read("out.txt"), "[x]\n[y z]\n");
  EXPECT_EQ(OsUserLaunchProcessEx("/bin/true", nullptr, nullptr, 0, 5000, &code), 0);
  EXPECT_EQ(OsUserLaunchProcessEx(nullptr, nullptr, nullptr, 0, 5000, &code), OS_LAUNCH_NOT_FOUND);
}

TEST_F(Process, ChildThatOutlivesTheWaitIsReapedLater) {
  pid_t pid = 0;
  DWORD code = 99;
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserLaunchProcessInternal("/bin/sleep 1", nullptr, 0, 50, &code, &pid),
            OS_LAUNCH_FAILED);
  EXPECT_LT(MsSince(t0), 900);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(EndsWithin(pid, 5000));
  OsUserRemoveProcessZombies();
  EXPECT_TRUE(IsReaped(pid));
}

TEST_F(Process, ReapingIsDeferredWhileBlocked) {
  _OS_USER_PROC_INFO pi;
  ASSERT_EQ(OsUserCreateProcess("/bin/true", nullptr, &pi), 0);
  pid_t pid = static_cast<pid_t>(pi.dwProcessId);
  ASSERT_TRUE(EndsWithin(pid, 5000));
  OsUserBlockRemoveProcessZombies();
  OsUserRemoveProcessZombies();
  EXPECT_TRUE(EndsWithin(pid, 1));  // still there to be collected
  OsUserUnblockRemoveProcessZombies();
  EXPECT_TRUE(IsReaped(pid));
}

TEST_F(Process, AWaitingLaunchKeepsItsChildFromTheReaper) {
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop) {
      OsUserRemoveProcessZombies();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 20; ++i) {
    DWORD code = 99;
    EXPECT_EQ(OsUserLaunchProcess("/bin/sh -c \"exit 5\"", 5000, &code), 0);
    EXPECT_EQ(code, 5u);
  }
  stop = true;
  reaper.join();
}

TEST_F(Process, CreateAndTerminate) {
  EXPECT_EQ(OsUserCreateProcess("/bin/true", nullptr, nullptr), 2);
  EXPECT_EQ(OsUserTerminateProcess(nullptr, 0), 2);
  _OS_USER_PROC_INFO pi;
  memset(&pi, 0xAB, sizeof(pi));
  EXPECT_EQ(OsUserReleaseProcessHandle(&pi), 0);
  EXPECT_EQ(OsUserCreateProcess((dir + "/missing").c_str(), nullptr, &pi), 2);
  ASSERT_EQ(OsUserCreateProcess("/bin/sleep 30", dir.c_str(), &pi), 0);
  EXPECT_GT(pi.dwProcessId, 0u);
  // A simple command replaces the shell: the recorded id is the program's.
  std::string exe = "/proc/" + std::to_string(pi.dwProcessId) + "/exe";
  for (int i = 0; i < 5000; ++i) {
    std::error_code ec;
    if (std::filesystem::read_symlink(exe, ec).filename() == "sleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(exe, ec).filename(), "sleep");
  EXPECT_EQ(pi.hProcess, nullptr);
  EXPECT_EQ(pi.hThread, nullptr);
  EXPECT_EQ(pi.dwThreadId, 0u);
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserTerminateProcess(&pi, 0), 0);
  EXPECT_LT(MsSince(t0), 4000);
  EXPECT_TRUE(IsReaped(static_cast<pid_t>(pi.dwProcessId)));
}

TEST_F(Process, TerminateKillsAChildThatIgnoresSigterm) {
  OsUserSetTerminateGraceMs(200);
  _OS_USER_PROC_INFO pi;
  std::string line = "/bin/sh -c \"trap '' TERM; : > " + dir + "/ready; exec /bin/sleep 30\"";
  ASSERT_EQ(OsUserCreateProcess(line.c_str(), nullptr, &pi), 0);
  WaitAtPath(dir, IN_CREATE, [&] { return Exists("ready"); }, 10000);
  ASSERT_TRUE(Exists("ready"));  // SIGTERM is ignored from here on
  auto t0 = Clock::now();
  EXPECT_EQ(OsUserTerminateProcess(&pi, 0), 0);
  long ms = MsSince(t0);
  EXPECT_GE(ms, 190);
  EXPECT_LT(ms, 4000);
  EXPECT_TRUE(IsReaped(static_cast<pid_t>(pi.dwProcessId)));
}

TEST_F(Process, TerminateSignalsOnlyUnreapedChildren) {
  // An ended child that was not reaped yet is collected without a signal.
  _OS_USER_PROC_INFO pi;
  ASSERT_EQ(OsUserCreateProcess("/bin/true", nullptr, &pi), 0);
  ASSERT_TRUE(EndsWithin(static_cast<pid_t>(pi.dwProcessId), 5000));
  EXPECT_EQ(OsUserTerminateProcess(&pi, 0), 0);
  // Reaped already (its id may name another process by now): nothing is signalled.
  EXPECT_EQ(OsUserTerminateProcess(&pi, 0), 1);

  // A process that is not a child of this process is left alone.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t mid = fork();
  if (mid == 0) {
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      _exit(127);
    }
    (void)!write(p[1], &grandchild, sizeof(grandchild));
    _exit(0);
  }
  pid_t other = 0;
  ASSERT_EQ(read(p[0], &other, sizeof(other)), static_cast<ssize_t>(sizeof(other)));
  waitpid(mid, nullptr, 0);
  close(p[0]);
  close(p[1]);
  _OS_USER_PROC_INFO foreign{};
  foreign.dwProcessId = static_cast<DWORD>(other);
  EXPECT_EQ(OsUserTerminateProcess(&foreign, 0), 1);
  EXPECT_EQ(kill(other, 0), 0);  // still alive
  kill(other, SIGKILL);

  // Id 0 and ids above the pid range would name process groups: refused.
  for (DWORD id : {0u, 0xFFFFFFFFu}) {
    _OS_USER_PROC_INFO bad{};
    bad.dwProcessId = id;
    EXPECT_EQ(OsUserTerminateProcess(&bad, 0), 1);
  }
}
