// The operating system's socket, open, rename and plain-file calls as the rest of the system
// makes them: OsSys::send is send, OsSys::fopen is fopen, and so on, forwarded inline (nothing on
// the data path but one relaxed load). Sends, receives, opens, renames, reads and writes are the
// points where a test fails a call through the fault injection (OsUserFault.h): the call then
// fails as the system's own would (-1, a null stream, or a short count with the stream's error
// indicator set) with the armed errno, without reaching the system. The clock and the waits on it
// are in OsUserClock.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "platform/OsUserFault.h"

namespace OsSys {

inline int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
inline int bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}
inline int listen(int fd, int backlog) { return ::listen(fd, backlog); }
inline int accept(int fd, sockaddr* address, socklen_t* length) {
  return ::accept(fd, address, length);
}
inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return ::accept4(fd, address, length, flags);
}
inline int connect(int fd, const sockaddr* address, socklen_t length) {
  return ::connect(fd, address, length);
}
inline int shutdown(int fd, int how) { return ::shutdown(fd, how); }
inline int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  return ::setsockopt(fd, level, name, value, length);
}
inline int getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  return ::getsockopt(fd, level, name, value, length);
}
inline int getsockname(int fd, sockaddr* address, socklen_t* length) {
  return ::getsockname(fd, address, length);
}
inline int getpeername(int fd, sockaddr* address, socklen_t* length) {
  return ::getpeername(fd, address, length);
}
inline int poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
inline int close(int fd) { return ::close(fd); }

inline ssize_t send(int fd, const void* data, size_t size, int flags) {
  if (OsUserFaultDue(OS_FAULT_SEND)) return -1;
  return ::send(fd, data, size, flags);
}
inline ssize_t sendto(int fd, const void* data, size_t size, int flags, const sockaddr* to,
                      socklen_t length) {
  if (OsUserFaultDue(OS_FAULT_SEND)) return -1;
  return ::sendto(fd, data, size, flags, to, length);
}
inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (OsUserFaultDue(OS_FAULT_SEND)) return -1;
  return ::sendmsg(fd, message, flags);
}
inline ssize_t recv(int fd, void* data, size_t size, int flags) {
  if (OsUserFaultDue(OS_FAULT_RECV)) return -1;
  return ::recv(fd, data, size, flags);
}
inline ssize_t recvfrom(int fd, void* data, size_t size, int flags, sockaddr* from,
                        socklen_t* length) {
  if (OsUserFaultDue(OS_FAULT_RECV)) return -1;
  return ::recvfrom(fd, data, size, flags, from, length);
}
inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
  if (OsUserFaultDue(OS_FAULT_RECV)) return -1;
  return ::recvmsg(fd, message, flags);
}

inline int open(const char* path, int flags, mode_t mode = 0) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return -1;
  return ::open(path, flags, mode);
}
inline int openat(int dir, const char* path, int flags, mode_t mode = 0) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return -1;
  return ::openat(dir, path, flags, mode);
}
inline FILE* fopen(const char* path, const char* mode) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return nullptr;
  return ::fopen(path, mode);
}
inline int rename(const char* from, const char* to) {
  if (OsUserFaultDue(OS_FAULT_RENAME)) return -1;
  return ::rename(from, to);
}
inline int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (OsUserFaultDue(OS_FAULT_RENAME)) return -1;
  return ::renameat2(fromDir, from, toDir, to, flags);
}

// Marks a stream as failed, as a read or write error of the system does (ferror then holds).
inline void MarkStreamError(FILE* stream) { stream->_flags |= _IO_ERR_SEEN; }

inline ssize_t read(int fd, void* data, size_t size) {
  if (OsUserFaultDue(OS_FAULT_READ)) return -1;
  return ::read(fd, data, size);
}
inline ssize_t write(int fd, const void* data, size_t size) {
  if (OsUserFaultDue(OS_FAULT_WRITE)) return -1;
  return ::write(fd, data, size);
}
inline size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_READ)) {
    MarkStreamError(stream);
    return 0;
  }
  return ::fread(data, size, count, stream);
}
inline size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_WRITE)) {
    MarkStreamError(stream);
    return 0;
  }
  return ::fwrite(data, size, count, stream);
}

}  // namespace OsSys
