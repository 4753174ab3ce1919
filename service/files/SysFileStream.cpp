// Stream helpers of the file services (see SysFileStream.h).
#include "service/files/SysFileStream.h"

#include <stdio_ext.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/OsUserSysCall.h"

int os_fclose(FILE* stream) {
  if (stream == nullptr) return EOF;
  int fd = fileno(stream);
  // Buffered data reaches the descriptor before it is synced. A flush, sync or close that fails
  // fails the close (files that cannot be synced, such as devices, excepted); the stream is
  // closed in every case.
  int err = 0;
  if (OsSys::fflush(stream) != 0) err = errno;
  if (fd >= 0 && OsSys::fsync(fd) != 0 && errno != EINVAL && errno != EROFS && err == 0)
    err = errno;
  if (OsSys::fclose(stream) != 0 && err == 0) err = errno;
  if (err == 0) return 0;
  errno = err;
  return EOF;
}

bool os_flush_file(FILE* stream) {
  if (stream == nullptr || OsSys::fflush(stream) != 0) return false;
  int fd = fileno(stream);
  return fd >= 0 && OsSys::fdatasync(fd) == 0;
}

bool os_flush_written(FILE* stream) {
  if (stream == nullptr) return false;
  if (OsSys::fflush(stream) == 0) return true;
  __fpurge(stream);
  return false;
}

bool os_stream_identity(FILE* stream, unsigned long long& device, unsigned long long& inode) {
  struct stat st;
  int fd = stream == nullptr ? -1 : fileno(stream);
  if (fd < 0 || OsSys::fstat(fd, &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

bool os_path_identity(const char* path, unsigned long long& device, unsigned long long& inode) {
  struct stat st;
  if (path == nullptr || OsSys::stat(path, &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

bool os_path_has_identity(const char* path, unsigned long long device, unsigned long long inode) {
  unsigned long long d = 0, i = 0;
  return os_path_identity(path, d, i) && d == device && i == inode;
}

bool str_iequal(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
