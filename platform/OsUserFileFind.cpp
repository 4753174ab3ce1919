// File search: OsUserFindFirstFile expands a pattern with glob (sorted) and the search handle
// hands the matches out one by one. Matches that cannot be examined any more (removed since the
// expansion, dangling or looping symbolic links) are skipped, so one such entry does not end
// the listing.
#include <glob.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "platform/OsUserFileStat.h"
#include "platform/OsUserHandle.h"

namespace {
// Search handles carry a code of their own, so that the file calls and OsUserCloseHandle
// refuse them.
constexpr int32_t kFindHandleType = 0x46494E44;

struct FindHandle : _OsUserHandle {
  glob_t matches{};
  long index = -1;  // the last match handed out
  char work[1024];  // the base name of that match

  FindHandle() : _OsUserHandle(kFindHandleType) {}
  ~FindHandle() override { globfree(&matches); }
};

FindHandle* FindHandleOf(void* handle) {
  auto* h = static_cast<_OsUserHandle*>(handle);
  if (handle == nullptr || handle == OS_USER_INVALID_FILE_HANDLE || h->type != kFindHandleType) {
    errno = EINVAL;
    return nullptr;
  }
  return static_cast<FindHandle*>(h);
}

const char* BaseName(char* path) {
  char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}
}  // namespace

OS_USER_FILE_HANDLE OsUserFindFirstFile(LPCSTR pattern, _WIN32_FIND_DATAA* findData) {
  if (pattern == nullptr || findData == nullptr) {
    errno = EINVAL;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  memset(findData, 0, sizeof(*findData));
  auto* h = new (std::nothrow) FindHandle;
  if (h == nullptr) {
    errno = ENOMEM;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  int rc = glob(OsUserNormalizePath(pattern).c_str(), 0, nullptr, &h->matches);
  if (rc != 0 || !OsUserFindNextFile(h, findData)) {
    delete h;
    errno = rc == GLOB_NOSPACE ? ENOMEM : ENOENT;
    return OS_USER_INVALID_FILE_HANDLE;
  }
  return h;
}

BOOL OsUserFindNextFile(OS_USER_FILE_HANDLE handle, _WIN32_FIND_DATAA* findData) {
  FindHandle* h = FindHandleOf(handle);
  if (h == nullptr || findData == nullptr) {
    errno = EINVAL;
    return 0;
  }
  while (static_cast<size_t>(h->index + 1) < h->matches.gl_pathc) {
    const char* path = h->matches.gl_pathv[++h->index];
    size_t len = strlen(path);
    if (len >= sizeof(h->work)) continue;
    OsUserFileStat st;
    if (!OsUserStatFile(-1, path, st)) continue;
    memcpy(h->work, path, len + 1);
    memset(findData, 0, sizeof(*findData));
    const char* name = BaseName(h->work);
    memcpy(findData->cFileName, name, strnlen(name, sizeof(findData->cFileName) - 1));
    findData->dwFileAttributes = st.attributes;
    findData->ftCreationTime = st.creation;
    findData->ftLastAccessTime = st.lastAccess;
    findData->ftLastWriteTime = st.lastWrite;
    findData->nFileSizeHigh = static_cast<DWORD>(st.size >> 32);
    findData->nFileSizeLow = static_cast<DWORD>(st.size);
    return 1;
  }
  errno = ENOENT;
  return 0;
}

BOOL OsUserFindClose(OS_USER_FILE_HANDLE handle) {
  FindHandle* h = FindHandleOf(handle);
  if (h == nullptr) return 0;
  delete h;
  return 1;
}
