// Opening files and devices, and the calls on file handles: read, write, close, device
// requests, file information, size, file pointer and end of file.
#include "platform/OsUserFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/OsUserBase.h"
#include "platform/OsUserFileHandle.h"
#include "platform/OsUserFileName.h"
#include "platform/OsUserFileStat.h"
#include "platform/OsUserSysCall.h"

namespace {
// Offers Win32-style file handles on top of POSIX descriptors. OsUserCreateFile checks the
// request, resolves the path, opens it, takes a share lock and wraps the descriptor in a
// _OsUserFileHandle; the other calls get that object back through OsUserFileHandleOf. Reads,
// writes and seeks move the descriptor's one file offset, which is also where OsUserSetEndOfFile
// cuts the file. Closing deletes the object, so a handle must not be used afterwards.
constexpr const char* kCreateFileProto =
    "OS_USER_FILE_HANDLE OsUserCreateFile(LPCSTR, DWORD, DWORD, PVOID, DWORD, DWORD, "
    "OS_USER_FILE_HANDLE)";
constexpr const char* kReadFileProto =
    "BOOL OsUserReadFile(OS_USER_FILE_HANDLE, LPVOID, DWORD, LPDWORD, PVOID)";
constexpr const char* kWriteFileProto =
    "BOOL OsUserWriteFile(OS_USER_FILE_HANDLE, LPCVOID, DWORD, LPDWORD, PVOID)";

// The one-way modes need an exact match; any other value, such as read combined with write, opens
// for both.
int OpenMode(DWORD access) {
  if (access == OS_GENERIC_READ) return O_RDONLY;
  if (access == OS_GENERIC_WRITE) return O_WRONLY;
  return O_RDWR;
}

int DispositionFlags(DWORD disposition) {
  switch (disposition) {
    // With O_EXCL the open fails with EEXIST when the path already exists, so an existing file is
    // never taken over.
    case OS_CREATE_NEW: return O_CREAT | O_EXCL;
    case OS_CREATE_ALWAYS: return O_CREAT | O_TRUNC;
    case OS_OPEN_ALWAYS: return O_CREAT;
    case OS_TRUNCATE_EXISTING: return O_TRUNC;
    // Without flags the file must exist and keeps its contents; an unknown disposition is treated
    // the same way.
    default: return 0;
  }
}

// The share lock: shared when others may read, else exclusive. A file system without locks
// is accepted unlocked; a lock held elsewhere refuses the open with EACCES.
bool TakeShareLock(int fd, DWORD shareMode) {
  // LOCK_NB makes a conflict fail at once with EWOULDBLOCK instead of blocking the open. Only the
  // read-share bit matters: 0 or write sharing alone takes the exclusive lock. flock is advisory,
  // so it holds back only openers that take the lock too.
  int op = ((shareMode & OS_FILE_SHARE_READ) != 0 ? LOCK_SH : LOCK_EX) | LOCK_NB;
  if (flock(fd, op) == 0) return true;
  if (errno == EOPNOTSUPP || errno == ENOLCK) return true;
  if (errno == EWOULDBLOCK) errno = EACCES;
  return false;
}
}  // namespace

BOOL _OsUserFileHandle::CloseHandleObject() {
  int rc = close(fd);
  // Saved because the delete may change errno. The object goes away even when close fails, so the
  // call cannot be repeated on this handle.
  int err = errno;
  delete this;
  errno = err;
  return rc == 0 ? 1 : 0;
}

_OsUserFileHandle* OsUserFileHandleOf(void* handle) {
  auto* h = static_cast<_OsUserHandle*>(handle);
  // The order matters: type is read only once null and the invalid value are ruled out, since
  // neither points to an object. The cast above reads no memory.
  if (handle == nullptr || handle == OS_USER_INVALID_FILE_HANDLE || h->type != OS_HANDLE_FILE) {
    errno = EINVAL;
    return nullptr;
  }
  return static_cast<_OsUserFileHandle*>(h);
}

