// Sockets of the kernel image through the PalSocketAccess slots, against loopback peers: handles,
// TCP and UDP traffic with the image's address records, refused and aborted connects, closing a
// socket another thread is blocked on, and the Winsock-style error codes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "PalTestSupport.h"
#include "paldrvum/PalSocketMap.h"
#include "tests/TestSignal.h"

using namespace std::chrono;

namespace {

// Casts slot k of access table 1 to the signature F. The caller alone fixes that signature, so
// each one below must match its slot in argument order, widths and calling convention.
template <typename F>
F S(int k) {
  return SlotOf<F>(1, k);
}

// These pointers are filled during static initialisation, before a test runs. The first argument
// of each slot is the instance pointer, for which the tests pass nullptr.
auto sAccept = S<int32_t(MV_MSABI*)(void*, int32_t, void*, uint32_t*)>(0);
auto sBind = S<int32_t(MV_MSABI*)(void*, int32_t, const void*, int32_t)>(1);
auto sClose = S<int32_t(MV_MSABI*)(void*, int32_t)>(2);
auto sConnect = S<int32_t(MV_MSABI*)(void*, int32_t, const void*, int32_t)>(3);
auto sAbort = S<int32_t(MV_MSABI*)(void*, int32_t)>(4);
auto sLastError = S<int32_t(MV_MSABI*)(void*)>(5);
auto sListen = S<int32_t(MV_MSABI*)(void*, int32_t, int32_t)>(13);
// The transfer slots take a 32-bit length but return a 64-bit count, with -1 for failure.
auto sRecv = S<int64_t(MV_MSABI*)(void*, int32_t, void*, int32_t, int32_t)>(14);
auto sRecvFrom =
    S<int64_t(MV_MSABI*)(void*, int32_t, void*, int32_t, int32_t, void*, uint32_t*)>(15);
auto sSend = S<int64_t(MV_MSABI*)(void*, int32_t, const void*, int32_t, int32_t)>(17);
auto sSendTo =
    S<int64_t(MV_MSABI*)(void*, int32_t, const void*, int32_t, int32_t, const void*, int32_t)>(18);
auto sShutdown = S<int32_t(MV_MSABI*)(void*, int32_t, int32_t)>(19);
auto sSocket = S<int32_t(MV_MSABI*)(void*, int32_t, int32_t, int32_t)>(20);
auto sSetOpt = S<int32_t(MV_MSABI*)(void*, int32_t, int32_t, int32_t, const void*, int32_t)>(22);

// The constants the image reads.
int32_t Const(int i) { return static_cast<const int32_t*>(PalFindItfDesc(27)->instance)[i]; }

// The image's IPv4 address record {u16 family, port, address, 8 zero bytes}.
struct ImageAddr {
  // Family is in host byte order; port and address are in network order, hence the htons and htonl
  // in Loopback.
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t zero[8];
};
// Tests pass sizeof as the address length and expect 16 back from accept and recvFrom, so padding
// here would break both.
static_assert(sizeof(ImageAddr) == 16);

// Port 0 asks the host for a free port at bind; PortOf then reads which one it chose.
ImageAddr Loopback(uint16_t port) {
  ImageAddr a{};
  a.family = static_cast<uint16_t>(Const(0));
  a.port = htons(port);
  a.addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Asks the host directly, through the descriptor behind the handle. The handle must be in the map,
// and the entry that the find returns is given back with MvSocketRelease once the descriptor is no
// longer needed.
uint16_t PortOf(int32_t handle) {
  _SocketEntry* e = MvSocketMapFind(handle);
  sockaddr_in in{};
  socklen_t n = sizeof in;
  getsockname(e->descriptor, reinterpret_cast<sockaddr*>(&in), &n);
  MvSocketRelease(e);
  return ntohs(in.sin_port);
}

// A listening TCP socket of the image on a free loopback port.
int32_t Listener(uint16_t& port, int backlog = 8) {
  // Const(7) is the stream type; below, Const(5) and Const(13) are SOL_SOCKET and SO_REUSEADDR, as
  // the constants test checks.
  int32_t h = sSocket(nullptr, Const(0), Const(7), 0);
  int on = 1;
  sSetOpt(nullptr, h, Const(5), Const(13), &on, sizeof on);
  ImageAddr a = Loopback(0);
  EXPECT_EQ(sBind(nullptr, h, &a, sizeof a), 0);
  EXPECT_EQ(sListen(nullptr, h, backlog), 0);
  // Must follow the bind: until then the socket has no port to report.
  port = PortOf(h);
  return h;
}

}  // namespace

TEST(Sockets, ConstantsRecordHoldsThisHostsValues) {
  PalItfDesc* d = PalFindItfDesc(27);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 132u);
  // The position is the index that Const takes, so the order matters as much as the values. 33
  // entries of 4 bytes make the 132 bytes checked above.
  const int32_t expected[] = {AF_INET,
                              AF_INET6,
                              0,
                              -1,
                              -1,
                              SOL_SOCKET,
                              SOCK_DGRAM,
                              SOCK_STREAM,
                              SO_BROADCAST,
                              ~SO_LINGER,
                              SO_LINGER,
                              SO_ERROR,
                              SO_KEEPALIVE,
                              SO_REUSEADDR,
                              SO_DONTROUTE,
                              SO_RCVBUF,
                              SO_SNDBUF,
                              IPPROTO_TCP,
                              TCP_NODELAY,
                              IP_ADD_MEMBERSHIP,
                              IP_DROP_MEMBERSHIP,
                              MSG_OOB,
                              MSG_PEEK,
                              MSG_DONTROUTE,
                              0,
                              0,
                              MSG_TRUNC,
                              MSG_WAITALL,
                              0,
                              0,
                              0,
                              0,
                              0};
  for (int i = 0; i < 33; ++i) EXPECT_EQ(Const(i), expected[i]) << i;
}

