// The kernel image taken in as a shared object: opened with the dynamic loader (its own symbols
// first), its build number read, and its entry and init function handed back to the host in the
// fields of its module-init record.
#include "paldrvum/PalSharedImage.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdint>

#include "paldrvum/MvLog.h"
#include "paldrvum/MvPalDrvUm.h"
#include "paldrvum/PalDriver.h"
#include "paldrvum/PalImage.h"

namespace {

std::atomic<void*> g_handle{nullptr};

// The sanitizer runtimes refuse RTLD_DEEPBIND, so sanitized builds resolve in the usual order
// (gcc names AddressSanitizer by a macro, clang by a feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MV_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(MV_ADDRESS_SANITIZER)
constexpr int kOpenFlags = RTLD_LAZY;
#else
constexpr int kOpenFlags = RTLD_LAZY | RTLD_DEEPBIND;
#endif

const char* LoaderError() {
  const char* e = dlerror();
  return e ? e : "unknown error";
}

// One "%d" of the build text: optional spaces and sign, then digits, saturating.
bool ReadNumber(const char*& p, long& out) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  const char* s = p;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  long v = 0;
  while (isdigit(static_cast<unsigned char>(*s))) {
    if (v < 1000000) v = v * 10 + (*s - '0');
    ++s;
  }
  out = neg ? -v : v;
  p = s;
  return true;
}

}  // namespace

// Up to four numbers "a.b.c.d", missing ones 0, each clamped to 0..65535.
void PalParseBuild(const char* text, uint32_t build[2]) {
  long n[4] = {0, 0, 0, 0};
  if (text) {
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) {
        if (*p != '.') break;
        ++p;
      }
      if (!ReadNumber(p, n[i])) break;
    }
  }
  for (long& v : n) v = v < 0 ? 0 : (v > 65535 ? 65535 : v);
  build[0] = static_cast<uint32_t>(n[0] * 65536 + n[1]);
  build[1] = static_cast<uint32_t>(n[2] * 65536 + n[3]);
}

extern "C" {

int mv_pal_load_mvossys(const char* path, void* fields, void** objSrvInterface, uint32_t build[2]) {
  if (!path || !fields) {
    mvlog(3, "Dynamic load of %s failed: %s\n", path ? path : "(null)", "invalid argument");
    return -1;
  }
  void* handle = dlopen(path, kOpenFlags);
  const char* openError = dlerror();
  if (!handle) {
    mvlog(3, "Dynamic load of %s failed: %s\n", path, openError ? openError : "unknown error");
    return -1;
  }
  g_handle = handle;
  auto forget = [&] {
    dlclose(handle);
    g_handle = nullptr;
    return -1;
  };
  if (!build) return forget();

  void* sym = dlsym(handle, "get_morvane_build");
  if (!sym) {
    mvlog(4, "Retrieving Morvane build failed: %s\n", LoaderError());
    return forget();
  }
  PalParseBuild(reinterpret_cast<PalGetBuildFn>(sym)(), build);

  uint64_t* f = static_cast<uint64_t*>(fields);  // {image base, image size, entry, init}
  void* init = dlsym(handle, "MvOsInit");
  if (!init) {
    mvlog(4, "Retrieving symbol for MvOsInit failed: %s\n", LoaderError());
    return forget();
  }
  f[3] = reinterpret_cast<uint64_t>(init);
  void* entry = dlsym(handle, "DllMain");
  if (!entry) {
    mvlog(4, "Retrieving symbol for DllMain failed: %s\n", LoaderError());
    return forget();
  }
  f[2] = reinterpret_cast<uint64_t>(entry);
  if (objSrvInterface) {
    *objSrvInterface = dlsym(handle, "MvGetfObjSrvInterface");
    if (!*objSrvInterface)
      mvlog(4, "Retrieving symbol for MvGetfObjSrvInterface failed: %s\n", LoaderError());
  }
  f[1] = 0;
  PalSetDriverState(PALDRV_MOD_LOADED);
  return 0;
}

int mv_pal_unload_mvossys(void) {
  void* handle = g_handle.exchange(nullptr);
  if (!handle) return -1;
  int r = dlclose(handle);
  if (r != 0) mvlog(4, "MvOsSys dlclose failed: %s\n", LoaderError());
  return r;
}

void* GetHandleMvOs(void) { return g_handle.load(); }
}
