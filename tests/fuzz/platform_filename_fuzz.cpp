// Path texts of the file interface: normalisation leaves no backslash and no run of slashes,
// and a device name maps below the device directory.
#include <cstdlib>
#include <string>

#include "platform/OsUserFileName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();  // the calls take C texts
  std::string norm = OsUserNormalizePath(name.c_str());
  if (norm.find('\\') != std::string::npos || norm.find("//") != std::string::npos) abort();
  std::string path;
  if (OsUserFileOpenPath(name.c_str(), path) && name.size() > 5 &&
      name.compare(0, 4, "\\\\.\\") == 0 && path.compare(0, 5, "/dev/") != 0)
    abort();
  return 0;
}
