// Normalisation of Win32-style paths and the mapping of device names to device nodes. The
// device directory is a seam: tests point it at a temporary directory.
#include "platform/OsUserFileName.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/OsUserFile.h"

namespace {
std::mutex gRootLock;  // guards gDeviceRoot
std::string gDeviceRoot = "/dev";


// The whole decimal number after "COM": 1 to 9999, nothing after it.
bool ComPortNumber(const char* text, unsigned& number) {
  if (*text == '\0') return false;
  unsigned n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || p - text >= 4) return false;
    n = n * 10 + static_cast<unsigned>(*p - '0');
  }
  if (n == 0) return false;
  number = n;
  return true;
}
}  // namespace

std::string OsUserDeviceRoot() {
  std::lock_guard<std::mutex> lock(gRootLock);
  return gDeviceRoot;
}

void OsUserSetDeviceRoot(const char* dir) {
  std::lock_guard<std::mutex> lock(gRootLock);
  gDeviceRoot = dir != nullptr ? dir : "/dev";
}

std::string OsUserNormalizePath(const char* path) {
  std::string out;
  out.reserve(strlen(path));
  for (const char* p = path; *p != '\0'; ++p) {
    char c = *p == '\\' ? '/' : *p;
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

bool OsUserFileOpenPath(const char* name, std::string& path) {
  if (strlen(name) <= 5 || strncmp(name, "\\\\.\\", 4) != 0) {
    path = OsUserNormalizePath(name);
    return true;
  }
  const char* device = name + 4;
  std::string node;
  if (const char* com = strstr(device, "COM")) {
    unsigned n = 0;
    if (!ComPortNumber(com + 3, n)) {
      errno = EINVAL;
      return false;
    }
    node = "ttyS" + std::to_string(n - 1);
  } else {
    node.assign(device, strnlen(device, 255));
    for (char& c : node) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  path = OsUserDeviceRoot() + "/" + node;
  return true;
}