TEST(Sockets, HandlesCountUpAndAreNotReused) {
  int32_t a = sSocket(nullptr, Const(0), Const(6), 0);
  int32_t b = sSocket(nullptr, Const(0), Const(6), 0);
  ASSERT_GT(a, 0);
  // Holds only while no other thread opens a socket between the two calls.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(sClose(nullptr, a), 0);
  int32_t c = sSocket(nullptr, Const(0), Const(6), 0);
  // Closing a does not free its number: c becomes a + 2. A stale handle therefore fails, as the
  // second close shows, instead of reaching a newer socket.
  EXPECT_EQ(c, b + 1);
  EXPECT_EQ(sClose(nullptr, a), -1);
  EXPECT_EQ(sLastError(nullptr), 10038);
  sClose(nullptr, b);
  sClose(nullptr, c);
  EXPECT_EQ(sSocket(nullptr, 12345, Const(7), 0), -1);
  EXPECT_EQ(sLastError(nullptr), 10047);  // EAFNOSUPPORT
}

TEST(Sockets, TcpTrafficWithTheImagesAddressRecords) {
  uint16_t port;
  int32_t listener = Listener(port);
  // -9 is neither success nor failure, so a result that was never stored shows up. The plain
  // string beside it is written by the client and read only after the join.
  std::atomic<int32_t> clientResult{-9};
  std::string echoed;
  std::thread client([&] {
    int32_t h = sSocket(nullptr, Const(0), Const(7), 0);
    ImageAddr a = Loopback(port);
    clientResult = sConnect(nullptr, h, &a, sizeof a);
    sSend(nullptr, h, "ping", 4, 0);
    char buf[16] = {0};
    int64_t n = sRecv(nullptr, h, buf, sizeof buf, 0);
    if (n > 0) echoed.assign(buf, n);
    sClose(nullptr, h);
  });
  ImageAddr peer;
  // The filler makes the checks below prove that accept wrote the family and address.
  memset(&peer, 0xEE, sizeof peer);
  uint32_t len = sizeof peer;
  int32_t conn = sAccept(nullptr, listener, &peer, &len);
  ASSERT_GT(conn, 0);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(peer.family, AF_INET);
  EXPECT_EQ(peer.addr, htonl(INADDR_LOOPBACK));
  char buf[16];
  EXPECT_EQ(sRecv(nullptr, conn, buf, sizeof buf, 0), 4);
  EXPECT_EQ(sSend(nullptr, conn, buf, 4, 0), 4);
  // After the join the client has closed its socket, which the reads and writes below depend on.
  client.join();
  EXPECT_EQ(clientResult, 0);
  EXPECT_EQ(echoed, "ping");

  // The peer is gone: a read reports a reset, a write fails without killing the process.
  EXPECT_EQ(sRecv(nullptr, conn, buf, sizeof buf, 0), -1);
  // The client closed in good order, which a host recv reports as 0; the slot turns that into -1
  // with the code of ECONNRESET.
  EXPECT_EQ(sLastError(nullptr), 10054);
  EXPECT_EQ(sRecv(nullptr, conn, buf, 0, 0), 0);  // reading nothing is no sign of a close
  int64_t sent = 0;
  // The first send after the peer's close can still succeed, as the peer's reset arrives only in
  // answer to it. The loop goes on until a send fails, at most ten times.
  for (int i = 0; i < 10 && sent >= 0; ++i) sent = sSend(nullptr, conn, "x", 1, 0);
  EXPECT_EQ(sent, -1);
  // After a reset the host may no longer count the socket as connected, so ENOTCONN is accepted as
  // well. errno is read only if the shutdown did not return 0.
  EXPECT_EQ(sShutdown(nullptr, conn, SHUT_RDWR) == 0 || errno == ENOTCONN, true);
  EXPECT_EQ(sClose(nullptr, conn), 0);

  uint32_t small = 1;
  // No connection is queued here, so the bad address arguments must be refused before any wait, or
  // the test would hang.
  EXPECT_EQ(sAccept(nullptr, listener, nullptr, &small), -1);
  EXPECT_EQ(sLastError(nullptr), 10014);
  EXPECT_EQ(sClose(nullptr, listener), 0);
}

