// MvSysFile: the file helpers that the ADS file service builds on. A path text carried in an ADS
// request (a byte payload plus a path kind from the index offset) is resolved to a local path
// below one of the configured directories; the file operations then work on such paths. A name
// joined to a configured directory may not leave it: a ".." component answers 1804 and a leading
// separator is dropped. Kinds 0 and 1 take the name itself (after placeholder expansion), since
// opening a path given whole is the job of those requests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/OsUserFile.h"

namespace MorvReg {
// Replaces the placeholders written between percent signs; the text stays unchanged on failure.
void ExpandEnvStrings(std::string& text, bool flag);
}  // namespace MorvReg

// Opens a file after normalising the separators of a copy of the path; a mode beginning with
// "a+" leaves the stream at the start.
FILE* os_fopen(const char* path, const char* mode);

namespace MvSysFile {

// ADS codes of the resolution.
constexpr int kInvalidOffset = 1795;
constexpr int kInvalidData = 1798;
constexpr int kNotFound = 1804;
// SafeRenameFile's answer for an empty path.
constexpr int kBadPathName = 161;

// Path resolution.
int ResolveOpenPathString(uint32_t kind, const std::string& name, std::filesystem::path& path);
int ResolveOpenPathString(uint32_t kind, uint32_t length, const void* payload, bool utf8,
                          std::filesystem::path& path, bool normalize);
int ResolveOpenPathString(uint32_t kind, uint32_t length, const void* payload, bool utf8,
                          std::filesystem::path& path1, std::filesystem::path& path2,
                          bool normalize);
// Resolves every name of a list of name/path pairs with one directory lookup.
int ResolveOpenPathString(uint32_t kind,
                          std::vector<std::pair<std::string, std::filesystem::path>>& names);

// The name made relative to a directory it is joined to: leading separators dropped; false
// when a component is "..".
bool ConfineName(const std::string& name, std::string& out);
bool AdsPathToUtf8(uint32_t length, const void* payload, bool utf8, bool normalize,
                   std::string& text);
std::string AdsPathToAnsi(uint32_t length, const void* payload, bool normalize);
std::string PathToUtf8String(const std::filesystem::path& path);
void AppendPathSeparator(std::string& text);
void NormalizePathSeparator(std::string& text);

// File operations on resolved paths.
OS_USER_FILE_HANDLE FileCreate(const std::filesystem::path& path, DWORD access, DWORD share,
                               PVOID security, DWORD disposition, DWORD flags,
                               OS_USER_FILE_HANDLE templateFile);
FILE* FileOpen(const std::filesystem::path& path, const char* mode);
DWORD FileGetAttributes(const std::filesystem::path& path);
OS_USER_FILE_HANDLE FileFindFirst(const std::filesystem::path& pattern, _WIN32_FIND_DATAA& data,
                                  int flag);
bool FileFindNext(OS_USER_FILE_HANDLE handle, _WIN32_FIND_DATAA& data, int flag);
bool FileExists(const std::filesystem::path& path);
bool FileDelete(const std::filesystem::path& path);
bool FileRemove(const std::filesystem::path& path);
bool FileMove(const std::filesystem::path& from, const std::filesystem::path& to, DWORD moveFlags);
// Last-error numbers of these helpers are in the controller's (BSD) numbering.
int SafeRenameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                   bool deleteTargetFirst);
bool FileRename(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies through a new file beside `to` that takes its place only when whole (FileReplace): a
// copy that fails leaves `to` as it was, or absent. A file copied onto itself is refused.
bool FileCopy(const std::filesystem::path& from, const std::filesystem::path& to, bool overwrite);

// How far FileReplace came.
enum class ReplaceResult {
  kDone,        // the new file took the name
  kNotCreated,  // no new file could be made beside the name
  kNotWritten,  // filling or syncing the new file failed
  kNotMoved,    // the new file could not take the name
};
// Replaces the file `path` in one step: a new file is made beside it (in its directory, under a
// name of its own, with the owner and mode of the file it replaces), `fill` writes it by its
// name and answers whether all went well, it is synced to the disk and then moved to `path`.
// Without `replaceExisting` the move fails when `path` exists. Whatever fails, the new file is
// removed and `path` stays as it was, or absent. A symbolic link at `path` is followed, so that
// the file it names is the one replaced.
ReplaceResult FileReplace(const std::filesystem::path& path,
                          const std::function<bool(const std::filesystem::path& newFile)>& fill,
                          bool replaceExisting = true);
bool MakeDirectory(const std::filesystem::path& path, int& error);
bool MakeDirectory(const std::filesystem::path& path);
bool MakeDirectoryRecursive(const std::filesystem::path& path);
bool DeleteDirectory(const std::filesystem::path& path);
// True only when the directory and everything in it were removed.
bool DeleteDirectoryRecursive(const std::filesystem::path& path);
bool FlushDrive(const std::filesystem::path& path);
// Appends the full paths of the regular files (links followed) of one directory whose names
// match `pattern` entirely. A directory that exists but cannot be listed throws
// std::filesystem::filesystem_error.
void FindFiles(std::list<std::filesystem::path>& list, const std::filesystem::path& directory,
               const std::regex& pattern);

}  // namespace MvSysFile
