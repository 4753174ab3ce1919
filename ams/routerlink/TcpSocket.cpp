// CTcpSocket: creation, connect with a bounded asynchronous wait, listening and accepting, the
// socket thread with its receive loop, tracked sends and closing.
#include "ams/routerlink/TcpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/MvAssert.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWakeFd.h"

// Runs a socket together with at most one current thread: Create makes the descriptor, Connect or
// Listen starts the thread, and that thread stays in Receiver or Listener until the socket closes.
// The thread holds its own reference, so the object outlives it. m_lock guards the state and is
// held during Send and SendGathered; m_sendLock is held briefly and lets a closer interrupt a
// blocked send without m_lock. A close from another thread wakes the socket thread, leaves the
// descriptor to it and waits for its end.
std::atomic<uint32_t> CTcpSocket::s_partialReceiveMs{MV_PARTIAL_RECEIVE_MS};

namespace {
// Length of one slice of the connect wait, and so roughly the longest time that AbortConnect goes
// unnoticed.
constexpr int kPollMs = 50;
// Without a wake-up descriptor (none could be made) a socket thread waits in rounds of this.
constexpr int kFallbackRoundMs = 100;
constexpr int kConnectRounds = 600;  // 30000 ms

bool IsMapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

std::string NumericText(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IsMapped(a)) {
    snprintf(buf, sizeof(buf), "%d.%d.%d.%d", a.s6_addr[12], a.s6_addr[13], a.s6_addr[14],
             a.s6_addr[15]);
  } else {
    inet_ntop(AF_INET6, &a, buf, sizeof(buf));
  }
  return buf;
}

// False when the path does not fit together with its terminator. A null or empty path leaves
// sun_path zeroed, which Create takes as a request not to bind.
bool FillUnixAddress(const char* path, sockaddr_un& sun) {
  memset(&sun, 0, sizeof(sun));
  sun.sun_family = AF_UNIX;
  size_t n = path ? strlen(path) : 0;
  if (n > MV_UNIX_PATH_MAX || n >= sizeof(sun.sun_path)) return false;
  if (n) memcpy(sun.sun_path, path, n);
  return true;
}

// Keeps an entry count for the duration of a scope.
struct Counter {
  std::atomic<int32_t>& c;
  int32_t before;
  // The count before the increment tells the entrant whether it is alone: 0 means that nobody else
  // is inside.
  explicit Counter(std::atomic<int32_t>& v) : c(v), before(v.fetch_add(1)) {}
  ~Counter() { c.fetch_sub(1); }
};
}  // namespace

// ---- address helpers ----

void IpV4ToIpV6Addr(const in_addr& v4, in6_addr& v6) {
  memset(&v6, 0, sizeof(v6));
  // Bytes 10 and 11 set to 0xFF mark an IPv4-mapped address. The four address bytes are already in
  // network order and are copied unchanged.
  v6.s6_addr[10] = 0xFF;
  v6.s6_addr[11] = 0xFF;
  memcpy(&v6.s6_addr[12], &v4, 4);
}

void IpV4ToIpV6Addr(const sockaddr_in& v4, sockaddr_in6& v6) {
  memset(&v6, 0, sizeof(v6));
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  IpV4ToIpV6Addr(v4.sin_addr, v6.sin6_addr);
}

bool IsIPv4Address(const in6_addr* a) { return a && IsMapped(*a); }

// Missing or empty text means the any address. IPv6 notation is tried first, then dotted IPv4,
// which is stored in mapped form. Host names are not resolved here and give false.
bool GetIpv6Address(const char* text, unsigned short port, sockaddr_in6& out) {
  memset(&out, 0, sizeof(out));
  out.sin6_family = AF_INET6;
  out.sin6_port = htons(port);
  out.sin6_addr = in6addr_any;
  if (!text || !*text) return true;
  in_addr v4;
  if (inet_pton(AF_INET6, text, &out.sin6_addr) == 1) return true;
  if (inet_pton(AF_INET, text, &v4) == 1) {
    IpV4ToIpV6Addr(v4, out.sin6_addr);
    return true;
  }
  return false;
}

bool GetIpv4Address(const char* text, unsigned short port, sockaddr_in& out) {
  memset(&out, 0, sizeof(out));
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!text || !*text) return true;
  return inet_pton(AF_INET, text, &out.sin_addr) == 1;
}

// Resolves a name and blocks while doing so. For a family other than AF_INET, out must have room
// for a sockaddr_in6, because IPv4 results are widened to it. The port is filled in afterwards,
// since the lookup is made without a service.
bool GetIpAddressInfo(int family, const char* host, unsigned short port, sockaddr* out) {
  if (!host || !out) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  if (family == AF_INET) {
    for (addrinfo* ai = list; ai; ai = ai->ai_next)
      if (ai->ai_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, ai->ai_addr, sizeof(sin));
        sin.sin_port = htons(port);
        memcpy(out, &sin, sizeof(sin));
        found = true;
        break;
      }
  } else {
    // Every result converted to IPv6; the last one in the list is used.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
      sockaddr_in6 sin6{};
      if (ai->ai_family == AF_INET6) {
        memcpy(&sin6, ai->ai_addr, sizeof(sin6));
      } else if (ai->ai_family == AF_INET) {
        sockaddr_in sin;
        memcpy(&sin, ai->ai_addr, sizeof(sin));
        IpV4ToIpV6Addr(sin, sin6);
      } else {
        continue;
      }
      sin6.sin6_port = htons(port);
      memcpy(out, &sin6, sizeof(sin6));
      found = true;
    }
  }
  freeaddrinfo(list);
  return found;
}