OS_USER_FILE_HANDLE OsUserCreateFile(LPCSTR name, DWORD access, DWORD shareMode,
                                     PVOID securityAttributes, DWORD creationDisposition,
                                     DWORD flagsAndAttributes, OS_USER_FILE_HANDLE templateFile) {
  if (templateFile != nullptr) {
    OsUserReportUnsupported("%s: hTemplateFile not supported\n", kCreateFileProto);
    errno = EINVAL;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  // Zero passes, and so does a mask that contains OS_FILE_ATTRIBUTE_NORMAL; further bits in it
  // have no effect on the open.
  if (flagsAndAttributes != 0 && (flagsAndAttributes & OS_FILE_ATTRIBUTE_NORMAL) == 0) {
    OsUserReportUnsupported("%s: only FILE_ATTRIBUTE_NORMAL supported\n", kCreateFileProto);
    errno = EINVAL;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  if (name == nullptr || access == 0 ||
      (creationDisposition == OS_TRUNCATE_EXISTING && (access & OS_GENERIC_WRITE) == 0)) {
    errno = EINVAL;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  std::string path;
  if (!OsUserFileOpenPath(name, path)) return OS_USER_INVALID_FILE_HANDLE;

  // Not inherited by child processes (which would hold the share lock), and a serial device
  // never becomes the daemon's controlling terminal.
  int flags = OpenMode(access) | DispositionFlags(creationDisposition) | O_CLOEXEC | O_NOCTTY;
  int fd;
  // Opening a slow device can be interrupted by a signal, so EINTR tries again. The mode 0700
  // matters only when the file is created, and the umask reduces it.
  do fd = OsSys::open(path.c_str(), flags, 0700);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return OS_USER_INVALID_FILE_HANDLE;
  if (!TakeShareLock(fd, shareMode)) {
    // close may overwrite errno, and the caller needs the reason the lock was refused.
    int err = errno;
    close(fd);
    errno = err;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  // The handle owns the descriptor from here on. Until then each error path has to close it, which
  // also releases the share lock.
  auto* h = new (std::nothrow) _OsUserFileHandle(fd);
  if (h == nullptr) {
    close(fd);
    errno = ENOMEM;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  return h;
}

BOOL OsUserReadFile(OS_USER_FILE_HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead,
                    PVOID overlapped) {
  if (overlapped != nullptr) {
    OsUserReportUnsupported("%s: lpOverlapped not supported", kReadFileProto);
    errno = EINVAL;
    return 0;
  }
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  if (f == nullptr) return 0;
  ssize_t n;
  // Repeated only after EINTR, so fewer bytes than asked for is still success. End of file also
  // returns 1, with *bytesRead 0, and that count is how a reading loop knows to stop.
  do n = read(f->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  if (bytesRead != nullptr) *bytesRead = n < 0 ? 0 : static_cast<DWORD>(n);
  return n < 0 ? 0 : 1;
}

BOOL OsUserWriteFile(OS_USER_FILE_HANDLE handle, LPCVOID data, DWORD size, LPDWORD bytesWritten,
                     PVOID overlapped) {
  if (overlapped != nullptr) {
    OsUserReportUnsupported("%s: lpOverlapped not supported", kWriteFileProto);
    errno = EINVAL;
    return 0;
  }
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  if (f == nullptr) return 0;
  ssize_t n;
  // At most one write succeeds per call, and a partial one returns 1 as well; a caller that needs
  // everything written compares *bytesWritten with size.
  do n = write(f->fd, data, size);
  while (n < 0 && errno == EINTR);
  if (bytesWritten != nullptr) *bytesWritten = n < 0 ? 0 : static_cast<DWORD>(n);
  return n < 0 ? 0 : 1;
}

BOOL OsUserCloseFile(OS_USER_FILE_HANDLE handle) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  return f == nullptr ? 0 : f->CloseHandleObject();
}

BOOL OsUserDeviceIoControl(OS_USER_FILE_HANDLE handle, DWORD code, LPVOID input, DWORD inputLength,
                           LPVOID output, DWORD outputLength, LPDWORD bytesReturned,
                           PVOID overlapped) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  if (f == nullptr) return 0;
  // The record carries the buffer addresses as integers, so both buffers must stay valid until
  // ioctl returns. The returned length is read back from the same record, and *bytesReturned is
  // left alone on failure.
  OsUserDeviceIoRecord rec{};
  rec.controlCode = code;
  rec.inputLength = inputLength;
  rec.outputLength = outputLength;
  rec.input = reinterpret_cast<uintptr_t>(input);
  rec.output = reinterpret_cast<uintptr_t>(output);
  if (ioctl(f->fd, OS_USER_DEVICE_IOCTL, &rec) == -1) return 0;
  if (bytesReturned != nullptr) *bytesReturned = rec.bytesReturned;
  return 1;
}

BOOL OsUserGetFileInformationByHandle(OS_USER_FILE_HANDLE handle,
                                      _BY_HANDLE_FILE_INFORMATION* info) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  if (f == nullptr || info == nullptr) {
    errno = EINVAL;
    return 0;
  }
  memset(info, 0, sizeof(*info));
  OsUserFileStat st;
  if (!OsUserStatFile(f->fd, nullptr, st)) {
    // Replaces whatever errno the stat left, so callers see EINVAL for each failure here. By now
    // info is already zeroed.
    errno = EINVAL;
    return 0;
  }
  info->dwFileAttributes = st.attributes;
  info->ftCreationTime = st.creation;
  info->ftLastAccessTime = st.lastAccess;
  info->ftLastWriteTime = st.lastWrite;
  // The 64-bit size is split into halves: 5 GiB, 0x140000000, gives high 1 and low 0x40000000.
  info->nFileSizeHigh = static_cast<DWORD>(st.size >> 32);
  info->nFileSizeLow = static_cast<DWORD>(st.size);
  return 1;
}

DWORD OsUserGetFileSize(OS_USER_FILE_HANDLE handle, LPDWORD sizeHigh) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  struct stat st;
  // *sizeHigh is not written on failure.
  if (f == nullptr || fstat(f->fd, &st) != 0) return OS_INVALID_FILE_SIZE;
  auto size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size);
}

namespace {
bool SeekWhence(DWORD method, int& whence) {
  // Indexed by method, so the order must match the numbering of the method constants, and the
  // range check has to come before the lookup.
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (method > OS_FILE_END) {
    errno = EINVAL;
    return false;
  }
  whence = kWhence[method];
  return true;
}
}  // namespace

DWORD OsUserSetFilePointer(OS_USER_FILE_HANDLE handle, LONG distanceLow, LPLONG distanceHigh,
                           DWORD method) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  int whence;
  if (f == nullptr || !SeekWhence(method, whence)) return OS_INVALID_SET_FILE_POINTER;
  // With distanceHigh the halves form one signed 64-bit distance. The low half passes through
  // uint32_t so that its sign does not spread into the high half: high -1 with low -16 is -16,
  // while high 0 with low -16 is 4294967280. Without distanceHigh the low part keeps its sign, and
  // -16 moves back 16 bytes.
  int64_t distance = distanceHigh != nullptr
                         ? static_cast<int64_t>(
                               (static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                               static_cast<uint32_t>(distanceLow))
                         : static_cast<int64_t>(distanceLow);
  off_t pos = lseek(f->fd, distance, whence);
  if (pos < 0) return OS_INVALID_SET_FILE_POINTER;
  auto upos = static_cast<uint64_t>(pos);
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(upos >> 32);
  // A valid position can have a low half equal to the failure value. errno 0 marks that case as
  // success, so a caller that gets this value must look at errno.
  if (static_cast<DWORD>(upos) == OS_INVALID_SET_FILE_POINTER) errno = 0;
  return static_cast<DWORD>(upos);
}

BOOL OsUserSetFilePointerEx(OS_USER_FILE_HANDLE handle, LONGLONG distance, LONGLONG* newPosition,
                            DWORD method) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  int whence;
  // Success is returned apart from the position, so no position can be mistaken for a failure as
  // in OsUserSetFilePointer.
  if (f == nullptr || !SeekWhence(method, whence)) return 0;
  off_t pos = lseek(f->fd, distance, whence);
  if (pos < 0) return 0;
  if (newPosition != nullptr) *newPosition = pos;
  return 1;
}

BOOL OsUserSetEndOfFile(OS_USER_FILE_HANDLE handle) {
  _OsUserFileHandle* f = OsUserFileHandleOf(handle);
  if (f == nullptr) return 0;
  // Seeking by 0 just reads the current position. ftruncate cuts the file there or, when the
  // position lies past the end, extends it with zero bytes; the position itself does not move.
  off_t pos = lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || ftruncate(f->fd, pos) != 0) return 0;
  return 1;
}
