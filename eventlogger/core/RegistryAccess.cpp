// The event logger's registry settings.
#include "eventlogger/core/RegistryAccess.h"

#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "eventlogger/base/StringHelpers.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace MvEventLoggerUm {
namespace {

// Serves the logger's settings from two sources: system folders come through MorvReg::ReadRegPath,
// the logger's own values from this key under HKEY_LOCAL_MACHINE. The OS-log values share one
// reader that goes a subkey deeper, and the last unique id is the one value written back. Key
// handles are closed by the Key scope object, so early returns need no cleanup.
constexpr const char* kKey = "Software\\Dranholm\\Morvane3\\EventLogger";
constexpr DWORD kReadAccess = 0x20219;
constexpr DWORD kWriteAccess = 0x20206;
constexpr DWORD kCreateAccess = 0x202;
constexpr size_t kPathBuffer = 1024;

// Closes a key handle at the end of a scope.
struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) OsRegCloseKey(h);
  }
};

bool ReadDword(HKEY key, const char* name, uint32_t& value) {
  // Read into a local first, so a failed query leaves the caller's value, often a default,
  // untouched.
  uint32_t v = 0;
  DWORD size = sizeof(v);
  if (OsRegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size) != 0)
    return false;
  value = v;
  return true;
}

bool ReadPath(std::string& path, EMorvRegPathType kind) {
  if (!MorvReg::ReadRegPath(path, kind, true, 0)) {
    // The caller gets an empty path on failure, not whatever the helper may have left in it.
    path.clear();
    return false;
  }
  // Callers get forward slashes: "C:\Boot\" becomes "C:/Boot/".
  MvEventLoggerCommon::StringHelpers::ReplaceAll(path, "\\", "/");
  return true;
}

}  // namespace

bool RegistryAccess::TryReadResourcePath(std::string& path) {
  return ReadPath(path, eMorvRegResourcePath);
}

bool RegistryAccess::TryReadBootProjectPath(std::string& path) {
  return ReadPath(path, eMorvRegBootPath);
}

// On failure the caller's path stays as it was, unlike in ReadPath, and the stored slashes are
// kept.
bool RegistryAccess::TryReadDatabasePath(std::string& path) {
  Key key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, kReadAccess, &key.h) != 0) return false;
  // One byte more than the largest accepted value, always 0: a value that fills the buffer
  // without a terminator cannot be read past.
  char buffer[kPathBuffer + 1] = {};
  DWORD size = kPathBuffer;
  if (OsRegQueryValueExA(key.h, "DatabaseDir", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                         &size) != 0)
    return false;
  size_t n = strnlen(buffer, kPathBuffer);
  // The longest accepted folder has 1023 characters; 1024 without a terminator are refused, not
  // cut.
  if (n >= kPathBuffer) return false;  // no terminator inside the buffer: too long
  path.assign(buffer, n);
  return true;
}

uint32_t RegistryAccess::GetMaxDatabaseSize() {
  Key key;
  uint32_t v = kDefaultMaxDatabaseSize;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, kReadAccess, &key.h) != 0) return v;
  if (!ReadDword(key.h, "MaxDatabaseSize", v)) return kDefaultMaxDatabaseSize;
  return v;
}

uint32_t RegistryAccess::ReadOsEventLogValue(const char* name, uint32_t fallback) {
  Key key, sub;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, kReadAccess, &key.h) != 0) return fallback;
  // The fallback works by subkey, not by value: once "OsEventLog" opens, a value missing there
  // gives the default even if "WindowsEventLog" holds it.
  if (OsRegOpenKeyExA(key.h, "OsEventLog", 0, kReadAccess, &sub.h) != 0 &&
      OsRegOpenKeyExA(key.h, "WindowsEventLog", 0, kReadAccess, &sub.h) != 0)
    return fallback;
  uint32_t v = fallback;
  return ReadDword(sub.h, name, v) ? v : fallback;
}

uint32_t RegistryAccess::GetOsEventLogTypesSupported() {
  // A missing value gives 0, which clears both kind bits in OsEventLogBase, so nothing is copied
  // until this is configured.
  return ReadOsEventLogValue("TypesSupported", 0);
}

uint32_t RegistryAccess::GetOsEventLogMinLogLevel() {
  return ReadOsEventLogValue("MinLogLevel", 0);
}

uint32_t RegistryAccess::GetOsEventLogLocaleId() {
  // A stored 0 is passed on and makes OsEventLogBase use the process locale; a missing value gives
  // 1033.
  return ReadOsEventLogValue("LogLocaleId", kDefaultLocaleId);
}

uint32_t RegistryAccess::GetOsEventLogBackendPreference() {
  return ReadOsEventLogValue("BackendSwitch", 0);
}

bool RegistryAccess::WriteLastUniqueId(uint32_t id) {
  Key key;
  LONG rc = OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, kWriteAccess, &key.h);
  // Only a missing key leads to its creation; other open errors end in false.
  if (rc == 2) {
    key.h = nullptr;
    rc = OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, kCreateAccess, nullptr, &key.h,
                           nullptr);
  }
  if (rc != 0) return false;
  return OsRegSetValueExA(key.h, "LastUniqueId", 0, 4, reinterpret_cast<const BYTE*>(&id),
                          sizeof(id)) == 0;
}

std::string RegistryAccess::GetEventMessagesFolder() {
  std::string path;
  if (!MorvReg::ReadRegPath(path, eMorvRegTargetPath, true, 0)) return std::string();
  // Appended without a separator, so the target path must already end in one: "C:\Target\" gives
  // "C:/Target/EventMessages/".
  path += "EventMessages/";
  MvEventLoggerCommon::StringHelpers::ReplaceAll(path, "\\", "/");
  return path;
}

std::string RegistryAccess::GetTargetFolder() {
  std::string path;
  if (!MorvReg::ReadRegPath(path, eMorvRegTargetPath, true, 0)) return std::string();
  // Returned as the helper gave it, with its slashes unchanged; an empty string means failure.
  return path;
}

}  // namespace MvEventLoggerUm
