// CTcpSocket on loopback: listening and accepting through the owner, receiving on the socket
// thread, closing from another thread, connect failures and aborts, Unix-domain sockets, UDP,
// socket threads that sleep while idle, large sends that block under the thread's own policy,
// and the socket error codes.
#include "ams/routerlink/TcpSocket.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "OneCpu.h"
#include "platform/OsUserThread.h"

using namespace std::chrono_literals;

namespace {

// A socket that records what its thread receives and how often it is closed.
class RecordingSocket : public CTcpSocket {
 public:
  explicit RecordingSocket(ITcpSocketOwner* owner = nullptr, bool echo = false)
      : CTcpSocket(owner, nullptr), echo_(echo) {}
  using CTcpSocket::operator=;
  void OnReceive(int error, char* data, unsigned length) override {
    policy_ = sched_getscheduler(0);
    prefers_ = OsUserThreadPrefersThroughput();
    std::lock_guard<std::mutex> lk(m_);
    if (error == 0) {
      data_.append(data, length);
      if (echo_) (void)Send(data, static_cast<int>(length), 0);  // a lost echo shows at the peer
    }
    lastError_ = error;
    cv_.notify_all();
  }
  void OnReceiveFrom(int error, char* data, unsigned length, sockaddr*, unsigned*) override {
    std::lock_guard<std::mutex> lk(m_);
    if (error == 0) data_.append(data, length);
    cv_.notify_all();
  }
  void OnClose(int) override {
    std::lock_guard<std::mutex> lk(closeM_);  // not m_: a close is reported under the socket's lock
    closes_++;
    closeCv_.notify_all();
  }
  bool WaitForCloses(int n) {
    std::unique_lock<std::mutex> lk(closeM_);
    return closeCv_.wait_for(lk, 10s, [&] { return closes_.load() >= n; });
  }
  bool WaitFor(size_t bytes) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, 5s, [&] { return data_.size() >= bytes; });
  }
  std::string Data() {
    std::lock_guard<std::mutex> lk(m_);
    return data_;
  }
  std::atomic<int> closes_{0};
  std::atomic<int> policy_{-1};       // the scheduling policy of the thread that received
  std::atomic<bool> prefers_{false};  // that thread is one of the process's carriers

 private:
  bool echo_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string data_;
  int lastError_ = 0;
  std::mutex closeM_;
  std::condition_variable closeCv_;
};

