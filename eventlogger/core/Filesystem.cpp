// Existence tests over std::filesystem, in their non-throwing form.
#include "eventlogger/core/Filesystem.h"

#include <filesystem>
#include <system_error>

namespace MvEventLoggerUm {

// Tests paths for existence or for being a directory; null is answered before a path is built from
// it, and the error_code overloads report status failures without throwing.
bool Filesystem::UserFileExists(const char* path) {
  if (path == nullptr) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(path), ec) && !ec;
}

bool Filesystem::UserDirectoryExists(const char* path) {
  if (path == nullptr) return false;
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec) && !ec;
}

}  // namespace MvEventLoggerUm
