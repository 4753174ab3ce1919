// Calls on paths: delete, directories, attributes, move and copy, current directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "platform/OsUserSysCall.h"

namespace {
// Each call on a path tests it here before OsUserNormalizePath, which runs strlen on its argument
// and so must not get NULL.
bool Valid(const char* path) {
  if (path != nullptr) return true;
  errno = EINVAL;
  return false;
}

// close may overwrite errno, so the value of the failure being reported is saved around it.
void CloseKeepErrno(int fd) {
  int err = errno;
  close(fd);
  errno = err;
}

// write may take fewer bytes than asked, so the loop advances by what was taken: if 40000 of 65536
// bytes go out, the next call offers the other 25536.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, so EIO is supplied; trying again could loop for ever.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Copies the contents in 64 KiB blocks; a failed read or write ends with false.
bool CopyContents(int from, int to) {
  constexpr size_t kBlock = 65536;
  // The nothrow form turns a failed allocation into ENOMEM instead of an exception, which would
  // skip the closing of both descriptors in OsUserCopyFile.
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBlock]);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  for (;;) {
    ssize_t n = read(from, buf.get(), kBlock);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, buf.get(), static_cast<size_t>(n))) return false;
  }
}
}  // namespace

BOOL OsUserDeleteFile(LPCSTR path) {
  return Valid(path) && unlink(OsUserNormalizePath(path).c_str()) == 0 ? 1 : 0;
}

// The process umask still reduces 0775; with a umask of 022 the directory gets 0755.
BOOL OsUserCreateDirectory(LPCSTR path, PVOID) { return os_mkdir(path, 0775) == 0 ? 1 : 0; }

BOOL OsUserRemoveDirectory(LPCSTR path) { return os_rmdir(path) == 0 ? 1 : 0; }

int os_mkdir(const char* path, mode_t mode) {
  return Valid(path) ? mkdir(OsUserNormalizePath(path).c_str(), mode) : -1;
}

int os_rmdir(const char* path) {
  return Valid(path) ? rmdir(OsUserNormalizePath(path).c_str()) : -1;
}

// stat follows symbolic links, so a link reports the kind of its target. Devices, pipes and
// sockets give the same value as a failure.
DWORD OsUserGetFileAttributes(LPCSTR path) {
  struct stat st;
  if (!Valid(path) || stat(OsUserNormalizePath(path).c_str(), &st) != 0)
    return OS_INVALID_FILE_ATTRIBUTES;
  if (S_ISDIR(st.st_mode)) return OS_FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISREG(st.st_mode)) return OS_FILE_ATTRIBUTE_NORMAL;
  return OS_INVALID_FILE_ATTRIBUTES;
}

// A directory gives false here, because only the regular file value counts.
bool OsUserPathFileExists(LPCSTR path) {
  return OsUserGetFileAttributes(path) == OS_FILE_ATTRIBUTE_NORMAL;
}

BOOL OsUserMoveFile(LPCSTR from, LPCSTR to, DWORD flags) {
  if (!Valid(from) || !Valid(to)) return 0;
  std::string src = OsUserNormalizePath(from), dst = OsUserNormalizePath(to);
  if ((flags & OS_MOVEFILE_REPLACE_EXISTING) != 0)
    return OsSys::rename(src.c_str(), dst.c_str()) == 0 ? 1 : 0;
  // Without replacing, the test for an existing target and the move are one step.
  if (OsSys::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
    return 1;
  // Only these two errors mean that the flag or the call is not supported. Others, such as EEXIST
  // for an existing target, are final.
  if (errno != EINVAL && errno != ENOSYS) return 0;
  // A file system without RENAME_NOREPLACE: test, then move.
  struct stat st;
  if (stat(dst.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    errno = EEXIST;
    return 0;
  }
  return OsSys::rename(src.c_str(), dst.c_str()) == 0 ? 1 : 0;
}

BOOL OsUserCopyFile(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  if (!Valid(from) || !Valid(to)) return 0;
  int src = OsSys::open(OsUserNormalizePath(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return 0;
  struct stat srcStat;
  if (fstat(src, &srcStat) != 0) {
    CloseKeepErrno(src);
    return 0;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : 0);
  // A new file starts with mode 0, so other unprivileged processes cannot open it before fchmod
  // below; this descriptor stays writable regardless of the mode.
  int dst = OsSys::open(OsUserNormalizePath(to).c_str(), flags, 0);
  if (dst < 0) {
    CloseKeepErrno(src);
    return 0;
  }
  // The target is truncated only once it is known not to be the source itself, whose
  // contents would otherwise be lost.
  struct stat dstStat;
  bool ok = fstat(dst, &dstStat) == 0;
  // Device and inode together identify a file, so the source is recognised even through a hard or
  // symbolic link.
  if (ok && dstStat.st_dev == srcStat.st_dev && dstStat.st_ino == srcStat.st_ino) {
    errno = EINVAL;
    ok = false;
  }
  // The chain stops at the first failure. The mask drops the file type bits and keeps the
  // permissions: 0100644 becomes 0644.
  ok = ok && ftruncate(dst, 0) == 0 && fchmod(dst, srcStat.st_mode & 07777) == 0 &&
       CopyContents(src, dst);
  CloseKeepErrno(src);
  // After a failure the first errno is kept. After a good copy the result of close counts too,
  // since a delayed write error may appear only there.
  if (!ok)
    CloseKeepErrno(dst);
  else if (close(dst) != 0)
    ok = false;
  return ok ? 1 : 0;
}

LPSTR OsUserGetCurrentDirectory(DWORD size, LPSTR buffer) {
  if (buffer == nullptr) {  // getcwd would allocate a buffer nobody frees
    errno = EINVAL;
    return nullptr;
  }
  // A buffer too small for the path and its final zero gives NULL with errno ERANGE.
  return getcwd(buffer, size);
}
