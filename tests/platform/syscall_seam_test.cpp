// The system-call seam: an armed fault fails exactly the chosen send, receive, open, rename, read,
// write, flush or close without reaching the system, and the calls after it work; a script answers
// the calls of one descriptor or one thread in order (short counts, EINTR, EAGAIN) and leaves the
// others alone; the test clock holds waits until it is advanced past their deadline.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

#include "TempDir.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserSysCall.h"
#include "tests/TestSignal.h"

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Bytes waiting at fd[1] without taking them.
  int Waiting() const {
    char b[16];
    ssize_t n = ::recv(fd[1], b, sizeof(b), MSG_PEEK | MSG_DONTWAIT);
    return n < 0 ? 0 : static_cast<int>(n);
  }
  // Whether a read at fd[0] took the byte sent to it (nothing is left).
  bool Taken() const {
    char b[4];
    return ::recv(fd[0], b, sizeof(b), MSG_DONTWAIT) < 0;
  }
  // Runs `io` on a stream over fd[0]: 0 when it succeeds, -1 with errno when it fails with the
  // stream's error indicator set (as a failed read or write of the system leaves it).
  template <class Io>
  int OnStream(const char* mode, Io io) {
    FILE* f = fdopen(::dup(fd[0]), mode);
    if (!f) return -2;
    setvbuf(f, nullptr, _IONBF, 0);
    int r = io(f) ? 0 : OsSys::ferror(f) ? -1 : -2;
    int err = errno;
    (void)OsSys::fclose(f);
    errno = err;
    return r;
  }
};

struct FaultCase {
  const char* name;
  OsUserFaultKind kind;
  // Makes the call once: its result (>= 0 success) and, with the call done, whether the system
  // saw it (bytes moved, file made or renamed).
  std::function<int(const TempDir&, SocketPair&)> call;
  std::function<bool(const TempDir&, SocketPair&)> reached;
};