int os_setsockopt(int fd, int level, int option, const void* value, int length) {
  if (level == MV_SOCKET_LEVEL && option == MV_SO_DONTLINGER) {
    if (!value || length < 1 || *static_cast<const uint8_t*>(value) == 0) {
      errno = EINVAL;
      return -1;
    }
    // An l_onoff of 0 switches lingering off: close returns at once and the system goes on
    // delivering queued data in the background.
    linger l{0, 0};
    return OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  }
  if (level == MV_SOCKET_LEVEL) level = SOL_SOCKET;
  return OsSys::setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
}

// ---- life cycle ----

CTcpSocket::CTcpSocket(ITcpSocketOwner* owner, const char* hostName) : m_owner(owner) {
  if (hostName) m_hostName = hostName;
  OsUserInitializeCriticalSection(&m_lock);
  OsUserInitializeCriticalSection(&m_sendLock);
  OsUserInitializeCriticalSection(&m_connectLock);
}

CTcpSocket::~CTcpSocket() {
  // When the thread gave up the last reference, this runs on the socket thread itself. CloseSocket
  // then does not wait and leaves m_thread set, which is why the handle is closed below.
  CloseSocket();
  if (m_thread) {
    OsUserCloseHandle(m_thread);
    m_thread = nullptr;
  }
  for (HANDLE ended : m_endedThreads) OsUserCloseHandle(ended);
  OsUserWakeFdClose(m_wakeFd);
  OsUserDeleteCriticalSection(&m_connectLock);
  OsUserDeleteCriticalSection(&m_sendLock);
  OsUserDeleteCriticalSection(&m_lock);
}

void CTcpSocket::SocketAddRef() {
  int32_t before = m_refs.fetch_add(1);
  MV_ASSERT(before > 0);  // a socket already released cannot be taken again
}

void CTcpSocket::SocketRelease() {
  int32_t before = m_refs.fetch_sub(1);
  MV_ASSERT(before > 0);  // one release per reference
  // The object may be gone after this call, so a caller must not touch the socket once it has
  // given up its reference.
  if (before == 1) delete this;
}

// m_threadId has a meaning only while m_thread is set, so the handle is tested first.
bool CTcpSocket::OnSocketThread() {
  return m_thread != nullptr && pthread_equal(m_threadId, pthread_self());
}

bool CTcpSocket::SocketThreadRunning() {
  OsUserEnterCriticalSection(&m_lock);
  // A wait of 0 ms merely asks: a non-zero result means that the thread has not ended yet.
  bool running = m_thread != nullptr && OsUserWaitForThread(m_thread, 0) != 0;
  OsUserLeaveCriticalSection(&m_lock);
  return running;
}

// The port stays in network byte order. IPv4 peers are kept in mapped form, and other families,
// such as local sockets, leave address and port zero.
void CTcpSocket::StorePeer(const sockaddr* a) {
  if (a->sa_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(a);
    m_peerAddr = s6->sin6_addr;
    m_peerPort = s6->sin6_port;
  } else if (a->sa_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(a);
    IpV4ToIpV6Addr(s4->sin_addr, m_peerAddr);
    m_peerPort = s4->sin_port;
  } else {
    memset(&m_peerAddr, 0, sizeof(m_peerAddr));
    m_peerPort = 0;
  }
}

// ---- creation ----

int CTcpSocket::Create(unsigned short port, const char* address, int type, bool reuse) {
  if (m_ipv4) {
    sockaddr_in sin;
    // Text that is not a numeric address does not make the call fail; the socket is then bound to
    // the any address with the same port.
    if (!GetIpv4Address(address, port, sin)) GetIpv4Address(nullptr, port, sin);
    return Create(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), type, reuse);
  }
  sockaddr_in6 sin6;
  if (!GetIpv6Address(address, port, sin6)) GetIpv6Address(nullptr, port, sin6);
  return Create(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6), type, reuse);
}

