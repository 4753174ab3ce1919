// The user behind a connection from this machine: root's own connections and those of a child
// that runs as nobody, over loopback TCP (IPv4, and IPv4 on a dual-stack listener) and over a
// Unix socket; a socket with no peer has no user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/OsUserPeerCred.h"
#include "tests/AsNobody.h"

namespace {

struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// A listener on 127.0.0.1 (or on :: for both stacks), port chosen by the kernel.
bool ListenTcp(Listener& l, bool dualStack) {
  l.fd = socket(dualStack ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l.fd < 0) return false;
  if (dualStack) {
    int off = 0;
    setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
  }
  sockaddr_storage bound{};
  socklen_t n = sizeof(bound);
  if (listen(l.fd, 4) != 0 || getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &n) != 0)
    return false;
  // Clients always dial 127.0.0.1 over IPv4.
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = dualStack ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                          : reinterpret_cast<sockaddr_in&>(bound).sin_port;
  memcpy(&l.address, &to, sizeof(to));
  l.length = sizeof(to);
  return true;
}

bool ListenUnix(Listener& l, const std::string& path) {
  l.fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  memcpy(&l.address, &a, sizeof(a));
  l.length = sizeof(a);
  return l.fd >= 0 && bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
         chmod(path.c_str(), 0777) == 0 && listen(l.fd, 4) == 0;
}

// Connects to the listener and waits until the other side closes: 0, or 1 when the connect
// failed.
int ConnectAndWait(const Listener& l) {
  int fd = socket(l.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&l.address), l.length) != 0) return 1;
  char c;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 10000) == 1) (void)!recv(fd, &c, 1, 0);
  close(fd);
  return 0;
}

int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

}  // namespace

TEST(PeerUid, RootAndNobodyOverLoopbackTcpAndUnixSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  Listener v4, dual, local;
  ASSERT_TRUE(ListenTcp(v4, false));
  ASSERT_TRUE(ListenTcp(dual, true));
  ASSERT_TRUE(ListenUnix(local, dir / "peer.sock"));
  for (const Listener* l : {&v4, &dual, &local}) {
    SCOPED_TRACE(l == &v4 ? "IPv4" : l == &dual ? "dual stack" : "Unix");
    // Root's own connection.
    int mine = socket(l->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(mine, reinterpret_cast<const sockaddr*>(&l->address), l->length), 0);
    int served = AcceptWithin(l->fd, 5000);
    ASSERT_GE(served, 0);
    uid_t uid = 12345;
    EXPECT_TRUE(OsUserSocketPeerUid(served, uid));
    EXPECT_EQ(uid, 0u);
    close(served);
    close(mine);
    // A child as nobody: its connection is known as nobody's.
    int result = -2;
    std::thread child([&] { result = RunAsNobody([l] { return ConnectAndWait(*l); }); });
    served = AcceptWithin(l->fd, 10000);
    uid = 0;
    bool known = served >= 0 && OsUserSocketPeerUid(served, uid);
    if (served >= 0) close(served);
    child.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(known);
    EXPECT_EQ(uid, kNobody);
  }
  // A socket without a peer has no user.
  int unconnected = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uid_t uid = 0;
  EXPECT_FALSE(OsUserSocketPeerUid(unconnected, uid));
  close(unconnected);
  EXPECT_FALSE(OsUserSocketPeerUid(-1, uid));
}
