// The operating system's socket, open, rename and plain-file calls as the rest of the system
// makes them: OsSys::send is send, OsSys::fopen is fopen, and so on, forwarded inline (nothing on
// the data path but one relaxed load). Sends, receives, reads, writes, opens, renames, flushes,
// closes of streams, fsync, stat and the calls that make or remove names are the points where a
// test fails a call through the fault injection (OsUserFault.h): the call then fails as the
// system's own would (-1, a null stream, EOF, or a short count of a stream that reports the error
// through OsSys::ferror) with the armed errno, without reaching the system. Sends, receives, reads
// and writes also follow a script of one descriptor or thread (short counts, EINTR, EAGAIN). The
// clock and the waits on it are in OsUserClock.h. Calls whose failure a caller must not miss are
// [[nodiscard]]; close, unlink, rmdir, shutdown and the socket options are not (their result is
// often of no use, as when tidying up after a failure).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "platform/OsUserFault.h"

// Streams whose read or write was failed by an injected fault: the seam keeps their error itself
// (OsSys::ferror reports it, OsSys::fclose and OsSys::clearerr forget it), the C library's stream
// state is left alone.
void OsUserStreamMarkError(FILE* stream);
bool OsUserStreamHasError(FILE* stream);
void OsUserStreamForget(FILE* stream);
extern std::atomic<unsigned> gOsUserStreamErrors;  // streams marked now

namespace OsSys {

[[nodiscard]] inline int socket(int domain, int type, int protocol) {
  return ::socket(domain, type, protocol);
}
[[nodiscard]] inline int bind(int fd, const sockaddr* address, socklen_t length) {
  return ::bind(fd, address, length);
}
[[nodiscard]] inline int listen(int fd, int backlog) { return ::listen(fd, backlog); }
[[nodiscard]] inline int accept(int fd, sockaddr* address, socklen_t* length) {
  return ::accept(fd, address, length);
}
[[nodiscard]] inline int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  return ::accept4(fd, address, length, flags);
}
[[nodiscard]] inline int connect(int fd, const sockaddr* address, socklen_t length) {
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

[[nodiscard]] inline ssize_t send(int fd, const void* data, size_t size, int flags) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_SEND, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::send(fd, data, size, flags);
}
[[nodiscard]] inline ssize_t sendto(int fd, const void* data, size_t size, int flags,
                                    const sockaddr* to, socklen_t length) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_SEND, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::sendto(fd, data, size, flags, to, length);
}

// sendmsg and recvmsg with their vector cut to `cap` bytes.
[[nodiscard]] ssize_t CappedMessage(bool sending, int fd, msghdr* message, int flags, size_t cap);

[[nodiscard]] inline ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_SEND, fd, c)) {
    if (c.answered) return c.result;
    return CappedMessage(true, fd, const_cast<msghdr*>(message), flags, c.cap);
  }
  return ::sendmsg(fd, message, flags);
}
[[nodiscard]] inline ssize_t recv(int fd, void* data, size_t size, int flags) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_RECV, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::recv(fd, data, size, flags);
}
[[nodiscard]] inline ssize_t recvfrom(int fd, void* data, size_t size, int flags, sockaddr* from,
                                      socklen_t* length) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_RECV, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::recvfrom(fd, data, size, flags, from, length);
}
[[nodiscard]] inline ssize_t recvmsg(int fd, msghdr* message, int flags) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_RECV, fd, c)) {
    if (c.answered) return c.result;
    return CappedMessage(false, fd, message, flags, c.cap);
  }
  return ::recvmsg(fd, message, flags);
}

[[nodiscard]] inline int open(const char* path, int flags, mode_t mode = 0) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return -1;
  return ::open(path, flags, mode);
}
[[nodiscard]] inline int openat(int dir, const char* path, int flags, mode_t mode = 0) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return -1;
  return ::openat(dir, path, flags, mode);
}
[[nodiscard]] inline FILE* fopen(const char* path, const char* mode) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return nullptr;
  FILE* f = ::fopen(path, mode);
  // A stream at the address of one closed past the seam starts without its error.
  if (__builtin_expect(gOsUserStreamErrors.load(std::memory_order_relaxed) != 0, 0) && f)
    OsUserStreamForget(f);
  return f;
}
[[nodiscard]] inline int rename(const char* from, const char* to) {
  if (OsUserFaultDue(OS_FAULT_RENAME)) return -1;
  return ::rename(from, to);
}
[[nodiscard]] inline int renameat2(int fromDir, const char* from, int toDir, const char* to,
                                   unsigned flags) {
  if (OsUserFaultDue(OS_FAULT_RENAME)) return -1;
  return ::renameat2(fromDir, from, toDir, to, flags);
}