// Returns 0 when the socket is already open, -1 when another Create is running or the socket
// thread itself calls, else 0 or a socket error. A failure to create or bind leaves the socket
// closed.
int CTcpSocket::Create(const sockaddr* address, unsigned length, int type, bool reuse) {
  m_type = type;
  Counter creating(m_creating);
  if (creating.before != 0) return -1;

  OsUserEnterCriticalSection(&m_lock);
  if (m_open) {
    OsUserLeaveCriticalSection(&m_lock);
    return 0;
  }
  // A thread kept from earlier use has to be finished before the descriptor is replaced.
  // CloseSocket takes m_lock itself and waits for that thread, which also needs the lock to end,
  // so the lock is released around the call.
  if (m_thread) {
    if (OnSocketThread()) {
      OsUserLeaveCriticalSection(&m_lock);
      return -1;
    }
    OsUserLeaveCriticalSection(&m_lock);
    CloseSocket();
    OsUserEnterCriticalSection(&m_lock);
  }
  int family = address->sa_family;
  int protocol = family == AF_UNIX ? 0 : (type == MV_SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
  int fd = OsSys::socket(family, (type == MV_SOCK_STREAM ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                         protocol);
  if (fd < 0) {
    int err = OsUserSocketGetLastError();
    OsUserLeaveCriticalSection(&m_lock);
    return err;
  }
  if (family != AF_UNIX) {
    int one = 1, zero = 0;
    if (reuse) OsSys::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // With V6ONLY off, one IPv6 socket also serves IPv4 peers, which appear with mapped addresses.
    if (family == AF_INET6) OsSys::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  bool bindIt = true;
  if (family == AF_UNIX) {
    const auto* sun = reinterpret_cast<const sockaddr_un*>(address);
    // A local socket without a path is the connecting side and needs no name of its own.
    bindIt = sun->sun_path[0] != 0;
  }
  if (bindIt && OsSys::bind(fd, address, length) != 0) {
    int err = OsUserSocketGetLastError();
    OsSys::close(fd);
    OsUserLeaveCriticalSection(&m_lock);
    return err;
  }
  int result = 0;
  // A failing option is reported, but the socket is still marked open below, so a caller that
  // gives up after such an error has to close it.
  if (family != AF_UNIX && type == MV_SOCK_STREAM) {
    linger l{0, 0};
    int one = 1;
    if (OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) != 0 ||
        OsSys::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one)) != 0 ||
        OsSys::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
      result = OsUserSocketGetLastError();
  }
  // SIGPIPE: every send of this class passes MSG_NOSIGNAL.
  m_fd = fd;
  m_unix = family == AF_UNIX ? 1 : 0;
  m_open = 1;
  OsUserLeaveCriticalSection(&m_lock);
  return result;
}

int CTcpSocket::CreateUnixSocket(const char* path, int) {
  sockaddr_un sun;
  if (!FillUnixAddress(path, sun)) return OsUserSocketErrorOf(ENAMETOOLONG);
  return Create(reinterpret_cast<sockaddr*>(&sun), sizeof(sun), MV_SOCK_STREAM, false);
}

// Takes ownership of a connected descriptor and closes the one held before; Accept hands over a
// new connection this way. No thread is started, so Receive has to be called afterwards to begin
// receiving.
CTcpSocket& CTcpSocket::operator=(int descriptor) {
  OsUserEnterCriticalSection(&m_lock);
  if (m_fd >= 0) OsSys::close(m_fd);
  m_fd = descriptor;
  if (descriptor >= 0) {
    m_open = 1;
    m_connected = 1;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (OsSys::getpeername(descriptor, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      StorePeer(reinterpret_cast<sockaddr*>(&ss));
      m_unix = ss.ss_family == AF_UNIX ? 1 : 0;
    }
  }
  OsUserLeaveCriticalSection(&m_lock);
  return *this;
}

// Ownership of the descriptor passes to the caller. It is neither shut down nor closed here, and a
// later CloseSocket finds nothing open.
int CTcpSocket::Detach() {
  OsUserEnterCriticalSection(&m_lock);
  int fd = m_fd;
  m_fd = -1;
  m_open = 0;
  m_connected = 0;
  OsUserLeaveCriticalSection(&m_lock);
  return fd;
}

// ---- connecting ----

int CTcpSocket::Connect(const char* host, unsigned short port) {
  sockaddr_storage ss{};
  if (m_ipv4) {
    if (!GetIpAddressInfo(AF_INET, host, port, reinterpret_cast<sockaddr*>(&ss)))
      return OsUserSocketErrorOf(EHOSTUNREACH);
    return Connect(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
  }
  if (!GetIpAddressInfo(AF_INET6, host, port, reinterpret_cast<sockaddr*>(&ss)))
    return OsUserSocketErrorOf(EHOSTUNREACH);
  return Connect(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
}

int CTcpSocket::ConnectUnixSocket(const char* path) {
  sockaddr_un sun;
  if (!FillUnixAddress(path, sun)) return OsUserSocketErrorOf(ENAMETOOLONG);
  return Connect(reinterpret_cast<sockaddr*>(&sun), sizeof(sun));
}

// Needs a socket made by Create. The peer is stored before the attempt, so GetHostName can name it
// even after a failure. m_connected is set before the thread starts, because ThreadProc enters
// Receiver only when it finds that flag.
int CTcpSocket::Connect(const sockaddr* address, unsigned length) {
  StorePeer(address);
  int rc = ConnectAsync(address, length);
  if (rc != 0) return rc;
  OsUserEnterCriticalSection(&m_lock);
  m_connected = 1;
  m_accepted = 0;
  OsUserLeaveCriticalSection(&m_lock);
  return StartThread();
}

int CTcpSocket::ConnectAsync(const sockaddr* address, unsigned length) {
  int fd = m_fd;
  if (fd < 0) return OsUserSocketErrorOf(ENOTSOCK);
  int flags = fcntl(fd, F_GETFL);
  // If the descriptor cannot be made non-blocking, a plain blocking connect is used, which
  // AbortConnect cannot interrupt.
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return OsSys::connect(fd, address, length) == 0 ? 0 : OsUserSocketGetLastError();
  }
  int rc = OsSys::connect(fd, address, length);
  // errno is saved before the flags are restored, since fcntl may overwrite it. The connect goes
  // on in the background although the descriptor is back in its former mode.
  int err = errno;
  fcntl(fd, F_SETFL, flags);
  if (rc == 0) return 0;
  if (err != EINPROGRESS) return OsUserSocketErrorOf(err);

  OsUserEnterCriticalSection(&m_connectLock);
  // AbortConnect takes effect only while this flag is set, so an abort without a running connect
  // leaves nothing behind.
  m_connectInProgress = 1;
  OsUserLeaveCriticalSection(&m_connectLock);
  int result = OS_WSAETIMEDOUT;
  for (int round = 0;; ++round) {
    pollfd p{fd, POLLOUT, 0};
    int n = OsSys::poll(&p, 1, kPollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = OsUserSocketGetLastError();
      break;
    }
    if (n > 0) {
      // SO_ERROR holds the reason for the failed connect. When the system names none, the attempt
      // counts as timed out.
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
        int soerr = 0;
        socklen_t len = sizeof(soerr);
        OsSys::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        result = soerr ? OsUserSocketErrorOf(soerr) : OS_WSAETIMEDOUT;
      } else {
        result = (p.revents & POLLOUT) ? 0 : OsUserSocketErrorOf(EIO);
      }
      break;
    }
    OsUserEnterCriticalSection(&m_connectLock);
    bool abort = m_connectAbort != 0;
    OsUserLeaveCriticalSection(&m_connectLock);
    if (abort) {
      result = OS_WSAECONNABORTED;
      break;
    }
    // Round numbers start at 0, so the wait ends after round 599: 600 slices of 50 ms are 30000
    // ms.
    if (round + 1 >= kConnectRounds) {
      result = OS_WSAETIMEDOUT;
      break;
    }
  }
  OsUserEnterCriticalSection(&m_connectLock);
  m_connectInProgress = 0;
  // An abort that arrived after the last test is dropped here; otherwise it would end the next
  // connect.
  m_connectAbort = 0;
  OsUserLeaveCriticalSection(&m_connectLock);
  return result;
}

// Only leaves a request; ConnectAsync sees it after its current slice and then returns
// OS_WSAECONNABORTED to its own caller.
int CTcpSocket::AbortConnect() {
  OsUserEnterCriticalSection(&m_connectLock);
  if (m_connectInProgress) m_connectAbort = 1;
  OsUserLeaveCriticalSection(&m_connectLock);
  return 0;
}

// ---- options and names ----

int CTcpSocket::SetSockOpt(int option, const void* value, int length, int level) {
  if (os_setsockopt(m_fd, level, option, value, length) != 0) {
    if (level == MV_SOCKET_LEVEL && option == MV_SO_DONTLINGER && errno == EINVAL) return 10000;
    return OsUserSocketGetLastError();
  }
  return 0;
}

// Clearing m_connected makes Receiver leave its loop at the next test, whichever direction is shut
// down. The call needs m_lock and so waits behind a blocked Send; AbortPendingSend does not.
int CTcpSocket::Shutdown(int how) {
  OsUserEnterCriticalSection(&m_lock);
  int result = 0;
  if (m_fd >= 0) {
    m_connected = 0;
    if (OsSys::shutdown(m_fd, how) != 0) result = OsUserSocketGetLastError();
  }
  OsUserLeaveCriticalSection(&m_lock);
  return result;
}

// Here 1 means success and 0 failure, unlike the methods that return an error number.
int CTcpSocket::GetPeerName(std::string& text, unsigned& port, sockaddr_storage& address) {
  memset(&address, 0, sizeof(address));
  socklen_t len = sizeof(address);
  if (OsSys::getpeername(m_fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    text = NumericText(reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
  } else if (address.ss_family == AF_INET) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, buf, sizeof(buf));
    text = buf;
  } else {
    text.clear();
  }
  return 1;
}

// The name given at construction wins over the peer address. The result is false for a local
// socket without such a name.
bool CTcpSocket::GetHostName(std::string& text) {
  if (!m_hostName.empty())
    text = m_hostName;
  else if (m_unix)
    text.clear();
  else
    text = NumericText(m_peerAddr);
  return !text.empty();
}

// Asks the system whether the descriptor has a peer. Nothing is sent, so a peer that vanished
// silently still counts as connected.
bool CTcpSocket::TestConnection() {
  if (m_fd < 0) return false;
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  return OsSys::getpeername(m_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0;
}

int CTcpSocket::GetSockName(sockaddr* address, unsigned* length) {
  // The length goes in as the room at address and comes back as the size of the name. Without it
  // the room is 0 and the address is not filled.
  socklen_t len = length ? *length : 0;
  if (OsSys::getsockname(m_fd, address, &len) != 0) return 0;
  if (length) *length = len;
  return 1;
}

// ---- listening and accepting ----

int CTcpSocket::Listen() {
  // listen() runs here rather than on the socket thread, so that a peer may connect as soon as
  // Listen returns and a failure reaches the caller.
  if (m_fd < 0) return OsUserSocketErrorOf(ENOTSOCK);
  if (OsSys::listen(m_fd, 128) != 0) return OsUserSocketGetLastError();
  // Non-blocking, so that an accept whose connection vanished after the wait returns at once
  // and goes back to the wait, where closing can wake it.
  int flags = fcntl(m_fd, F_GETFL);
  if (flags >= 0) fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
  // Set before the thread starts: StartThread makes the wake-up descriptor because of it, and
  // ThreadProc chooses Listener by it.
  m_listening.store(1);
  int rc = StartThread();
  if (rc != 0) m_listening.store(0);
  return rc;
}

// Blocks until a connection can be taken. 13 means that into is null, or that the socket is not
// listening or was closed during the wait.
int CTcpSocket::Accept(CTcpSocket* into, sockaddr* address, unsigned* length) {
  if (!into || !m_listening.load()) return 13;
  for (;;) {
    int fd = m_fd;
    if (!m_listening.load() || fd < 0) return 13;
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    int nfd = OsSys::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (nfd < 0) {
      int err = errno;
      // A connection that broke off while it was queued is no fault of the listener, so the next
      // one is tried.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return OsUserSocketErrorOf(err);
      int w = WaitForInput(fd, -1);
      if (w == OS_WAIT_FD_WOKEN || w == OS_WAIT_FD_ERROR) return 13;
      continue;
    }
    if (address && length) {
      // Copies no more than the caller has room for but reports the full size: with room for 16
      // bytes and a 28-byte IPv6 address, 16 are copied and 28 is returned.
      socklen_t copy = *length < len ? *length : len;
      memcpy(address, &ss, copy);
      *length = len;
    }
    *into = nfd;
    return 0;
  }
}

// Listener calls this without holding m_lock, so a slow owner does not block other users of the
// socket.
void CTcpSocket::OnAccept(int error) {
  if (!m_owner) return;
  if (error == 0) {
    m_owner->ProcessPendingAccept(this);
    return;
  }
  char text[100];
  snprintf(text, sizeof(text), "CTcpSocket::OnAccept(); Error: %d\n", error);
  m_owner->LogEvent(1, 53, text, nullptr, nullptr);
}

int CTcpSocket::Listener() {
  // A connection is handed on only when one is pending, so that a listener without an owner
  // that accepts does not spin; closing wakes the wait at once.
  while (m_listening.load()) {
    int fd = m_fd;
    if (fd < 0) break;
    pollfd p{fd, POLLIN, 0};
    int w = WaitForInput(fd, -1);
    if (w != OS_WAIT_FD_READY) {
      if (w == OS_WAIT_FD_TIMEOUT || (w == OS_WAIT_FD_ERROR && errno == EINTR)) continue;
      break;
    }
    // An error or hang-up of the listening socket itself ends listening; it never clears.
    if (OsSys::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLIN))
      break;
    // Tested again because the socket may have been closed between the wait and this point.
    if (m_listening.load()) OnAccept(0);
  }
  // Run on the socket thread, this also closes the descriptor that a closer on another thread
  // leaves open.
  CloseSocket();
  return 0;
}

// ---- the socket thread ----

DWORD MV_MSABI CTcpSocket::ThreadProc(LPVOID arg) {
  auto* self = static_cast<CTcpSocket*>(arg);
  // Stays the result when the socket was closed before the thread got to run, so that neither loop
  // is entered.
  DWORD result = 0xFFFFFFFFu;
  OsUserThreadPreferThroughput();
  if (self->m_listening.load())
    result = static_cast<DWORD>(self->Listener());
  else if (self->m_connected)
    result = static_cast<DWORD>(self->Receiver());
  // This may delete the socket, so self must not be used afterwards; the result is kept in a local
  // variable for that reason.
  self->SocketRelease();  // the thread's reference
  return result;
}

// Returns 0 both for a newly started thread and for one that is still running. Listening or
// connected state must be set beforehand.
int CTcpSocket::StartThread() {
  OsUserEnterCriticalSection(&m_lock);
  if (m_thread) {
    // A previous thread that has ended is forgotten; a running one is reused. Closes that
    // still wait on the ended thread's handle close it once the last of them returns.
    if (OsUserWaitForThread(m_thread, 0) != 0) {
      OsUserLeaveCriticalSection(&m_lock);
      return 0;
    }
    if (m_closeWaiters > 0) {
      try {
        m_endedThreads.push_back(m_thread);
      } catch (...) {
        OsUserLeaveCriticalSection(&m_lock);
        return 8;
      }
    } else {
      OsUserCloseHandle(m_thread);
    }
    m_thread = nullptr;
  }
  // Listeners and datagram sockets wait on a wake-up descriptor besides their socket (a
  // connected stream socket is woken by its own shutdown). A signal left from the previous
  // thread's close is drained here, under the lock that CloseSocket signals under.
  if ((m_listening.load() || m_type != MV_SOCK_STREAM) && m_wakeFd < 0)
    m_wakeFd = OsUserWakeFdCreate();
  OsUserWakeFdDrain(m_wakeFd);
  // A deadline left on by the previous thread would otherwise time out the new connection before
  // its first byte.
  m_rxDeadlineOn = false;
  // Taken for the new thread before it exists and given back at the end of ThreadProc, so the
  // socket cannot disappear under it.
  SocketAddRef();
  HANDLE h = nullptr;
  pthread_t tid{};
  DWORD rc = OsUserCreateThreadEx(0, ThreadProc, this, 0, &h, &tid, TRUE);
  if (rc != 0 || !h) {
    OsUserLeaveCriticalSection(&m_lock);
    // The thread never ran, so its reference is taken back here. The caller still holds its own,
    // which keeps the count above zero.
    m_refs.fetch_sub(1);
    return rc ? static_cast<int>(rc) : 14;
  }
  // Handle and id are stored before the thread is resumed, so OnSocketThread answers correctly
  // from its first step.
  m_thread = h;
  m_threadId = tid;
  OsUserThreadResume(h);
  OsUserLeaveCriticalSection(&m_lock);
  return 0;
}

int CTcpSocket::Receive() {
  if (!m_connected) return OS_WSAENOTCONN;
  return StartThread();
}

// Meant for the time in which a unit is half received. Switching it on also notes progress, so the
// limit does not count from an older byte. While it is on, Receiver waits with a limit instead of
// blocking in recv.
void CTcpSocket::SetReceiveDeadline(bool on) {
  m_rxDeadlineOn = on;
  if (on) NoteReceiveProgress();
}

int CTcpSocket::ReceiveWaitMs() {
  if (!m_rxDeadlineOn) return -1;
  // The unsigned difference stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
  // gives 32. With a limit of 5000 and 1200 elapsed, 3800 ms remain; from 5000 on the wait is 0.
  DWORD elapsed = OsUserGetTickCount() - m_rxLastByte;
  uint32_t limit = s_partialReceiveMs.load();
  return elapsed >= limit ? 0 : static_cast<int>(limit - elapsed);
}

int CTcpSocket::WaitForInput(int fd, int ms) {
  int wake = m_wakeFd;
  // Without a wake-up descriptor nothing can interrupt the wait of a listener or datagram socket,
  // so it is cut into rounds that look at the flags in between.
  bool rounds = wake < 0 && (m_listening.load() || m_type != MV_SOCK_STREAM);
  for (;;) {
    int wait = ms;
    if (rounds && (wait < 0 || wait > kFallbackRoundMs)) wait = kFallbackRoundMs;
    // A deadline (the partial-receive time-out) is waited on the clock of deadlines; a round
    // of the fallback is real time.
    int w = wait == ms ? OsUserWaitDescriptorOnClock(fd, wake, wait)
                       : OsUserWaitDescriptor(fd, wake, wait);
    if (w == OS_WAIT_FD_TIMEOUT && wait != ms) {
      // A round of the fallback: closing is seen by the flags.
      if (!m_listening.load() && !m_connected) return OS_WAIT_FD_WOKEN;
      // Takes the finished round off the time left: 250 ms become rounds of 100, 100 and 50, and
      // the last one returns the time-out to the caller. A negative wait has no limit and is not
      // reduced.
      if (ms >= 0) ms = ms > wait ? ms - wait : 0;
      continue;
    }
    return w;
  }
}

// Leaves its loop on closing, at the end of the peer's stream, on an expired deadline or on a
// lasting error. The ways out pass through CloseSocket on this thread, which closes the descriptor
// and calls OnClose if nobody has closed the socket yet.
int CTcpSocket::Receiver() {
  std::vector<char> buffer;
  try {
    buffer.resize(MV_SOCKET_RECV_BUFFER);
  } catch (...) {
    CloseSocket();
    return 8;
  }
  int result = 0;
  bool stream = m_type == MV_SOCK_STREAM;
  // After a read that filled the whole buffer more is likely queued: read again at once.
  bool readFirst = false;
  while (m_connected) {
    // CloseSocket on another thread does not close the descriptor while this thread runs, so the
    // number stays valid through the round.
    int fd = m_fd;
    if (fd < 0) break;
    OsUserThreadReviewThroughput();
    // A connected stream socket without a half-received unit blocks in recv itself (closing
    // shuts it down, which ends the recv): one system call per wake-up instead of two.
    bool blockInRecv = stream && !m_rxDeadlineOn;
    if (!readFirst && !blockInRecv) {
      int w = WaitForInput(fd, ReceiveWaitMs());
      if (w == OS_WAIT_FD_WOKEN) break;
      if (w == OS_WAIT_FD_TIMEOUT) {
        // A unit stayed half received beyond its time.
        result = OS_WSAETIMEDOUT;
        // The time-out is passed on with no data, so that the receiver of the stream learns why
        // its unfinished unit ends.
        if (stream) OnReceive(result, buffer.data(), 0);
        break;
      }
      if (!m_connected) break;
    }
    if (stream) {
      bool block = blockInRecv && !readFirst;
      ssize_t got = OsSys::recv(fd, buffer.data(), buffer.size(), block ? 0 : MSG_DONTWAIT);
      if (got == 0) {
        // A result of 0 is the orderly end of the stream or the effect of a shutdown. OnReceive is
        // not called for it; CloseSocket below reports the end through OnClose.
        m_connected = 0;
        break;
      }
      int err = 0;
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          // Nothing queued after a full read, or a descriptor left non-blocking: wait for input.
          readFirst = false;
          // A time-out needs no handling here: the next round finds the time used up, waits 0 ms
          // and reports it.
          int w = WaitForInput(fd, ReceiveWaitMs());
          if (w == OS_WAIT_FD_WOKEN) break;
          continue;
        }
        err = OsUserSocketGetLastError();
        got = 0;
      }
      readFirst = static_cast<size_t>(got) == buffer.size();
      OnReceive(err, buffer.data(), static_cast<unsigned>(got));
      // The error has already reached OnReceive with a length of 0. Apart from OS_WSAEMSGSIZE it
      // ends the loop and becomes the thread's result.
      if (err != 0 && err != OS_WSAEMSGSIZE) {
        result = err;
        break;
      }
    } else {
      sockaddr_storage from{};
      socklen_t fromLen = sizeof(from);
      // MSG_TRUNC makes the call return the real length of the datagram. If the buffer held 1000
      // bytes and 1400 arrived, got would be 1400, and 1000 bytes would be delivered with
      // OS_WSAEMSGSIZE. An empty datagram is delivered like others and does not end the loop.
      ssize_t got = OsSys::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                    reinterpret_cast<sockaddr*>(&from), &fromLen);
      int err = 0;
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        err = OsUserSocketGetLastError();
        got = 0;
      } else if (static_cast<size_t>(got) > buffer.size()) {
        err = OS_WSAEMSGSIZE;  // truncated datagram: reported, receiving goes on
        got = static_cast<ssize_t>(buffer.size());
      }
      unsigned len = fromLen;
      OnReceiveFrom(err, buffer.data(), static_cast<unsigned>(got),
                    reinterpret_cast<sockaddr*>(&from), &len);
      // A reset concerns one peer, while a datagram socket may hear from others, so receiving goes
      // on.
      if (err != 0 && err != OS_WSAEMSGSIZE && err != OS_WSAECONNRESET) {
        result = err;
        break;
      }
    }
  }
  CloseSocket();
  return result;
}

