// File operations of the file helpers on resolved paths (see MvSysFile.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/ErrnoMap.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserFault.h"
#include "platform/OsUserSysCall.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace fs = std::filesystem;

// Carries out file operations on paths that are already resolved, through the OsUser and OsSys
// layers and std::filesystem. os_fopen tidies the separators of its path, so "a\\b//c" opens
// "a/b/c", and FileOpen goes through it. FileCopy does its checks and then leaves the writing to
// FileReplace, which fills a new file, syncs it and moves it into place in that order. Most
// helpers answer with a bool and use error-code overloads, whereas FindFiles can throw.
FILE* os_fopen(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) return nullptr;
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  std::string norm;
  for (char c : p) {
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm += c;
  }
  FILE* f = OsSys::fopen(norm.c_str(), mode);
  // Reading then begins at the first byte; writes in append mode still go to the end of the file.
  if (f && strncmp(mode, "a+", 2) == 0) fseek(f, 0, SEEK_SET);
  return f;
}

namespace MvSysFile {

namespace {

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

OS_USER_FILE_HANDLE FileCreate(const fs::path& path, DWORD access, DWORD share, PVOID security,
                               DWORD disposition, DWORD flags, OS_USER_FILE_HANDLE templateFile) {
  return OsUserCreateFile(path.c_str(), access, share, security, disposition, flags, templateFile);
}

FILE* FileOpen(const fs::path& path, const char* mode) { return os_fopen(path.c_str(), mode); }

DWORD FileGetAttributes(const fs::path& path) { return OsUserGetFileAttributes(path.c_str()); }

OS_USER_FILE_HANDLE FileFindFirst(const fs::path& pattern, _WIN32_FIND_DATAA& data, int) {
  return OsUserFindFirstFile(pattern.c_str(), &data);
}

bool FileFindNext(OS_USER_FILE_HANDLE handle, _WIN32_FIND_DATAA& data, int) {
  return OsUserFindNextFile(handle, &data) != 0;
}

// Links are followed, so a dangling link counts as absent, as does a path that cannot be examined.
bool FileExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

bool FileDelete(const fs::path& path) { return OsUserDeleteFile(path.c_str()) != 0; }

bool FileRemove(const fs::path& path) {
  // fs::remove would also delete an empty directory, so directories are refused first.
  if (IsDir(path)) return false;
  std::error_code ec;
  return fs::remove(path, ec) && !ec;
}

bool FileMove(const fs::path& from, const fs::path& to, DWORD moveFlags) {
  return OsUserMoveFile(from.c_str(), to.c_str(), moveFlags) != 0;
}

int SafeRenameFile(const fs::path& from, const fs::path& to, bool deleteTargetFirst) {
  if (from.empty() || to.empty()) return kBadPathName;
  // The result is ignored, since the target may simply not exist; the move decides the outcome.
  if (deleteTargetFirst) OsUserDeleteFile(to.c_str());
  if (OsUserMoveFile(from.c_str(), to.c_str(), 0)) return 0;
  return static_cast<int>(OsUserGetLastError());
}

bool FileRename(const fs::path& from, const fs::path& to) {
  // rename replaces an existing target silently, so the existing name is refused here.
  if (FileExists(to)) return false;
  return OsSys::rename(from.c_str(), to.c_str()) == 0;
}

bool FileCopy(const fs::path& from, const fs::path& to, bool overwrite) {
  std::error_code ec;
  if (!fs::exists(from, ec) || IsDir(from)) return false;
  if (FileExists(to)) {
    // equivalent tells whether both names reach the same file, also through links. If that cannot
    // be determined, ec is set and the copy is refused.
    if (!overwrite || IsDir(to) || fs::equivalent(from, to, ec) || ec) return false;
  }
  ReplaceResult r = FileReplace(
      to,
      [&](const fs::path& newFile) {
        std::error_code copyError;
        // FileReplace has already created newFile empty, so without overwrite_existing the copy
        // would fail on it.
        fs::copy_file(from, newFile, fs::copy_options::overwrite_existing, copyError);
        return !copyError;
      },
      overwrite);
  return r == ReplaceResult::kDone;
}

ReplaceResult FileReplace(const fs::path& path, const std::function<bool(const fs::path&)>& fill,
                          bool replaceExisting) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    // For a dangling link canonical fails and target stays the link's own name.
    fs::path real = fs::canonical(path, ec);
    if (!ec) target = real;
  }
  struct stat old;
  // Only a regular file passes on its owner and mode; otherwise the new file keeps 0666 reduced by
  // the umask.
  bool existed = OsSys::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  // A name of this process's own beside the target: another writer of the same target, here or
  // elsewhere, makes a file of its own.
  static std::atomic<unsigned> serial{0};
  std::string newName;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // For "/a/b.cfg" in process 4711 this gives a name such as "/a/b.cfg.mvnew4711-0". Staying in
    // the target's directory lets the final move be a rename within one file system.
    newName = target.string() + ".mvnew" + std::to_string(getpid()) + "-" +
              std::to_string(serial.fetch_add(1, std::memory_order_relaxed));
    fd = OsSys::open(newName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // O_EXCL makes an existing name fail with EEXIST, which only leads to the next serial number;
    // other errors end the attempt.
    if (fd < 0 && errno != EEXIST) return ReplaceResult::kNotCreated;
  }
  if (fd < 0) return ReplaceResult::kNotCreated;
  if (existed) {
    if (OsSys::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only root may hand the file to another owner; the content is what matters.
    }
    // Comes after fchown, because a change of owner can clear the set-user and set-group bits. The
    // mask keeps the permission and special bits and drops the file type.
    OsSys::fchmod(fd, old.st_mode & 07777);
  }
  OsSys::close(fd);

