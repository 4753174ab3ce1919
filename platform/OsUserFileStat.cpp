// File attributes, times and size for the file records, from statx.
#include "platform/OsUserFileStat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/OsUserTime.h"

namespace {
uint64_t FromStatx(const statx_timestamp& t) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = static_cast<long>(t.tv_nsec);
  return Timespec2FileTime(&ts);
}
}  // namespace

// A non-null path takes precedence over fd. With the empty path, AT_EMPTY_PATH makes statx examine
// the descriptor itself.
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
  // The mask passed to statx is only a request: the call succeeds even where no birth time exists,
  // so the returned mask must be tested before stx_btime is used.
  out.creation = FromStatx((st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime);
  out.lastAccess = FromStatx(st.stx_atime);
  out.lastWrite = FromStatx(st.stx_mtime);
  // The full 64-bit size is kept; OsUserFindNextFile splits it into two halves.
  out.size = st.stx_size;
  return true;
}
