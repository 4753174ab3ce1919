// File attributes, times and size for the file records, from statx.
#include "platform/OsUserFileStat.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {
constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 as a _FILETIME count

uint64_t FromStatx(const statx_timestamp& t) {
  return OsUserFileTimeFromPosix(t.tv_sec, t.tv_nsec);
}
}  // namespace

uint64_t OsUserFileTimeFromPosix(int64_t seconds, uint32_t nanoseconds) {
  return static_cast<uint64_t>(seconds * 10000000LL + nanoseconds / 100 + kUnixEpoch);
}

bool OsUserStatFile(int fd, const char* path, OsUserFileStat& out) {
  struct statx st;
  unsigned mask = STATX_TYPE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_CTIME | STATX_BTIME;
  int rc = path != nullptr ? statx(AT_FDCWD, path, AT_STATX_SYNC_AS_STAT, mask, &st)
                           : statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, mask, &st);
  if (rc != 0) return false;
  if (S_ISDIR(st.stx_mode))
    out.attributes = 16;
  else if (S_ISREG(st.stx_mode))
    out.attributes = 128;
  else
    out.attributes = 0xFFFFFFFFu;
  out.creation = FromStatx((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime);
  out.lastAccess = FromStatx(st.stx_atime);
  out.lastWrite = FromStatx(st.stx_mtime);
  out.size = st.stx_size;
  return true;
}
