// PalSocketAccess (id 1) and the socket-constants record (id 27): the kernel image's Winsock-like
// sockets on the host's BSD sockets. The image takes families, types, levels, options and flags
// from the constants record, which holds this host's values, so the slots pass them unchanged.
// Errors are this host's errno values; getlasterror turns them into the image's Winsock-style
// codes through the BSD numbering those codes assume.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalSocketMap.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserSysCall.h"

namespace {

// Index: meaning (this host's value).
const int32_t socket_constants[33] = {
    AF_INET,             // 0
    AF_INET6,            // 1
    IPPROTO_IP,          // 2: 0, the same on every host
    -1,                  // 3: invalid socket handle
    -1,                  // 4: socket error result
    SOL_SOCKET,          // 5
    SOCK_DGRAM,          // 6
    SOCK_STREAM,         // 7
    SO_BROADCAST,        // 8
    ~SO_LINGER,          // 9: "don't linger"
    SO_LINGER,           // 10
    SO_ERROR,            // 11
    SO_KEEPALIVE,        // 12
    SO_REUSEADDR,        // 13
    SO_DONTROUTE,        // 14
    SO_RCVBUF,           // 15
    SO_SNDBUF,           // 16
    IPPROTO_TCP,         // 17
    TCP_NODELAY,         // 18
    IP_ADD_MEMBERSHIP,   // 19
    IP_DROP_MEMBERSHIP,  // 20
    MSG_OOB,             // 21
    MSG_PEEK,            // 22
    MSG_DONTROUTE,       // 23
    0,                   // 24
    0,                   // 25
    MSG_TRUNC,           // 26: the controller's value 16 is its MSG_TRUNC
    MSG_WAITALL,         // 27: the controller's value 64 is its MSG_WAITALL
    0,
    0,
    0,
    0,
    0,  // 28 to 32
};

constexpr int64_t kUnsupported = 10014;

// Holds a found entry for the length of one slot.
class Found {
 public:
  explicit Found(int32_t handle) : e_(MvSocketMapFind(handle)) {
    if (!e_) errno = ENOTSOCK;
  }
  ~Found() {
    if (e_) MvSocketRelease(e_);
  }
  _SocketEntry* operator->() const { return e_; }
  explicit operator bool() const { return e_ != nullptr; }
  int fd() const { return e_->descriptor.load(); }

