// The user behind a local connection. Unix sockets: SO_PEERCRED. TCP: the peer's socket is the
// one whose source is this connection's peer address and whose destination is this
// connection's own address; the kernel's socket diagnostics (NETLINK_SOCK_DIAG, an exact
// lookup by that address pair) give its owner. An IPv4-mapped pair is looked up as IPv4.
#include "platform/OsUserPeerCred.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Reduces an IPv4-mapped IPv6 address to IPv4, in place.
void Unmap(sockaddr_storage& ss) {
  if (ss.ss_family != AF_INET6) return;
  const sockaddr_in6 s6 = reinterpret_cast<const sockaddr_in6&>(ss);
  if (!IN6_IS_ADDR_V4MAPPED(&s6.sin6_addr)) return;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = s6.sin6_port;
  memcpy(&v4.sin_addr, &s6.sin6_addr.s6_addr[12], 4);
  memset(&ss, 0, sizeof(ss));
  memcpy(&ss, &v4, sizeof(v4));
}

// Port (network order) and address bytes of an IPv4 or IPv6 socket address.
void Endpoint(const sockaddr_storage& ss, __be16& port, __be32 out[4]) {
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    port = a.sin_port;
    memcpy(out, &a.sin_addr, 4);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    port = a.sin6_port;
    memcpy(out, &a.sin6_addr, 16);
  }
}

bool TcpPeerUid(int fd, uid_t& uid) {
  sockaddr_storage own{}, peer{};
  socklen_t n = sizeof(own);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n) != 0) return false;
  n = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
  Unmap(own);
  Unmap(peer);
  if (own.ss_family != peer.ss_family || (own.ss_family != AF_INET && own.ss_family != AF_INET6))
    return false;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<__u8>(own.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // The peer's socket: its source is our peer, its destination is us.
  Endpoint(peer, query.request.id.idiag_sport, query.request.id.idiag_src);
  Endpoint(own, query.request.id.idiag_dport, query.request.id.idiag_dst);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int link = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (link < 0) return false;
  bool found = false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(link, &query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) == static_cast<ssize_t>(sizeof(query))) {
    // The kernel answers an exact lookup at once; the wait only bounds a kernel that does not.
    alignas(nlmsghdr) char answer[8192];
    pollfd ready{link, POLLIN, 0};
    ssize_t got = -1;
    if (poll(&ready, 1, 1000) == 1) got = recv(link, answer, sizeof(answer), 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
    if (got > 0 && NLMSG_OK(h, static_cast<unsigned>(got)) &&
        h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      uid = m->idiag_uid;
      found = true;
    }
  }
  close(link);
  return found;
}

}  // namespace

bool OsUserSocketPeerUid(int fd, uid_t& uid) {
  sockaddr_storage own{};
  socklen_t n = sizeof(own);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&own), &n) != 0) return false;
  if (own.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred))
      return false;
    uid = cred.uid;
    return true;
  }
  return TcpPeerUid(fd, uid);
}