// ---- sending ----

void CTcpSocket::SetConnectedFlag(bool connected) {
  OsUserEnterCriticalSection(&m_lock);
  m_connected = connected ? 1 : 0;
  OsUserLeaveCriticalSection(&m_lock);
}

int CTcpSocket::TrackedSend(const void* data, size_t length, int flags) {
  iovec part{const_cast<void*>(data), length};
  return TrackedSendParts(&part, 1, flags);
}

// Returns the bytes taken by the system, which may be fewer than offered, or -1 with errno set.
// Fails with ESHUTDOWN while a close or an abort is in force.
int CTcpSocket::TrackedSendParts(const iovec* parts, int count, int flags) {
  OsUserEnterCriticalSection(&m_sendLock);
  if (m_closing) {
    OsUserLeaveCriticalSection(&m_sendLock);
    errno = ESHUTDOWN;
    return -1;
  }
  // The first of several overlapping sends records the descriptor for a closer to shut down, and
  // the last one to finish clears it.
  if (m_sendsInProgress++ == 0) m_sendFd = m_fd;
  int fd = m_fd;
  // The send lock must not be held across sendmsg: AbortPendingSend and CloseSocket need it to end
  // that very call when it blocks.
  OsUserLeaveCriticalSection(&m_sendLock);
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts);
  m.msg_iovlen = static_cast<size_t>(count);
  ssize_t n = OsSys::sendmsg(fd, &m, MSG_NOSIGNAL | flags);
  int err = errno;
  OsUserEnterCriticalSection(&m_sendLock);
  if (--m_sendsInProgress == 0) m_sendFd = -1;
  OsUserLeaveCriticalSection(&m_sendLock);
  // Unlocking may change errno, so the value left by sendmsg is put back for the caller.
  errno = err;
  return static_cast<int>(n);
}