 private:
  _SocketEntry* e_;
};

// The image's address record ({u16 family, address bytes}) is this host's sockaddr layout: the
// family came from the constants record. Lengths below 2 are refused.
bool ToPlatform(const void* address, int32_t n, std::vector<uint8_t>& out) {
  if (n < 2 || !address) {
    errno = ENOMEM;
    return false;
  }
  try {
    out.assign(static_cast<const uint8_t*>(address), static_cast<const uint8_t*>(address) + n);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// The room for an address the system returns into the image's buffer `address` of *length
// bytes: at least a sockaddr_storage, so that no address is cut; false with errno (EINVAL for a
// missing buffer, ENOMEM) when there is none.
bool PeerRoom(void* address, const uint32_t* length, std::vector<uint8_t>& peer) {
  if (!address || !length) {
    errno = EINVAL;
    return false;
  }
  try {
    peer.resize(*length < sizeof(sockaddr_storage) ? sizeof(sockaddr_storage) : *length);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return false;
  }
  return true;
}

// Copies a returned platform address back into the image's buffer of `capacity` bytes.
bool ToImage(const std::vector<uint8_t>& platform, socklen_t n, void* address, uint32_t* length,
             uint32_t capacity) {
  if (n < 2 || n > capacity) {
    errno = EINVAL;
    return false;
  }
  memcpy(address, platform.data(), n);
  *length = n;
  return true;
}

void SetBlocking(int fd, bool blocking, bool& ok) {
  int flags = fcntl(fd, F_GETFL);
  ok = flags >= 0 &&
       fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

MV_MSABI int32_t PalSocketAccess__accept(void*, int32_t handle, void* address, uint32_t* length) {
  Found listener(handle);
  if (!listener) return -1;
  std::vector<uint8_t> peer;
  if (!PeerRoom(address, length, peer)) return -1;
  uint32_t capacity = *length;
  _SocketEntry* entry = new (std::nothrow) _SocketEntry;
  if (!entry) {
    errno = ENOBUFS;
    return -1;
  }
  int32_t h = MvSocketMapAdd(entry);
  if (h == -1) {
    delete entry;
    errno = ENOBUFS;
    return -1;
  }
  socklen_t n = static_cast<socklen_t>(peer.size());
  int fd = OsSys::accept(listener.fd(), reinterpret_cast<sockaddr*>(peer.data()), &n);
  if (fd < 0) {
    int e = errno;
    MvSocketMapRemove(h);
    errno = e;
    return -1;
  }
  entry->descriptor = fd;
  if (!ToImage(peer, n, address, length, capacity)) {
    MvSocketMapRemove(h);
    errno = EINVAL;
    return -1;
  }
  return h;
}

MV_MSABI int32_t PalSocketAccess__bind(void*, int32_t handle, const void* address, int32_t n) {
  std::vector<uint8_t> a;
  if (!ToPlatform(address, n, a)) return -1;
  Found s(handle);
  if (!s) return -1;
  return OsSys::bind(s.fd(), reinterpret_cast<const sockaddr*>(a.data()),
                     static_cast<socklen_t>(n));
}

// Closes at once unless another slot still uses the socket: that one is woken by a shutdown and
// the descriptor closes when it lets go.
MV_MSABI int32_t PalSocketAccess__closesocket(void*, int32_t handle) {
  _SocketEntry* e = MvSocketMapFind(handle);
  if (!e) {
    errno = ENOTSOCK;
    return -1;
  }
  MvSocketMapRemove(handle);
  if (e->refs.load() > 1 && e->descriptor.load() >= 0)
    OsSys::shutdown(e->descriptor.load(), SHUT_RDWR);
  return MvSocketRelease(e);
}

MV_MSABI int32_t PalSocketAccess__connect(void*, int32_t handle, const void* address, int32_t n) {
  std::vector<uint8_t> a;
  if (!ToPlatform(address, n, a)) return -1;
  Found s(handle);
  if (!s) return -1;
  int fd = s.fd();
  int on = 1;
  OsSys::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  OsSys::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  linger off{0, 0};
  OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);

  bool switched;
  SetBlocking(fd, false, switched);
  int rc =
      OsSys::connect(fd, reinterpret_cast<const sockaddr*>(a.data()), static_cast<socklen_t>(n));
  int e = errno;
  if (!switched) {
    if (rc == 0) return 0;
    errno = EFAULT;
    return -1;
  }
  if (rc != 0 && e != EINPROGRESS) {
    errno = e ? e : EFAULT;
    return -1;
  }
  bool back;
  SetBlocking(fd, true, back);
  if (!back) {
    errno = ENETDOWN;
    return -1;
  }
  int result = rc == 0 ? 0 : -1;
  if (rc != 0) {
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      int pr = OsSys::poll(&p, 1, 1000);
      if (pr == 0) {
        if (s->abort.load()) break;
        continue;
      }
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p.revents & (POLLERR | POLLHUP)) {
        int err = 0;
        socklen_t len = sizeof err;
        if (OsSys::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err == 0)
          err = ETIMEDOUT;
        errno = err;
        break;
      }
      result = (p.revents & POLLOUT) ? 0 : -1;
      break;
    }
  }
  if (s->abort.load()) errno = ECONNABORTED;
  return result;
}

MV_MSABI int32_t PalSocketAccess__abort_connect(void*, int32_t handle) {
  _SocketEntry* e = MvSocketMapFind(handle);
  if (e) {
    e->abort = 1;
    MvSocketRelease(e);
  }
  return 0;
}

// The image's Winsock-style code of the calling thread's errno.
MV_MSABI int32_t PalSocketAccess__getlasterror(void*) {
  int e = errno;
  if (e == 0) return 0;
  int bsd = MvBsdErrno(e);
  if (bsd == 36) return 10035;
  if (bsd >= 35 && bsd <= 60) return 10000 + bsd;
  return 10014;
}

MV_MSABI int64_t PalSocketAccess__Unsupported(void*) { return kUnsupported; }
MV_MSABI void PalSocketAccess__seterrno(void*) {}
MV_MSABI int32_t PalSocketAccess__Invalid(void*) {
  errno = EINVAL;
  return -1;
}

MV_MSABI int32_t PalSocketAccess__listen(void*, int32_t handle, int32_t backlog) {
  Found s(handle);
  if (!s) return -1;
  return OsSys::listen(s.fd(), backlog);
}

// A peer that closed the connection reads as a reset; a read of 0 bytes is no such sign.
MV_MSABI int64_t PalSocketAccess__recv(void*, int32_t handle, void* buffer, int32_t n,
                                       int32_t flags) {
  Found s(handle);
  if (!s) return -1;
  ssize_t r = OsSys::recv(s.fd(), buffer, static_cast<size_t>(n), flags);
  if (r == 0 && n > 0) {
    errno = ECONNRESET;
    return -1;
  }
  return r;
}

MV_MSABI int64_t PalSocketAccess__recvfrom(void*, int32_t handle, void* buffer, int32_t n,
                                           int32_t flags, void* address, uint32_t* length) {
  std::vector<uint8_t> peer;
  if (!PeerRoom(address, length, peer)) return -1;
  uint32_t capacity = *length;
  Found s(handle);
  if (!s) return -1;
  socklen_t alen = static_cast<socklen_t>(peer.size());
  ssize_t r = OsSys::recvfrom(s.fd(), buffer, static_cast<size_t>(n), flags,
                              reinterpret_cast<sockaddr*>(peer.data()), &alen);
  if (r < 0) return -1;
  if (!ToImage(peer, alen, address, length, capacity)) return -1;
  return r;
}

// The image never asks for SIGPIPE: a closed peer is an error result, not a signal.
MV_MSABI int64_t PalSocketAccess__send(void*, int32_t handle, const void* buffer, int32_t n,
                                       int32_t flags) {
  Found s(handle);
  if (!s) return -1;
  return OsSys::send(s.fd(), buffer, static_cast<size_t>(n), flags | MSG_NOSIGNAL);
}

MV_MSABI int64_t PalSocketAccess__sendto(void*, int32_t handle, const void* buffer, int32_t n,
                                         int32_t flags, const void* address, int32_t alen) {
  std::vector<uint8_t> a;
  if (!ToPlatform(address, alen, a)) return -1;
  Found s(handle);
  if (!s) return -1;
  return OsSys::sendto(s.fd(), buffer, static_cast<size_t>(n), flags | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(a.data()), static_cast<socklen_t>(alen));
}

MV_MSABI int32_t PalSocketAccess__shutdown(void*, int32_t handle, int32_t mode) {
  Found s(handle);
  if (!s) return -1;
  return OsSys::shutdown(s.fd(), mode);
}

MV_MSABI int32_t PalSocketAccess__socket(void*, int32_t family, int32_t type, int32_t protocol) {
  _SocketEntry* e = new (std::nothrow) _SocketEntry;
  if (!e) {
    errno = ENOBUFS;
    return -1;
  }
  int fd = OsSys::socket(family, type, protocol);
  if (fd < 0) {
    delete e;
    return -1;
  }
  e->descriptor = fd;
  int32_t h = MvSocketMapAdd(e);
  if (h == -1) {
    MvSocketRelease(e);
    errno = ENOBUFS;
    return -1;
  }
  return h;
}

MV_MSABI int32_t PalSocketAccess__setsockopt(void*, int32_t handle, int32_t level, int32_t option,
                                             const void* value, int32_t length) {
  Found s(handle);
  if (!s) return -1;
  return OsSys::setsockopt(s.fd(), level, option, value, static_cast<socklen_t>(length));
}

PAL_INSTANCE(g_PalSocketAccess, 24, PalSlot(PalSocketAccess__accept),
             PalSlot(PalSocketAccess__bind), PalSlot(PalSocketAccess__closesocket),
             PalSlot(PalSocketAccess__connect), PalSlot(PalSocketAccess__abort_connect),
             PalSlot(PalSocketAccess__getlasterror), PalSlot(PalSocketAccess__Unsupported),
             PalSlot(PalSocketAccess__seterrno), PalSlot(PalSocketAccess__Invalid),
             PalSlot(PalSocketAccess__Invalid), PalSlot(PalSocketAccess__Invalid),
             PalSlot(PalSocketAccess__Invalid), PalSlot(PalSocketAccess__Invalid),
             PalSlot(PalSocketAccess__listen), PalSlot(PalSocketAccess__recv),
             PalSlot(PalSocketAccess__recvfrom), PalSlot(PalSocketAccess__Unsupported),
             PalSlot(PalSocketAccess__send), PalSlot(PalSocketAccess__sendto),
             PalSlot(PalSocketAccess__shutdown), PalSlot(PalSocketAccess__socket),
             PalSlot(PalSocketAccess__Unsupported), PalSlot(PalSocketAccess__setsockopt),
             PalSlot(PalSocketAccess__Unsupported));
PalItfDesc g_PalSocketAccessItfDesc = PAL_DESC(g_PalSocketAccess, 1, 1);

PalItfDesc g_PalSocketConstantsItfDesc{27, 1, const_cast<int32_t*>(socket_constants),
                                       sizeof socket_constants};