// Accepts every pending connection into an echoing socket that starts receiving.
class EchoOwner : public ITcpSocketOwner {
 public:
  void ProcessPendingAccept(CTcpSocket* listener) override {
    auto* s = new RecordingSocket(nullptr, true);
    sockaddr_storage ss;
    unsigned len = sizeof(ss);
    if (listener->Accept(s, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      s->OnAccepted(0);
      std::string peer;
      unsigned port = 0;
      s->GetPeerName(peer, port, ss);
      {
        std::lock_guard<std::mutex> lk(m);
        peers.push_back(peer);
        accepted.push_back(s);
      }
      s->Receive();
    } else {
      s->SocketRelease();
    }
  }
  void LogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  ~EchoOwner() override {
    for (auto* s : accepted) {
      s->CloseSocket();
      s->SocketRelease();
    }
  }
  std::mutex m;
  std::vector<std::string> peers;
  std::vector<CTcpSocket*> accepted;
};

unsigned short BoundPort(CTcpSocket& s) {
  sockaddr_storage ss{};
  unsigned len = sizeof(ss);
  EXPECT_EQ(s.GetSockName(reinterpret_cast<sockaddr*>(&ss), &len), 1);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

TEST(SocketErrors, MapTheSocketRangeOfErrno) {
  struct Case {
    int err;
    int code;
  } cases[] = {
      {EINPROGRESS, 10035},  {EAGAIN, 10000},   {ECONNREFUSED, 10061}, {ETIMEDOUT, 10060},
      {ECONNRESET, 10054},   {ENOTCONN, 10057}, {ELOOP, 10000},        {ENAMETOOLONG, 10000},
      {EHOSTUNREACH, 10065}, {ENOENT, 10000},   {EALREADY, 10037},     {EADDRINUSE, 10048},
  };
  for (const Case& c : cases) EXPECT_EQ(OsUserSocketErrorOf(c.err), c.code) << c.err;
}

TEST(TcpSocket, ReceiveNeedsAConnection) {
  CTcpSocket s(nullptr, nullptr);
  EXPECT_EQ(s.Receive(), OS_WSAENOTCONN);
}

TEST(TcpSocket, EchoesThroughAListenerAndReportsTheIpv4Peer) {
  EchoOwner owner;
  auto* listener = new CTcpSocket(&owner, nullptr);
  ASSERT_EQ(listener->Create(0, "127.0.0.1", MV_SOCK_STREAM, true), 0);
  EXPECT_EQ(listener->Create(0, nullptr, MV_SOCK_STREAM, true), 0);  // already open: no change
  unsigned short port = BoundPort(*listener);
  ASSERT_EQ(listener->Listen(), 0);
  EXPECT_TRUE(listener->IsListening());

  auto* client = new RecordingSocket;
  client->SetIpV4Mode(true);
  ASSERT_EQ(client->Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
  EXPECT_TRUE(client->IsConnected());
  const std::string msg(100000, 'x');
  size_t sent = 0;
  while (sent < msg.size()) {
    int n = client->Send(msg.data() + sent, static_cast<int>(msg.size() - sent), 0);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  ASSERT_TRUE(client->WaitFor(msg.size()));
  EXPECT_EQ(client->Data(), msg);
  {
    std::lock_guard<std::mutex> lk(owner.m);
    ASSERT_EQ(owner.peers.size(), 1u);
    EXPECT_EQ(owner.peers[0], "127.0.0.1");
  }
  std::string host;
  EXPECT_TRUE(client->GetHostName(host));
  EXPECT_EQ(host, "127.0.0.1");

  EXPECT_EQ(client->CloseSocket(), 0);
  EXPECT_EQ(client->closes_.load(), 1);
  client->SocketRelease();
  listener->CloseSocket();
  EXPECT_FALSE(listener->IsListening());
  listener->SocketRelease();
}

// The threads of this process (their ids as in /proc/self/task).
std::set<std::string> Threads() {
  std::set<std::string> ids;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  closedir(d);
  return ids;
}

// The system call a thread of this process sleeps in, as /proc shows it ("nr arg1 ... arg6 sp
// pc"), or "running".
std::string SyscallOf(const std::string& id) {
  std::ifstream f("/proc/self/task/" + id + "/syscall");
  std::string line;
  std::getline(f, line);
  return line;
}

// Whether a /proc syscall line is a wait that only input or a close ends: a read, receive or
// accept, or a poll or futex wait without a time-out.
bool WaitsWithoutTimeout(const std::string& line) {
  std::istringstream in(line);
  long nr = -1;
  if (!(in >> nr)) return false;
  unsigned long a[6] = {};
  for (unsigned long& x : a) in >> std::hex >> x;
  switch (nr) {
    case SYS_read:
    case SYS_recvfrom:
    case SYS_recvmsg:
    case SYS_accept:
    case SYS_accept4: return true;
#ifdef SYS_poll
    case SYS_poll: return static_cast<int>(a[2]) < 0;
#endif
    case SYS_ppoll: return a[2] == 0;
    case SYS_futex: return a[3] == 0;
    default: return false;
  }
}

// Waits (up to 10 s) until every thread of this process that is not in `old` sleeps in a wait
// without a time-out; the threads' syscall lines when they do not.
std::string NewThreadsThatWouldWake(const std::set<std::string>& old) {
  std::string waking;
  auto end = std::chrono::steady_clock::now() + 10s;
  do {
    waking.clear();
    for (const std::string& id : Threads())
      if (!old.count(id) && !WaitsWithoutTimeout(SyscallOf(id)))
        waking += id + ": " + SyscallOf(id) + "\n";
    if (waking.empty()) break;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  return waking;
}

// Runs f on another thread; false when it has not returned within 10 s.
template <typename F>
bool ReturnsWithin(F f) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(10s) == std::future_status::ready;
}

TEST(TcpSocket, IdleSocketThreadsSleepUntilClosed) {
  // A listener with one accepted connection, its client, and a receiving datagram socket.
  std::set<std::string> earlier = Threads();
  EchoOwner owner;
  auto* listener = new CTcpSocket(&owner, nullptr);
  ASSERT_EQ(listener->Create(0, "127.0.0.1", MV_SOCK_STREAM, true), 0);
  unsigned short port = BoundPort(*listener);
  ASSERT_EQ(listener->Listen(), 0);
  auto* client = new RecordingSocket;
  client->SetIpV4Mode(true);
  ASSERT_EQ(client->Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  ASSERT_EQ(client->Connect("127.0.0.1", port), 0);
  ASSERT_EQ(client->Send("x", 1, 0), 1);
  ASSERT_TRUE(client->WaitFor(1));
  auto* datagram = new RecordingSocket;
  ASSERT_EQ(datagram->Create(0, "::1", MV_SOCK_DGRAM, false), 0);
  *datagram = datagram->Detach();
  ASSERT_EQ(datagram->Receive(), 0);

  // Four socket threads wait for input: while nothing comes, none of them wakes. Each sleeps in
  // a wait that has no time-out, so only input or a close can end it.
  EXPECT_EQ(NewThreadsThatWouldWake(earlier), "") << "idle socket threads wait with a time-out";

  // Closing wakes each kind of wait at once: datagram, listener, connected stream.
  EXPECT_TRUE(ReturnsWithin([&] { datagram->CloseSocket(); }));
  EXPECT_TRUE(ReturnsWithin([&] { listener->CloseSocket(); }));
  EXPECT_FALSE(listener->IsListening());
  EXPECT_TRUE(ReturnsWithin([&] { client->CloseSocket(); }));
  EXPECT_EQ(client->closes_.load(), 1);
  for (CTcpSocket* s :
       {static_cast<CTcpSocket*>(datagram), listener, static_cast<CTcpSocket*>(client)})
    s->SocketRelease();
}

TEST(TcpSocket, CloseFromAnotherThreadEndsTheBlockedReceiverOnce) {
  std::set<std::string> earlier = Threads();
  EchoOwner owner;
  CTcpSocket listener(&owner, nullptr);
  ASSERT_EQ(listener.Create(0, "::1", MV_SOCK_STREAM, true), 0);
  unsigned short port = BoundPort(listener);
  ASSERT_EQ(listener.Listen(), 0);
  auto* client = new RecordingSocket;
  ASSERT_EQ(client->Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  ASSERT_EQ(client->Connect("::1", port), 0);
  ASSERT_EQ(NewThreadsThatWouldWake(earlier), "");  // the socket thread waits in its receive
  auto t0 = std::chrono::steady_clock::now();
  client->CloseSocket();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(client->closes_.load(), 1);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(client->GetDescriptor(), -1);
  // A closed socket can be created and connected again.
  ASSERT_EQ(client->Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  ASSERT_EQ(client->Connect("::1", port), 0);
  client->CloseSocket();
  EXPECT_EQ(client->closes_.load(), 2);
  client->SocketRelease();
  listener.CloseSocket();
}

// One end of a new connected pair attached to `s`, which starts its socket thread; the other
// end in `peer`.
bool AttachNewConnection(RecordingSocket& s, int& peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  s = fds[0];
  peer = fds[1];
  return s.Receive() == 0;
}

// A close that waits for the socket thread while a second close of the same socket is followed
// at once by a new connection and its thread (a route that takes over an accepted connection
// while a restart's stop closes it does this). The first close returns once the thread it waited
// for has ended, whatever the new one does: the handle it waits on stays valid until it has
// returned. The first closer runs at the lowest priority beside a busy thread on its processor,
// so that it wakes late, after the new thread has started.
TEST(TcpSocket, ACloseWaitingForItsThreadReturnsWhileANewConnectionStartsAnother) {
  int cpu = FirstAllowedCpu();
  ASSERT_GE(cpu, 0);
  auto pin = [cpu] { PinThisThreadTo(cpu); };
  auto* s = new RecordingSocket;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int peer = -1;
    ASSERT_TRUE(AttachNewConnection(*s, peer));
    std::atomic<bool> firstClosed{false};
    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::thread busy([&] {
      pin();
      while (!firstClosed.load() && std::chrono::steady_clock::now() < deadline) {
      }
    });
    std::thread first([&] {
      pin();
      sched_param none{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
      s->CloseSocket();
      firstClosed = true;
    });
    // The first close holds the socket (its close is reported under the socket's lock, which it
    // keeps until it waits for the thread); the second waits for the same thread, then a new
    // connection starts a thread of its own.
    ASSERT_TRUE(s->WaitForCloses(2 * round + 1));
    s->CloseSocket();
    close(peer);
    ASSERT_TRUE(AttachNewConnection(*s, peer));
    bool returned = false;
    while (!(returned = firstClosed.load()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (!returned) {
      // The first close waits on the new thread (or on a handle gone with the old one): the
      // threads are left as they are.
      busy.detach();
      first.detach();
      FAIL() << "the first close did not return while the new connection's thread ran";
    }
    first.join();
    busy.join();
    close(peer);
    s->CloseSocket();
  }
  s->SocketRelease();
}

TEST(TcpSocket, PeerCloseEndsTheReceiver) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto* s = new RecordingSocket;
  *s = fds[0];
  ASSERT_TRUE(s->IsConnected());
  ASSERT_EQ(s->Receive(), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  ASSERT_TRUE(s->WaitFor(3));
  close(fds[1]);
  // The receiver, seeing the peer's close, closes the socket itself.
  ASSERT_TRUE(s->WaitForCloses(1));
  EXPECT_FALSE(s->IsConnected());
  s->CloseSocket();
  EXPECT_EQ(s->closes_.load(), 1);
  s->SocketRelease();
}

// An echoing socket on one end of a Unix socket pair, receiving on a thread of its own; the test
// reads and writes the other end (`peer`, whose reads give up after 10 s).
struct EchoPair {
  int peer = -1;
  RecordingSocket* socket = nullptr;
  std::set<std::string> earlier;  // the threads before the socket's
  std::string thread;             // the socket thread's id under /proc/self/task
};

void StartEchoPair(EchoPair* e) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  e->peer = fds[1];
  timeval limit{10, 0};
  ASSERT_EQ(setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)), 0);
  e->earlier = Threads();
  e->socket = new RecordingSocket(nullptr, true);
  *e->socket = fds[0];
  ASSERT_EQ(e->socket->Receive(), 0);
  for (const std::string& id : Threads())
    if (!e->earlier.count(id)) e->thread = id;
  ASSERT_FALSE(e->thread.empty());
}

TEST(TcpSocket, AfterLargeSendsTheReceiverWatchesBrieflyThenSleeps) {
  // An echoing socket on one end of a pair: every echo of a large piece is a large send, so the
  // next receive watches the socket before it sleeps.
  EchoPair e;
  ASSERT_NO_FATAL_FAILURE(StartEchoPair(&e));
  const int peer = e.peer;
  RecordingSocket* s = e.socket;
  const std::set<std::string>& earlier = e.earlier;

  // Chunks echoed one at a time, as a reader of a file asks for them: each comes back whole.
  const size_t kChunk = 64 * 1024;
  std::vector<char> chunk(kChunk), back(kChunk);
  for (int i = 0; i < 20; ++i) {
    for (size_t k = 0; k < kChunk; ++k) chunk[k] = static_cast<char>((k * 7 + i) & 0xFF);
    ASSERT_EQ(write(peer, chunk.data(), kChunk), static_cast<ssize_t>(kChunk)) << i;
    ASSERT_EQ(recv(peer, back.data(), kChunk, MSG_WAITALL), static_cast<ssize_t>(kChunk)) << i;
    ASSERT_EQ(back, chunk) << "chunk " << i;
  }

  // When no more chunks come, the watch ends: the thread sleeps in its receive (waited for up to
  // 10 s on a loaded machine).
  bool quiet = NewThreadsThatWouldWake(earlier).empty();
  EXPECT_TRUE(quiet) << "the receiver still runs after the watch";

  // A close while the thread watches ends it at once, and only once.
  ASSERT_EQ(write(peer, chunk.data(), kChunk), static_cast<ssize_t>(kChunk));
  ASSERT_EQ(recv(peer, back.data(), kChunk, MSG_WAITALL), static_cast<ssize_t>(kChunk));
  EXPECT_TRUE(ReturnsWithin([&] { s->CloseSocket(); }));
  EXPECT_EQ(s->closes_.load(), 1);
  EXPECT_FALSE(s->IsConnected());
  close(peer);
  s->SocketRelease();
}

TEST(TcpSocket, ALargeSendToALocalPeerBlocksUnderTheThreadsOwnPolicy) {
  // An echoing socket whose peer does not read yet: the echo of a large piece blocks in its send
  // under the socket thread's own policy (a thread that waits in a send holds the socket's send
  // state, so it never runs at a lowered priority). Once the peer reads, every byte comes back
  // in order.
  EchoPair e;
  ASSERT_NO_FATAL_FAILURE(StartEchoPair(&e));
  const int peer = e.peer;
  RecordingSocket* s = e.socket;
  const std::string& thread = e.thread;
  const std::set<std::string>& earlier = e.earlier;
  const pid_t tid = static_cast<pid_t>(std::stol(thread));

  const size_t kTotal = 8u << 20;
  std::vector<char> out(kTotal), back(kTotal);
  for (size_t k = 0; k < kTotal; ++k) out[k] = static_cast<char>((k * 13 + k / 4099) & 0xFF);
  std::thread writer([&] {
    for (size_t at = 0; at < kTotal;) {
      ssize_t n = write(peer, out.data() + at, kTotal - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
  });
  // The echo blocks in its send once the peer's receive buffer is full.
  long nr = -1;
  int during = -1;
  auto end = std::chrono::steady_clock::now() + 10s;
  do {
    std::istringstream(SyscallOf(thread)) >> nr;
    during = sched_getscheduler(tid);
    if (nr == SYS_sendmsg) break;
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_EQ(nr, SYS_sendmsg) << "the echo never blocked in its send";
  // Whichever of the two policies the process's trials chose for its carriers.
  EXPECT_TRUE(during == SCHED_BATCH || during == SCHED_OTHER) << during;

  size_t got = 0;
  while (got < kTotal) {
    ssize_t n = recv(peer, back.data() + got, kTotal - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  writer.join();
  ASSERT_EQ(got, kTotal);
  EXPECT_TRUE(back == out) << "the echo came back changed";
  EXPECT_TRUE(NewThreadsThatWouldWake(earlier).empty()) << "the socket thread does not sleep";
  const int after = sched_getscheduler(tid);
  EXPECT_TRUE(after == SCHED_BATCH || after == SCHED_OTHER) << after;
  s->CloseSocket();
  close(peer);
  s->SocketRelease();
}

TEST(TcpSocket, ConnectFailuresAndAbort) {
  // Refused: a port with no listener.
  CTcpSocket probe(nullptr, nullptr);
  ASSERT_EQ(probe.Create(0, "127.0.0.1", MV_SOCK_STREAM, false), 0);
  unsigned short freePort = BoundPort(probe);
  probe.CloseSocket();
  CTcpSocket refused(nullptr, nullptr);
  ASSERT_EQ(refused.Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  EXPECT_EQ(refused.Connect("127.0.0.1", freePort), 10061);

  // A listener whose accept queue is full leaves further connects pending until aborted: with a
  // backlog of 0, one established connection fills the queue, and later SYNs are dropped.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(listen(lfd, 0), 0);
  socklen_t slen = sizeof(sin);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sin), &slen);
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  connect(filler, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  pollfd queued{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&queued, 1, 10000), 1) << "the filler connection did not reach the accept queue";
  CTcpSocket pending(nullptr, nullptr);
  pending.SetIpV4Mode(true);
  ASSERT_EQ(pending.Create(0, nullptr, MV_SOCK_STREAM, false), 0);
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> rc;
  auto t0 = std::chrono::steady_clock::now();
  std::thread t([&] {
    int r = pending.Connect(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    std::lock_guard<std::mutex> lk(m);
    rc = r;
    cv.notify_all();
  });
  auto synSent = [&] {
    tcp_info info{};
    socklen_t len = sizeof info;
    return getsockopt(pending.GetDescriptor(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
           info.tcpi_state == TCP_SYN_SENT;
  };
  // An abort ends a connect that waits for its answer; one that comes before the wait began
  // (the connecting thread not yet there, or held up on a loaded machine) is made again.
  std::unique_lock<std::mutex> lk(m);
  while (!rc && std::chrono::steady_clock::now() - t0 < 10s) {
    EXPECT_EQ(pending.AbortConnect(), 0);
    cv.wait_for(lk, 100ms, [&] { return rc.has_value(); });
  }
  auto took = std::chrono::steady_clock::now() - t0;
  lk.unlock();
  t.join();
  EXPECT_EQ(rc.value_or(-1), OS_WSAECONNABORTED);
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(synSent()) << "the connect was not left waiting for its answer";
  close(filler);
  close(lfd);
}

TEST(TcpSocket, UnixDomainListenerAndClient) {
  char dir[] = "/tmp/mvsockXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/t.sock";
  EchoOwner owner;
  CTcpSocket listener(&owner, nullptr);
  ASSERT_EQ(listener.CreateUnixSocket(path.c_str(), 0), 0);
  EXPECT_TRUE(listener.IsUnixSocket());
  ASSERT_EQ(listener.Listen(), 0);
  auto* client = new RecordingSocket;
  ASSERT_EQ(client->CreateUnixSocket(nullptr, 0), 0);
  ASSERT_EQ(client->ConnectUnixSocket(path.c_str()), 0);
  ASSERT_EQ(client->Send("hello", 5, 0), 5);
  ASSERT_TRUE(client->WaitFor(5));
  EXPECT_EQ(client->Data(), "hello");
  // Socket threads carry frames: they run under the policy the process's trials choose for its
  // carriers.
  EXPECT_TRUE(client->prefers_.load()) << client->policy_.load();
  std::string host;
  EXPECT_FALSE(client->GetHostName(host));
  client->CloseSocket();
  client->SocketRelease();
  listener.CloseSocket();
  std::string tooLong(200, 'a');
  CTcpSocket bad(nullptr, nullptr);
  EXPECT_NE(bad.CreateUnixSocket(tooLong.c_str(), 0), 0);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(TcpSocket, DatagramsReachTheReceiver) {
  auto* rx = new RecordingSocket;
  ASSERT_EQ(rx->Create(0, "::1", MV_SOCK_DGRAM, false), 0);
  unsigned short port = BoundPort(*rx);
  // A datagram socket receives once it is marked connected to its peer.
  sockaddr_in6 peer{};
  ASSERT_TRUE(GetIpv6Address("::1", port, peer));
  *rx = rx->Detach();
  ASSERT_EQ(rx->Receive(), 0);
  int tx = socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(tx, "", 0, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
  ASSERT_EQ(sendto(tx, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 4);
  ASSERT_TRUE(rx->WaitFor(4));
  EXPECT_EQ(rx->Data(), "ping");
  close(tx);
  auto t0 = std::chrono::steady_clock::now();
  rx->CloseSocket();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  rx->SocketRelease();
}

TEST(TcpSocket, AbortedSendRefusesUntilClosed) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  CTcpSocket s(nullptr, nullptr);
  s = fds[0];
  EXPECT_EQ(s.Send("a", 1, 0), 1);
  s.AbortPendingSend();
  errno = 0;
  EXPECT_EQ(s.Send("a", 1, 0), -1);
  EXPECT_EQ(errno, ESHUTDOWN);
  s.CloseSocket();
  EXPECT_EQ(s.Send("a", 1, 0), -1);
  EXPECT_EQ(errno, ENOTSOCK);
  close(fds[1]);
}

TEST(TcpSocket, DontLingerNeedsANonZeroValue) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint8_t zero = 0, one = 1;
  errno = 0;
  EXPECT_EQ(os_setsockopt(fd, MV_SOCKET_LEVEL, MV_SO_DONTLINGER, &zero, 1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(os_setsockopt(fd, MV_SOCKET_LEVEL, MV_SO_DONTLINGER, &one, 1), 0);
  linger l{1, 1};
  socklen_t len = sizeof(l);
  getsockopt(fd, SOL_SOCKET, SO_LINGER, &l, &len);
  EXPECT_EQ(l.l_onoff, 0);
  close(fd);
}

TEST(TcpSocket, AddressHelpers) {
  sockaddr_in6 a;
  ASSERT_TRUE(GetIpv6Address("10.1.2.3", 48898, a));
  EXPECT_TRUE(IsIPv4Address(&a.sin6_addr));
  EXPECT_EQ(ntohs(a.sin6_port), 48898);
  ASSERT_TRUE(GetIpv6Address("fe80::1", 1, a));
  EXPECT_FALSE(IsIPv4Address(&a.sin6_addr));
  EXPECT_FALSE(GetIpv6Address("not an address", 1, a));
  sockaddr_in b;
  EXPECT_TRUE(GetIpv4Address("192.168.0.1", 5, b));
  EXPECT_FALSE(GetIpv4Address("::1", 5, b));
}
}  // namespace
