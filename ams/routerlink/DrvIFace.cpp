// Base behaviour of the driver interface.
#include "ams/routerlink/DrvIFace.h"

// Gives the optional driver operations default answers of 1, for interfaces that do not override
// them.
DWORD CDrvIFace::Start(const char*, int) { return 1; }
DWORD CDrvIFace::Install(const char*) { return 1; }
DWORD CDrvIFace::Remove(const char*) { return 1; }
DWORD CDrvIFace::Stop() { return 1; }

DWORD CDrvIFace::GetFileExt(std::string& ext) {
  ext = "sys";
  return 1;
}

DWORD CDrvIFace::GetState(int& state) {
  state = 0;
  return 1;
}

// Cuts one extension: "C:\x\a.b.sys" gives "a.b", and a path that ends in a backslash gives an
// empty name.
void CDrvIFace::GetNameFromPath(std::string path, std::string& name) {
  size_t slash = path.rfind('\\');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  name = dot == std::string::npos ? last : last.substr(0, dot);
}