const FaultCase kCases[] = {
    {"send", OS_FAULT_SEND,
     [](const TempDir&, SocketPair& s) { return int(OsSys::send(s.fd[0], "ab", 2, 0)); },
     [](const TempDir&, SocketPair& s) { return s.Waiting() > 0; }},
    {"sendmsg", OS_FAULT_SEND,
     [](const TempDir&, SocketPair& s) {
       char b[] = "ab";
       iovec v{b, 2};
       msghdr m{};
       m.msg_iov = &v;
       m.msg_iovlen = 1;
       return int(OsSys::sendmsg(s.fd[0], &m, 0));
     },
     [](const TempDir&, SocketPair& s) { return s.Waiting() > 0; }},
    {"recv", OS_FAULT_RECV,
     [](const TempDir&, SocketPair& s) {
       ::send(s.fd[1], "x", 1, 0);
       char b[4];
       return int(OsSys::recv(s.fd[0], b, sizeof(b), MSG_DONTWAIT));
     },
     [](const TempDir&, SocketPair& s) {
       // A receive that reached the socket took its byte.
       char b[4];
       return ::recv(s.fd[0], b, sizeof(b), MSG_DONTWAIT) < 0;
     }},
    {"open", OS_FAULT_OPEN,
     [](const TempDir& d, SocketPair&) {
       int fd = OsSys::open((d / "made").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       if (fd >= 0) ::close(fd);
       return fd;
     },
     [](const TempDir& d, SocketPair&) { return Exists(d / "made"); }},
    {"fopen", OS_FAULT_OPEN,
     [](const TempDir& d, SocketPair&) {
       FILE* f = OsSys::fopen((d / "made").c_str(), "w");
       if (!f) return -1;
       fclose(f);
       return 0;
     },
     [](const TempDir& d, SocketPair&) { return Exists(d / "made"); }},
    {"read", OS_FAULT_READ,
     [](const TempDir&, SocketPair& s) {
       ::send(s.fd[1], "x", 1, 0);
       char b[4];
       return int(OsSys::read(s.fd[0], b, sizeof(b)));
     },
     [](const TempDir&, SocketPair& s) { return s.Taken(); }},
    {"fread", OS_FAULT_READ,
     [](const TempDir&, SocketPair& s) {
       ::send(s.fd[1], "x", 1, 0);
       char b[1];
       return s.OnStream("r", [&](FILE* f) { return OsSys::fread(b, 1, 1, f) == 1; });
     },
     [](const TempDir&, SocketPair& s) { return s.Taken(); }},
    {"write", OS_FAULT_WRITE,
     [](const TempDir&, SocketPair& s) { return int(OsSys::write(s.fd[0], "ab", 2)); },
     [](const TempDir&, SocketPair& s) { return s.Waiting() > 0; }},
    {"fwrite", OS_FAULT_WRITE,
     [](const TempDir&, SocketPair& s) {
       return s.OnStream("w", [](FILE* f) { return OsSys::fwrite("ab", 1, 2, f) == 2; });
     },
     [](const TempDir&, SocketPair& s) { return s.Waiting() > 0; }},
    {"fflush", OS_FAULT_FLUSH,
     [](const TempDir& d, SocketPair&) {
       FILE* f = ::fopen((d / "made").c_str(), "w");
       ::fputs("ab", f);
       int r = OsSys::fflush(f) == 0 ? 0 : OsSys::ferror(f) ? -1 : -2;
       int err = errno;
       __fpurge(f);  // what a failed flush left is dropped, as the callers do
       (void)OsSys::fclose(f);
       errno = err;
       return r;
     },
     [](const TempDir& d, SocketPair&) {
       struct stat st;
       return ::stat((d / "made").c_str(), &st) == 0 && st.st_size == 2;
     }},
    {"fclose", OS_FAULT_CLOSE,
     [](const TempDir& d, SocketPair&) {
       FILE* f = ::fopen((d / "made").c_str(), "w");
       ::fputs("ab", f);
       return OsSys::fclose(f) == 0 ? 0 : -1;
     },
     [](const TempDir& d, SocketPair&) {
       struct stat st;
       return ::stat((d / "made").c_str(), &st) == 0 && st.st_size == 2;
     }},
    {"rename", OS_FAULT_RENAME,
     [](const TempDir& d, SocketPair&) {
       d.Write("new", "n");
       return OsSys::rename((d / "new").c_str(), (d / "old").c_str());
     },
     [](const TempDir& d, SocketPair&) { return !Exists(d / "new"); }},
};

TEST(SysCallSeam, AnArmedFaultFailsTheChosenCallOnceWithoutReachingTheSystem) {
  for (const FaultCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The second call of the kind fails; the first and the third reach the system.
    OsUserFaultArm(c.kind, 2, EIO);
    {
      SocketPair s;
      ASSERT_GE(c.call(dir, s), 0);
      EXPECT_TRUE(c.reached(dir, s));
    }
    {
      TempDir other;
      SocketPair s;
      errno = 0;
      EXPECT_EQ(c.call(other, s), -1);
      EXPECT_EQ(errno, EIO);
      EXPECT_FALSE(c.reached(other, s));
    }
    EXPECT_TRUE(OsUserFaultDisarm(c.kind));
    TempDir again;
    SocketPair s;
    EXPECT_GE(c.call(again, s), 0);
    EXPECT_TRUE(c.reached(again, s));
  }
}

TEST(SysCallSeam, AFaultOfOneKindLeavesTheOthersAlone) {
  TempDir dir;
  SocketPair s;
  OsUserFaultArm(OS_FAULT_RENAME, 1, EXDEV);
  EXPECT_EQ(OsSys::send(s.fd[0], "a", 1, 0), 1);
  int fd = OsSys::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_FALSE(OsUserFaultDisarm(OS_FAULT_RENAME));
  // Disarmed before its call came, the fault does not fire later.
  EXPECT_EQ(OsSys::rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
}

// What one call of a script's table returns: its count, or -1 and the errno.
struct Got {
  ssize_t n;
  int error;
  bool operator==(const Got& o) const { return n == o.n && (n >= 0 || error == o.error); }
};
std::ostream& operator<<(std::ostream& os, const Got& g) { return os << g.n << "/" << g.error; }

Got Call(ssize_t n) { return {n, n < 0 ? errno : 0}; }

// A script of a descriptor answers its sends and receives in order: a short count, EINTR,
// EAGAIN, then the calls pass through; the peer gets exactly the bytes the answers claim.
TEST(SysCallSeam, AScriptAnswersTheCallsOfItsDescriptorInOrder) {
  SocketPair s;
  OsUserScriptDescriptor(
      s.fd[0],
      {OsUserScriptStep::Cap(OS_FAULT_SEND, 1), OsUserScriptStep::Fail(OS_FAULT_SEND, EINTR),
       OsUserScriptStep::Fail(OS_FAULT_SEND, EAGAIN), OsUserScriptStep::Cap(OS_FAULT_RECV, 2),
       OsUserScriptStep::Fail(OS_FAULT_RECV, EINTR)});
  iovec v[2] = {{const_cast<char*>("ab"), 2}, {const_cast<char*>("cd"), 2}};
  msghdr m{};
  m.msg_iov = v;
  m.msg_iovlen = 2;
  // Another descriptor and a receive before its turn leave the script where it is.
  EXPECT_EQ(OsSys::send(s.fd[1], "xyz", 3, 0), 3);
  EXPECT_EQ(OsSys::sendmsg(s.fd[0], &m, 0), 1);
  EXPECT_EQ(Call(OsSys::send(s.fd[0], "b", 1, 0)), (Got{-1, EINTR}));
  EXPECT_EQ(Call(OsSys::sendmsg(s.fd[0], &m, 0)), (Got{-1, EAGAIN}));
  EXPECT_EQ(OsSys::sendmsg(s.fd[0], &m, 0), 4);
  char b[8] = {};
  EXPECT_EQ(::recv(s.fd[1], b, sizeof(b), MSG_DONTWAIT), 5);
  EXPECT_EQ(std::string(b, 5), "aabcd");
  EXPECT_EQ(OsSys::recv(s.fd[0], b, sizeof(b), 0), 2);
  EXPECT_EQ(std::string(b, 2), "xy");
  EXPECT_EQ(Call(OsSys::recv(s.fd[0], b, sizeof(b), 0)), (Got{-1, EINTR}));
  EXPECT_EQ(OsUserScriptLeft(), 0u);
  EXPECT_EQ(OsSys::recv(s.fd[0], b, sizeof(b), 0), 1);
  EXPECT_EQ(b[0], 'z');
}

// A script of a thread answers only that thread: two threads sending on one descriptor tell which
// one's call failed.
TEST(SysCallSeam, AScriptOfAThreadLeavesOtherThreadsOnTheSameDescriptorAlone) {
  SocketPair s;
  std::atomic<bool> scripted{false};
  Got mine{0, 0}, theirs{0, 0};
  std::thread other([&] {
    OsUserScriptThread(std::this_thread::get_id(), {OsUserScriptStep::Fail(OS_FAULT_SEND, EPIPE)});
    scripted = true;
    mine = Call(OsSys::send(s.fd[0], "a", 1, MSG_NOSIGNAL));
  });
  other.join();
  ASSERT_TRUE(scripted.load());
  std::thread third([&] {
    OsUserScriptThread(std::this_thread::get_id(), {OsUserScriptStep::Fail(OS_FAULT_SEND, EPIPE)});
    OsUserScriptThread(std::this_thread::get_id(), {});  // an empty script clears it
    theirs = Call(OsSys::send(s.fd[0], "b", 1, MSG_NOSIGNAL));
  });
  third.join();
  OsUserScriptThread(std::this_thread::get_id(), {OsUserScriptStep::Cap(OS_FAULT_WRITE, 1)});
  EXPECT_EQ(OsSys::send(s.fd[0], "cd", 2, 0), 2);  // a write step does not answer a send
  EXPECT_EQ(OsSys::write(s.fd[0], "ef", 2), 1);
  EXPECT_EQ(mine, (Got{-1, EPIPE}));
  EXPECT_EQ(theirs, (Got{1, 0}));
  char b[8];
  EXPECT_EQ(::recv(s.fd[1], b, sizeof(b), MSG_DONTWAIT), 4);
  EXPECT_EQ(std::string(b, 4), "bcde");
  OsUserScriptClear();
  EXPECT_EQ(OsUserScriptLeft(), 0u);
}

class TestClock : public ::testing::Test {
 protected:
  OsUserTestClockScope clock;
};

TEST_F(TestClock, AWaitEndsOnlyWhenTheClockPassesItsDeadline) {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<int> looks{0};  // how often the waiter looked at its condition
  std::atomic<int> state{0};  // 0 waiting, 1 timed out, 2 saw its condition
  DWORD tick = OsUserGetTickCount();
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(m);
    state = OsUserWaitFor(cv, lk, 60000, [&] { return ++looks, false; }) ? 2 : 1;
  });
  ASSERT_TRUE(Within10s([] { return OsUserTestClockWaits() == 1; }));
  // The clock stands still but for the advance; a minute of it would not pass in real time here.
  OsUserTestClockAdvance(59999);
  EXPECT_EQ(OsUserGetTickCount() - tick, 59999u);
  // The waiter looks again several times after the advance and goes on waiting.
  int seen = looks.load();
  EXPECT_TRUE(Within10s([&] { return looks.load() >= seen + 5; }));
  EXPECT_EQ(state.load(), 0);
  OsUserTestClockAdvance(1);
  waiter.join();
  EXPECT_EQ(state.load(), 1);
}

