// System-key functions of the daemon's registry layer (see MorvRegSystemKey.h).
#include "sysutil/regpath/MorvRegSystemKey.h"

#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {

// Opens the system key under its current or its older name and reads settings from it. The readers
// share one pattern: a local CMvOsRegKey receives the handle from RegOpenMorvaneSystemKey and
// closes it on every return. The fallback is made for the key as a whole, so a value missing from
// the current key is not looked up in the older one.
const char kSystemKey[] = "Software\\Dranholm\\Morvane3\\System";
const char kOldSystemKey[] = "Software\\Dranholm\\Morvane\\System";

LONG OpenSystem(HKEY* key, DWORD access) {
  LONG rc = OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, access, key);
  if (rc != ERROR_SUCCESS) rc = OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kOldSystemKey, 0, access, key);
  return rc;
}

bool ReadAdsPath(const char* name, std::string& path) {
  CMvOsRegKey key;
  // The holder's overloaded & yields the address of the handle inside it, which is what makes this
  // cast work. The holder must be empty, since the open overwrites the handle without closing it.
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return false;
  char buf[1024];
  DWORD size = sizeof(buf), type = 0;
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  // The assignment below reads up to the first NUL, so the last byte is set to keep it inside buf.
  buf[sizeof(buf) - 1] = '\0';
  path = buf;
  // An empty value stays empty, because adding "/" would turn it into the root directory.
  if (!path.empty() && path.back() != '/') path += '/';
  return true;
}

}  // namespace

long RegOpenMorvaneSystemKey(void** key, bool readOnly) {
  if (!key) return 3;
  return OpenSystem(reinterpret_cast<HKEY*>(key), readOnly ? KEY_READ : KEY_ALL_ACCESS) ==
                 ERROR_SUCCESS
             ? 0
             : 3;
}

// Unlike the overload above, passes the access mask on as given and returns the registry's own
// code instead of folding failures into 3.
long RegOpenMorvaneSystemKey(void*, unsigned, unsigned access, void** key) {
  return OpenSystem(reinterpret_cast<HKEY*>(key), access);
}

long MorvRegCloseKey(void* key) { return OsRegCloseKey(static_cast<HKEY>(key)); }

bool MorvRegReadLockedMemSize64(unsigned long long& size) {
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return false;
  DWORD type = 0;
  // Asks for the type alone, so that the second query can use a variable of the matching width.
  // Types other than REG_DWORD and REG_QWORD give false and leave size untouched.
  if (OsRegQueryValueExA(key, "LockedMemSize", nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  if (type == REG_DWORD) {
    DWORD v = 0, n = sizeof(v);
    if (OsRegQueryValueExA(key, "LockedMemSize", nullptr, &type, reinterpret_cast<BYTE*>(&v), &n) !=
        ERROR_SUCCESS)
      return false;
    size = v;
    return true;
  }
  if (type == REG_QWORD) {
    unsigned long long v = 0;
    DWORD n = sizeof(v);
    if (OsRegQueryValueExA(key, "LockedMemSize", nullptr, &type, reinterpret_cast<BYTE*>(&v), &n) !=
        ERROR_SUCCESS)
      return false;
    size = v;
    return true;
  }
  return false;
}

long MorvRegImpersonatedFileAccessEnabledEx(char* user, unsigned long& userSize, char* password,
                                            unsigned long& passwordSize, char* domain,
                                            unsigned long& domainSize, bool& enabled, bool) {
  // Cleared first, so that an early return cannot leave the caller with access enabled.
  enabled = false;
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return 3;
  DWORD flag = 0, n = sizeof(flag), type = 0;
  // A missing flag is no error: the three texts are still read, and enabled stays false.
  bool haveFlag = OsRegQueryValueExA(key, "ImpersonatedFileAccess", nullptr, &type,
                                     reinterpret_cast<BYTE*>(&flag), &n) == ERROR_SUCCESS;
  struct Item {
    const char* name;
    char* buf;
    unsigned long size;
  } items[] = {{"ImpersonateUserName", user, userSize},
               {"ImpersonatePassword", password, passwordSize},
               {"ImpersonateUserDomain", domain, domainSize}};
  for (Item& it : items) {
    DWORD sz = it.size > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<DWORD>(it.size);
    LONG rc =
        OsRegQueryValueExA(key, it.name, nullptr, &type, reinterpret_cast<BYTE*>(it.buf), &sz);
    // The texts are read in order and the first failure ends the call, so buffers before it may
    // already be filled.
    if (rc != ERROR_SUCCESS) return rc;
  }
  enabled = haveFlag && flag != 0;
  return 0;
}

bool ReadMvAdsWin32PathA(std::string& path) { return ReadAdsPath("MvAdsWin32Path", path); }
bool ReadMvAdsWin64PathA(std::string& path) { return ReadAdsPath("MvAdsWin64Path", path); }

long MorvRegDeleteKeyA(const char*) { return 0; }