  auto discard = [&](ReplaceResult r) {
    // unlink may change errno, so the cause of the failure is kept for the caller.
    int err = errno;
    OsSys::unlink(newName.c_str());
    errno = err;
    return r;
  };
  if (!fill(fs::path(newName))) return discard(ReplaceResult::kNotWritten);
  // fill worked by name and its descriptor is not known here, so the file is opened again. fsync
  // writes out the file's data whichever descriptor wrote it.
  fd = OsSys::open(newName.c_str(), O_RDONLY | O_CLOEXEC);
  bool synced = fd >= 0 && OsUserSyncFile(fd) == 0;
  if (fd >= 0) OsSys::close(fd);
  // The sync has to succeed before the move; otherwise a power loss could leave the name pointing
  // at incomplete content.
  if (!synced) return discard(ReplaceResult::kNotWritten);
  if (!FileMove(newName, target, replaceExisting ? OS_MOVEFILE_REPLACE_EXISTING : 0))
    return discard(ReplaceResult::kNotMoved);
  // The new name lasts over a power loss once the directory is on the disk.
  std::string dir = target.parent_path().string();
  // A bare file name has an empty parent, which stands for the current directory.
  int dfd = OsSys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file is in place; a directory that takes no fsync (some file systems refuse one)
    // leaves the new name to the system's next write-back.
    (void)OsUserSyncFile(dfd);
    OsSys::close(dfd);
  }
  return ReplaceResult::kDone;
}

// Makes one level only and fails when the name already exists. error receives 0 or the errno value
// translated by MvBsdErrno.
bool MakeDirectory(const fs::path& path, int& error) {
  if (OsSys::mkdir(path.c_str(), 0755) == 0) {
    error = 0;
    return true;
  }
  error = MvBsdErrno(errno);
  return false;
}

bool MakeDirectory(const fs::path& path) {
  int error = 0;
  return MakeDirectory(path, error);
}

// Ensures each prefix in turn: "/a/b/c" checks "/a/", "/a/b/" and then the whole text. The scan
// starts at 1 to pass over a leading "/". A failure stops it and leaves the directories made so
// far in place.
bool MakeDirectoryRecursive(const fs::path& path) {
  std::string text = path.string();
  if (text.empty()) return false;
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  // One prefix: created when missing, refused when it exists as something else.
  auto ensure = [](const std::string& prefix) {
    DWORD attr = OsUserGetFileAttributes(prefix.c_str());
    if (attr == OS_INVALID_FILE_ATTRIBUTES)
      return OsSys::mkdir(prefix.c_str(), 0755) == 0 || (errno == EEXIST && IsDir(prefix));
    return (attr & OS_FILE_ATTRIBUTE_DIRECTORY) != 0;
  };
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '/') continue;
    if (!ensure(text.substr(0, i + 1))) return false;
    ++i;  // the character after a separator is not examined as one
  }
  return ensure(text);
}

// rmdir takes only an empty directory; one with contents is left alone and gives false.
bool DeleteDirectory(const fs::path& path) {
  if (!IsDir(path)) return false;
  return OsSys::rmdir(path.c_str()) == 0;
}

bool DeleteDirectoryRecursive(const fs::path& path) {
  if (!IsDir(path)) return false;
  std::error_code ec;
  // An error can come after part of the tree is already gone, so false does not mean that nothing
  // was deleted.
  fs::remove_all(path, ec);
  return !ec && !FileExists(path);
}

// sync covers all mounted file systems, so the path plays no part.
bool FlushDrive(const fs::path&) {
  sync();
  return true;
}

void FindFiles(std::list<fs::path>& list, const fs::path& directory, const std::regex& pattern) {
  std::error_code ec;
  // A directory that does not exist adds nothing and is not an error.
  if (!fs::exists(directory, ec)) return;
  for (const fs::directory_entry& e : fs::directory_iterator(directory)) {
    std::error_code sec;
    // The error-code form skips an entry that vanishes during the listing or is a dangling link,
    // instead of throwing.
    if (!e.is_regular_file(sec) || sec) continue;
    std::string name = e.path().filename().string();
    if (std::regex_match(name, pattern)) list.push_back(e.path());
  }
}

}  // namespace MvSysFile