// A test that drives one thread tells its wait from others by the deadline; a deadline taken
// from the clock before the wait begins holds when the clock passes it in between.
TEST_F(TestClock, WaitsAreKnownByTheirDeadlineAndAWaitUntilOneKeepsIt) {
  std::mutex m;
  std::condition_variable cv;
  const uint64_t start = OsUserClockMs();
  std::atomic<int> ended{0};
  auto waitFor = [&](uint64_t ms) {
    std::unique_lock<std::mutex> lk(m);
    OsUserWaitFor(cv, lk, ms, [] { return false; });
    ++ended;
  };
  std::thread shortWait(waitFor, 1000), longWait(waitFor, 60000);
  ASSERT_TRUE(Within10s([&] { return OsUserTestClockWaitsUntil(start + 60000) == 2; }));
  EXPECT_EQ(OsUserTestClockWaitsUntil(start + 1000), 1);
  EXPECT_EQ(OsUserTestClockWaitsUntil(start + 999), 0);
  EXPECT_EQ(OsUserTestClockWaitsAt(start + 60000), 1);
  OsUserTestClockAdvance(1000);
  shortWait.join();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(OsUserTestClockWaitsUntil(start + 60000), 1);

  // The clock passes the deadline before the wait begins: the wait ends at once.
  const uint64_t at = OsUserClockMs() + 2000;
  OsUserTestClockAdvance(2000);
  std::atomic<bool> returned{false};
  std::thread late([&] {
    std::unique_lock<std::mutex> lk(m);
    EXPECT_FALSE(OsUserWaitUntil(cv, lk, at, [] { return false; }));
    returned = true;
  });
  EXPECT_TRUE(Within10s([&] { return returned.load(); }));
  OsUserTestClockAdvance(60000);  // ends the long wait (and a late one that missed its deadline)
  late.join();
  longWait.join();
  EXPECT_EQ(ended.load(), 2);
}

TEST_F(TestClock, AWaitEndsWhenItsConditionHoldsWithTheClockStandingStill) {
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(OsUserWaitFor(cv, lk, 1000, [&] { return ready; }));
  });
  {
    std::lock_guard<std::mutex> lk(m);
    ready = true;
  }
  cv.notify_all();
  waiter.join();
}

}  // namespace