// m_lock is held for the whole send, so the parts of two senders do not mix and the descriptor is
// not closed meanwhile. A blocked send therefore holds up other users of m_lock.
int CTcpSocket::SendUnderLock(const iovec* parts, int count) {
  OsUserEnterCriticalSection(&m_lock);
  if (!m_open || m_fd < 0) {
    OsUserLeaveCriticalSection(&m_lock);
    errno = ENOTSOCK;
    return -1;
  }
  int n = TrackedSendParts(parts, count);
  int err = errno;
  OsUserLeaveCriticalSection(&m_lock);
  errno = err;
  return n;
}

int CTcpSocket::SendGathered(const iovec* parts, int count) {
  // The system refuses more than IOV_MAX parts in one call, so such a list fails here before any
  // lock is taken.
  if (parts == nullptr || count < 0 || count > IOV_MAX) {
    errno = EINVAL;
    return -1;
  }
  return SendUnderLock(parts, count);
}

int CTcpSocket::Send(const char* data, int length, int) {
  // A negative length is sent as 0 bytes; converted to size_t it would become a huge one.
  iovec part{const_cast<char*>(data), length < 0 ? 0 : static_cast<size_t>(length)};
  return SendUnderLock(&part, 1);
}

// Ends a blocked send from another thread without needing m_lock, which that send holds. Later
// sends fail with ESHUTDOWN until CloseSocket clears m_closing.
void CTcpSocket::AbortPendingSend() {
  OsUserEnterCriticalSection(&m_sendLock);
  m_closing = 1;
  if (m_sendFd >= 0) OsSys::shutdown(m_sendFd, SHUT_RDWR);
  OsUserLeaveCriticalSection(&m_sendLock);
}

