// Run-time loading of shared libraries with the name-to-file mapping for tests.
#include "platform/OsUserLibrary.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace {
// Loads shared libraries through dlopen after a lookup in g_paths that may replace the requested
// name with another file. A mapping affects only later loads.
std::mutex g_lock;  // guards g_paths
std::map<std::string, std::string> g_paths;
}  // namespace

void OsUserSetLibraryPath(const char* name, const char* path) {
  if (!name) return;
  std::lock_guard<std::mutex> lk(g_lock);
  if (path && *path)
    g_paths[name] = path;
  else
    g_paths.erase(name);
}

void* OsUserLoadLibrary(const char* name) {
  if (!name) return nullptr;
  std::string file = name;
  {
    // The lock covers just the lookup. The path is copied into file, so dlopen and the library's
    // initialisers run without g_lock held.
    std::lock_guard<std::mutex> lk(g_lock);
    auto it = g_paths.find(name);
    if (it != g_paths.end()) file = it->second;
  }
  return dlopen(file.c_str(), RTLD_LAZY);
}

void* OsUserGetProcAddress(void* library, const char* symbol) {
  return library && symbol ? dlsym(library, symbol) : nullptr;
}

void OsUserFreeLibrary(void* library) {
  if (library) dlclose(library);
}