inline int unlink(const char* path) {
  if (OsUserFaultDue(OS_FAULT_NAME)) return -1;
  return ::unlink(path);
}
[[nodiscard]] inline int mkdir(const char* path, mode_t mode) {
  if (OsUserFaultDue(OS_FAULT_NAME)) return -1;
  return ::mkdir(path, mode);
}
inline int rmdir(const char* path) {
  if (OsUserFaultDue(OS_FAULT_NAME)) return -1;
  return ::rmdir(path);
}
[[nodiscard]] inline int stat(const char* path, struct stat* st) {
  if (OsUserFaultDue(OS_FAULT_STAT)) return -1;
  return ::stat(path, st);
}
[[nodiscard]] inline int lstat(const char* path, struct stat* st) {
  if (OsUserFaultDue(OS_FAULT_STAT)) return -1;
  return ::lstat(path, st);
}
[[nodiscard]] inline int fstat(int fd, struct stat* st) {
  if (OsUserFaultDue(OS_FAULT_STAT)) return -1;
  return ::fstat(fd, st);
}
[[nodiscard]] inline int fsync(int fd) {
  if (OsUserFaultDue(OS_FAULT_SYNC)) return -1;
  return ::fsync(fd);
}
[[nodiscard]] inline int fdatasync(int fd) {
  if (OsUserFaultDue(OS_FAULT_SYNC)) return -1;
  return ::fdatasync(fd);
}
[[nodiscard]] inline int ftruncate(int fd, off_t size) {
  if (OsUserFaultDue(OS_FAULT_WRITE)) return -1;
  return ::ftruncate(fd, size);
}
// Modes and owners, forwarded as they are.
inline int chmod(const char* path, mode_t mode) { return ::chmod(path, mode); }
inline int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
inline int chown(const char* path, uid_t uid, gid_t gid) { return ::chown(path, uid, gid); }
inline int fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
[[nodiscard]] inline DIR* opendir(const char* path) {
  if (OsUserFaultDue(OS_FAULT_OPEN)) return nullptr;
  return ::opendir(path);
}

[[nodiscard]] inline ssize_t read(int fd, void* data, size_t size) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_READ, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::read(fd, data, size);
}
[[nodiscard]] inline ssize_t write(int fd, const void* data, size_t size) {
  OsUserCall c;
  if (OsUserCallDue(OS_FAULT_WRITE, fd, c)) {
    if (c.answered) return c.result;
    size = std::min(size, c.cap);
  }
  return ::write(fd, data, size);
}

// The stream's error indicator, or an error that an injected fault left on it.
inline int ferror(FILE* stream) {
  if (__builtin_expect(gOsUserStreamErrors.load(std::memory_order_relaxed) != 0, 0) &&
      OsUserStreamHasError(stream))
    return 1;
  return ::ferror(stream);
}
inline void clearerr(FILE* stream) {
  if (__builtin_expect(gOsUserStreamErrors.load(std::memory_order_relaxed) != 0, 0))
    OsUserStreamForget(stream);
  ::clearerr(stream);
}
[[nodiscard]] inline size_t fread(void* data, size_t size, size_t count, FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_READ)) {
    OsUserStreamMarkError(stream);
    return 0;
  }
  return ::fread(data, size, count, stream);
}
[[nodiscard]] inline size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_WRITE)) {
    OsUserStreamMarkError(stream);
    return 0;
  }
  return ::fwrite(data, size, count, stream);
}
// A line of the stream; a read fault fails it as it fails fread (null, the stream's error set).
[[nodiscard]] inline char* fgets(char* line, int size, FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_READ)) {
    OsUserStreamMarkError(stream);
    return nullptr;
  }
  return ::fgets(line, size, stream);
}
// EOF with errno (and the stream's error) when the buffered bytes could not be written; they stay
// buffered.
[[nodiscard]] inline int fflush(FILE* stream) {
  if (OsUserFaultDue(OS_FAULT_FLUSH)) {
    if (stream) OsUserStreamMarkError(stream);
    return EOF;
  }
  return ::fflush(stream);
}
// Closes the stream in every case; EOF with errno when its last bytes could not be written (an
// injected failure drops what was still buffered, as a full disk does).
[[nodiscard]] inline int fclose(FILE* stream) {
  if (__builtin_expect(gOsUserStreamErrors.load(std::memory_order_relaxed) != 0, 0))
    OsUserStreamForget(stream);
  if (OsUserFaultDue(OS_FAULT_CLOSE)) {
    int err = errno;
    __fpurge(stream);
    ::fclose(stream);
    errno = err;
    return EOF;
  }
  return ::fclose(stream);
}

}  // namespace OsSys