bool CTcpSocket::IsSendPending() {
  OsUserEnterCriticalSection(&m_sendLock);
  bool pending = m_sendsInProgress > 0;
  OsUserLeaveCriticalSection(&m_sendLock);
  return pending;
}

// ---- closing ----

int CTcpSocket::CloseSocket() {
  // This has to come before m_lock is taken: a blocked Send holds that lock, and the shutdown is
  // what makes it return.
  OsUserEnterCriticalSection(&m_sendLock);
  m_closing = 1;
  if (m_sendFd >= 0) OsSys::shutdown(m_sendFd, SHUT_RDWR);
  OsUserLeaveCriticalSection(&m_sendLock);

  OsUserEnterCriticalSection(&m_lock);
  bool own = OnSocketThread();
  int result = 0;
  // m_open lets just the first closer shut the socket down and report OnClose; later ones go on to
  // the wait. OnClose runs with m_lock held.
  if (m_open) {
    m_open = 0;
    m_connected = 0;
    if (m_listening.load()) {
      m_listening.store(0);
    } else if (m_fd >= 0 && OsSys::shutdown(m_fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      result = OsUserSocketGetLastError();
    }
    OnClose(result);
  }
  // Wakes a listener or datagram thread that waits for input (the shutdown above wakes a
  // connected stream socket's thread).
  OsUserWakeFdSignal(m_wakeFd);
  bool threadRunning = m_thread != nullptr && OsUserWaitForThread(m_thread, 0) != 0;
  // While another thread still uses the descriptor it must stay open, because the system could
  // give a freed number to a different file and the thread would then read from that.
  if ((own || !threadRunning) && m_fd >= 0) {
    if (OsSys::close(m_fd) != 0 && result == 0) result = OsUserSocketGetLastError();
    m_fd = -1;
  }
  OsUserEnterCriticalSection(&m_sendLock);
  // Sends are admitted again so that the object can be reused by Create. Until then Send fails
  // with ENOTSOCK, since m_open is 0.
  m_closing = 0;
  OsUserLeaveCriticalSection(&m_sendLock);

  if (m_thread && !own) {
    HANDLE h = m_thread;
    // The wait runs without m_lock, which the ending thread needs for its own CloseSocket. The
    // counter meanwhile keeps StartThread and other closers from closing the handle that is waited
    // on.
    m_closeWaiters++;
    OsUserLeaveCriticalSection(&m_lock);
    OsUserWaitForThread(h, OS_INFINITE);
    OsUserEnterCriticalSection(&m_lock);
    // The last waiter cleans up. m_thread may differ from h by now, if StartThread has moved h to
    // m_endedThreads and started a new thread, which must be left alone.
    if (--m_closeWaiters == 0) {
      for (HANDLE ended : m_endedThreads) OsUserCloseHandle(ended);
      m_endedThreads.clear();
      if (m_thread == h) {
        OsUserCloseHandle(h);
        m_thread = nullptr;
        if (m_fd >= 0 && !m_open) {  // the thread ended without closing it
          OsSys::close(m_fd);
          m_fd = -1;
        }
      }
    }
  }
  OsUserLeaveCriticalSection(&m_lock);
  return result;
}