TEST(Sockets, UdpDatagramsCarryAddressesBothWays) {
  int32_t rx = sSocket(nullptr, Const(0), Const(6), 0);
  ImageAddr a = Loopback(0);
  ASSERT_EQ(sBind(nullptr, rx, &a, sizeof a), 0);
  uint16_t port = PortOf(rx);
  int32_t tx = sSocket(nullptr, Const(0), Const(6), 0);
  ImageAddr to = Loopback(port);
  EXPECT_EQ(sSendTo(nullptr, tx, "datagram", 8, 0, &to, sizeof to), 8);
  // An empty datagram is a message of its own: the second receive below returns 0 for it, where a
  // closed TCP peer gives -1.
  EXPECT_EQ(sSendTo(nullptr, tx, "", 0, 0, &to, sizeof to), 0);
  char buf[32];
  ImageAddr from{};
  uint32_t len = sizeof from;
  EXPECT_EQ(sRecvFrom(nullptr, rx, buf, sizeof buf, 0, &from, &len), 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(from.family, AF_INET);
  // tx was never bound; its first send gave it a port, which the receiver must see as the
  // sender's.
  EXPECT_EQ(ntohs(from.port), PortOf(tx));
  EXPECT_EQ(sRecvFrom(nullptr, rx, buf, sizeof buf, 0, &from, &len), 0);
  len = 8;  // too small for the sender's address
  EXPECT_EQ(sSendTo(nullptr, tx, "x", 1, 0, &to, sizeof to), 1);
  EXPECT_EQ(sRecvFrom(nullptr, rx, buf, sizeof buf, 0, &from, &len), -1);
  EXPECT_EQ(sLastError(nullptr), 10014);
  EXPECT_EQ(sRecvFrom(nullptr, rx, buf, sizeof buf, 0, nullptr, &len), -1);
  // A destination length of 1 cannot cover the 16-byte record.
  EXPECT_EQ(sSendTo(nullptr, tx, "x", 1, 0, &to, 1), -1);
  EXPECT_EQ(sLastError(nullptr), 10014);
  sClose(nullptr, rx);
  sClose(nullptr, tx);
}

TEST(Sockets, RefusedAndAbortedConnects) {
  // Refused: the socket's own error, ECONNREFUSED, reads 10014 (above 60 in BSD numbering).
  uint16_t port;
  // Opening and closing a listener yields a port on which nothing listens, so the connect is
  // refused at once.
  int32_t l = Listener(port);
  sClose(nullptr, l);
  int32_t h = sSocket(nullptr, Const(0), Const(7), 0);
  ImageAddr a = Loopback(port);
  EXPECT_EQ(sConnect(nullptr, h, &a, sizeof a), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(sLastError(nullptr), 10014);
  sClose(nullptr, h);
  // The handle is already closed, yet the code is 10014 and not the 10038 of an unknown handle:
  // the short address decides.
  EXPECT_EQ(sBind(nullptr, h, &a, 1), -1);
  EXPECT_EQ(sLastError(nullptr), 10014);

  // A listener whose queue is full leaves further connects waiting: abort ends the wait. With a
  // backlog of 0, one established connection fills the queue, and later SYNs are dropped.
  l = Listener(port, 0);
  a = Loopback(port);
  // A plain host socket, non-blocking so that its connect cannot hold up the test.
  int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(filler, reinterpret_cast<sockaddr*>(&in), sizeof in);
  _SocketEntry* listening = MvSocketMapFind(l);
  pollfd queued{listening->descriptor, POLLIN, 0};
  // A listening descriptor turns readable once a connection is queued. Without this wait the
  // connect under test might take the free place and succeed.
  EXPECT_EQ(poll(&queued, 1, 10000), 1) << "the filler connection did not reach the accept queue";
  MvSocketRelease(listening);
  h = sSocket(nullptr, Const(0), Const(7), 0);
  std::atomic<int32_t> result{-9};
  std::atomic<int32_t> code{0};
  MvTestSignal ended;
  auto start = steady_clock::now();
  std::thread t([&] {
    result = sConnect(nullptr, h, &a, sizeof a);
    // Must run on the connecting thread, because errno, from which the code is derived, belongs to
    // each thread.
    code = sLastError(nullptr);
    ended.Raise();
  });
  // Expects no signal within 200 ms: the connect has to be waiting before the abort, or the abort
  // would prove nothing.
  EXPECT_FALSE(ended.WaitFor(1, milliseconds(200))) << "the connect did not wait";
  EXPECT_EQ(sAbort(nullptr, h), 0);
  t.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(code, 10053);
  EXPECT_LT(steady_clock::now() - start, milliseconds(2500));
  // Aborting an unknown handle counts as success, whereas closing one fails.
  EXPECT_EQ(sAbort(nullptr, 999999), 0);
  // The abort leaves the handle in the map, so the descriptor can still be examined. SYN_SENT
  // shows that the connect was waiting for an answer and had neither been accepted nor refused.
  _SocketEntry* pending = MvSocketMapFind(h);
  tcp_info info{};
  socklen_t infoLength = sizeof info;
  EXPECT_EQ(getsockopt(pending->descriptor, IPPROTO_TCP, TCP_INFO, &info, &infoLength), 0);
  EXPECT_EQ(info.tcpi_state, TCP_SYN_SENT) << "the connect was not left waiting for its answer";
  MvSocketRelease(pending);
  sClose(nullptr, h);
  close(filler);
  sClose(nullptr, l);
}

TEST(Sockets, ClosingWakesAThreadBlockedOnTheSocket) {
  uint16_t port;
  int32_t l = Listener(port);
  std::atomic<int32_t> r{-9};
  MvTestSignal ended;
  std::thread t([&] {
    ImageAddr peer;
    uint32_t len = sizeof peer;
    r = sAccept(nullptr, l, &peer, &len);
    ended.Raise();
  });
  EXPECT_FALSE(ended.WaitFor(1, milliseconds(50))) << "the accept did not wait";
  // Only this close can end the accept, since no client ever connects; if it did not wake the
  // thread, the join would hang.
  EXPECT_EQ(sClose(nullptr, l), 0);
  t.join();
  EXPECT_EQ(r, -1);
}

TEST(Sockets, ErrorCodesAndUnsupportedSlots) {
  struct Case {
    int err;
    int32_t code;
  } cases[] = {{0, 0},
               {EINPROGRESS, 10035},
               {EAGAIN, 10035},
               {ENOMEM, 10014},
               {ENOTSOCK, 10038},
               {ECONNABORTED, 10053},
               {ECONNRESET, 10054},
               {ENOBUFS, 10055},
               {ETIMEDOUT, 10060},
               {ENETDOWN, 10050},
               {ECONNREFUSED, 10014},
               {EINVAL, 10014}};
  for (const Case& c : cases) {
    // sLastError translates the calling thread's errno, so setting it directly tests the mapping
    // without provoking each failure. ENOMEM, ECONNREFUSED and EINVAL share 10014.
    errno = c.err;
    EXPECT_EQ(sLastError(nullptr), c.code) << c.err;
  }
  // These slots return the error code itself; slots 8 to 12 below return -1 and leave the code to
  // sLastError.
  for (int k : {6, 16, 21, 23}) EXPECT_EQ(S<int64_t(MV_MSABI*)(void*)>(k)(nullptr), 10014) << k;
  for (int k = 8; k <= 12; ++k) {
    // Cleared because the table's last case left EINVAL, which also reads 10014; from 0, the code
    // must come from the slot.
    errno = 0;
    EXPECT_EQ(S<int32_t(MV_MSABI*)(void*)>(k)(nullptr), -1) << k;
    EXPECT_EQ(sLastError(nullptr), 10014);
  }
  // Returns nothing to compare: the test only shows that the call comes back.
  S<void(MV_MSABI*)(void*)>(7)(nullptr);
  char buf[4];
  // 424242 stands for a handle that was never given out.
  EXPECT_EQ(sRecv(nullptr, 424242, buf, 4, 0), -1);
  EXPECT_EQ(sLastError(nullptr), 10038);
  EXPECT_EQ(sListen(nullptr, 424242, 1), -1);
  EXPECT_EQ(sSetOpt(nullptr, 424242, 0, 0, buf, 4), -1);
  EXPECT_EQ(sShutdown(nullptr, 424242, 0), -1);
  EXPECT_EQ(sSend(nullptr, 424242, buf, 4, 0), -1);
}
