// Firmware variables in an efivarfs-format directory (see OsUserFirmwareVar.h).
#include "platform/OsUserFirmwareVar.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ErrnoMap.h"

namespace {

constexpr char kDefaultDir[] = "/sys/firmware/efi/efivars";
constexpr unsigned long kEfivarfsMagic = 0xde5e81e4ul;
// Largest variable file read (firmware variables are far smaller).
constexpr size_t kMaxFile = 1u << 20;

std::mutex g_dirLock;  // guards g_dir
std::string g_dir = kDefaultDir;

// The case numbers are those returned by MvBsdErrno, so a Linux errno must pass through it before
// the switch. Errors without a case of their own become 12.
DWORD StatusOf(int err) {
  switch (MvBsdErrno(err)) {
    case 0: return 0;
    case 2: return 1168;
    case 22: return 87;
    case 84: return 111;
    default: return 12;
  }
}

// The file of a variable; false for a name that is empty, not UCS-2, or holds a '/'.
bool FileName(const wchar_t* name, const PalGuid_t* g, std::string& path) {
  // wchar_t has 32 bits on Linux, so each element is one code point, written as one to three UTF-8
  // bytes. For example, 0x20AC becomes E2 82 AC.
  std::string n;
  for (const wchar_t* p = name; *p; ++p) {
    uint32_t c = static_cast<uint32_t>(*p);
    // Values above 0xFFFF and surrogates are not single UCS-2 characters, and a slash would split
    // the file name into directories.
    if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF) || c == '/') return false;
    if (c < 0x80) {
      n += static_cast<char>(c);
    } else if (c < 0x800) {
      n += static_cast<char>(0xC0 | (c >> 6));
      n += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      n += static_cast<char>(0xE0 | (c >> 12));
      n += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      n += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  if (n.empty() || n == "." || n == "..") return false;
  // The GUID text takes 36 characters and a final zero, which fits in 40.
  char guid[40];
  snprintf(guid, sizeof(guid), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->Data1,
           g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4],
           g->Data4[5], g->Data4[6], g->Data4[7]);
  std::lock_guard<std::mutex> lock(g_dirLock);
  path = g_dir + "/" + n + "-" + guid;
  return true;
}

// A failed fstatfs also gives false, so the directory is then treated as an ordinary one.
bool IsEfivarfs(int fd) {
  struct statfs fs {};
  return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == kEfivarfsMagic;
}

}  // namespace

// FileName reads the directory on each call, so a change applies to later reads and writes;
// existing variable files are not moved.
void MvSetFirmwareVarDir(const char* dir) {
  std::lock_guard<std::mutex> lock(g_dirLock);
  g_dir = dir && *dir ? dir : kDefaultDir;
}

const char* MvGetFirmwareVarDir() {
  std::lock_guard<std::mutex> lock(g_dirLock);
  // Each thread has its own copy, so the returned pointer does not depend on g_dir after the lock
  // is released. It holds until the same thread calls again.
  static thread_local std::string copy;
  copy = g_dir;
  return copy.c_str();
}

DWORD MvBsdGetFirmwareVar(const wchar_t* name, const PalGuid_t* guid, uint32_t* attributes,
                          void* data, size_t* size) {
  if (!name || !guid || !data || !size) return 87;
  std::string path;
  if (!FileName(name, guid, path)) return 87;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return StatusOf(errno);
  std::vector<uint8_t> buf;
  uint8_t chunk[4096];
  int err = 0;
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // The limit is tested after each chunk is added, so the buffer exceeds it by at most one chunk
    // of 4096 bytes.
    if (buf.size() > kMaxFile) {
      err = EFBIG;
      break;
    }
  }
  close(fd);
  if (err != 0) return StatusOf(err);
  // A file of exactly 4 bytes is accepted as a variable with no data.
  if (buf.size() < 4) return 12;  // not a variable file
  size_t varSize = buf.size() - 4;
  if (attributes) memcpy(attributes, buf.data(), 4);
  // The capacity is saved before *size is overwritten. For a 12-byte file and a capacity of 4,
  // *size becomes 8 and the result is 111; the attributes have already been delivered by then.
  size_t capacity = *size;
  *size = varSize;
  if (varSize > capacity) return 111;
  memcpy(data, buf.data() + 4, varSize);
  return 0;
}

DWORD MvBsdSetFirmwareVar(const wchar_t* name, const PalGuid_t* guid, uint32_t attributes,
                          const void* data, size_t size) {
  if (!name || !guid || !data) return 87;
  std::string path;
  if (!FileName(name, guid, path)) return 87;
  // efivarfs marks the files of existing variables immutable; lift that before writing.
  int ro = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool efivarfs = false;
  if (ro >= 0) {
    efivarfs = IsEfivarfs(ro);
    int flags = 0;
    // The flags are read first so that only the immutable bit changes. Failures here are not
    // reported; a file that still cannot be written shows up in the open below.
    if (efivarfs && ioctl(ro, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL)) {
      flags &= ~FS_IMMUTABLE_FL;
      ioctl(ro, FS_IOC_SETFLAGS, &flags);
    }
    close(ro);
  }
  std::vector<uint8_t> buf(4 + size);
  // Shifting out one byte at a time fixes the little-endian order: attributes 7 are stored as 07
  // 00 00 00.
  for (int i = 0; i < 4; ++i) buf[i] = static_cast<uint8_t>(attributes >> (8 * i));
  if (size) memcpy(buf.data() + 4, data, size);
  // efivarfs takes a variable in one write and cannot truncate; other directories are truncated.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (efivarfs ? 0 : O_TRUNC), 0644);
  if (fd < 0) return StatusOf(errno);
  ssize_t n;
  // Only an interrupted call is repeated. A short write is not continued, because the rest would
  // arrive as a separate write without the attributes in front; it counts as EIO instead.
  do n = write(fd, buf.data(), buf.size());
  while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : n != static_cast<ssize_t>(buf.size()) ? EIO : 0;
  // An error from close is used only when the write succeeded, so the earlier cause is kept.
  if (close(fd) != 0 && err == 0) err = errno;
  return StatusOf(err);
}
