// Registry path readers of libMvSystem (see MvRegPathReaders.h).
#include "ams/registry/MvRegPathReaders.h"

#include <cstdio>
#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvXmlRegistry.h"

namespace {

// Turns configured directories in the registry into path strings. The directory readers describe a
// value, its fallback and its separator rule in a Reader and pass it to Read, which opens the
// version key, fetches the text through ReadSz and closes the key again. The core dump and boot
// data readers open fixed keys of their own instead. Placeholder expansion sits on top and calls
// the same readers. Nothing is cached, so a changed registry value shows at the next call.
const char kProductKey[] = "Software\\Dranholm\\Morvane3";

// A string value read into a 1024-byte buffer; longer values count as missing.
bool ReadSz(HKEY key, const char* name, CString& out) {
  // A text of any other type than the two string types also counts as missing. out is assigned
  // only on success, so a caller can try a second value or keep its old text.
  char buf[1024];
  DWORD size = sizeof(buf), type = 0;
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  // The stored bytes need not end in a zero, and a value that fills the buffer would otherwise let
  // the assignment run past it.
  buf[sizeof(buf) - 1] = '\0';
  out = buf;
  return true;
}

// The empty check keeps the index from becoming -1. An empty text therefore counts as having no
// separator, which is why Read tests for it separately.
bool EndsIn(const CString& s, const char* chars) {
  return !s.IsEmpty() && strchr(chars, s[s.GetLength() - 1]) != nullptr;
}

// Holds only pointers, so the strings must live until Read returns. The suffix is applied to the
// fallback value alone, never to the value itself.
struct Reader {
  const char* value;
  const char* fallback;  // null: none
  const char* suffix;
  const char* endings;  // null: no separator added
};

bool Read(const Reader& r, CString& out) {
  CString name = OsMorvRegCurrentVersionKeyNameA(CString());
  HKEY key = nullptr;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  bool ok = ReadSz(key, r.value, out);
  // The suffix is joined directly to the stored text: without ConfigDir, an InstallDir of
  // "C:\App\" gives "C:\App\Config\". A value that exists but is empty counts as found, so it
  // neither takes the fallback nor gets a separator.
  if (!ok && r.fallback && ReadSz(key, r.fallback, out)) {
    out += r.suffix;
    ok = true;
  }
  if (ok && r.endings && !out.IsEmpty() && !EndsIn(out, r.endings)) out += '\\';
  OsRegCloseKey(key);
  return ok;
}

}  // namespace

CString OsMorvRegCurrentVersionKeyNameA(CString suffix) {
  CString name = kProductKey;
  HKEY key = nullptr;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    // Room for nine characters and the terminator.
    char ver[10];
    DWORD size = sizeof(ver), type = 0;
    if (OsRegQueryValueExA(key, "CurrentVersion", nullptr, &type, reinterpret_cast<BYTE*>(ver),
                           &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
      ver[sizeof(ver) - 1] = '\0';
      name += "\\";
      name += ver;
    }
    OsRegCloseKey(key);
  }
  name += suffix;
  return name;
}

bool OsMorvRegReadTargetPathA(CString& out) {
  return Read({"TargetDir", "InstallDir", "Target\\", "\\/"}, out);
}
bool OsMorvRegReadBootPrjPathA(CString& out) {
  return Read({"BootDir", "InstallDir", "Boot\\", "\\/"}, out);
}
bool OsMorvRegReadConfigPathA(CString& out) {
  return Read({"ConfigDir", "InstallDir", "Config\\", "\\/"}, out);
}
bool OsMorvRegReadRepositoryPathA(CString& out) {
  return Read({"RepositoryDir", "InstallDir", "Repository\\", "\\/"}, out);
}
bool OsMorvRegReadDriverAutoLoadPathA(CString& out) {
  return Read({"DriverAutoLoadDir", "AutoLoad", "AutoLoad\\", "\\/"}, out);
}
bool OsMorvRegReadDriverAutoInstallPathA(CString& out) {
  return Read({"DriverAutoInstallDir", "AutoInstall", "AutoInstall\\", "\\"}, out);
}
bool OsMorvRegReadInstallPathA(CString& out) {
  return Read({"InstallDir", nullptr, "", "\\/"}, out);
}
bool OsMorvRegReadDataPathA(CString& out) { return Read({"DataDir", nullptr, "", "\\/"}, out); }

// The cast makes numbers above INT_MAX negative in the name; even then the longest name takes 20
// bytes. With no endings given, the stored text comes back without an added separator.
bool OsMorvRegReadUserPathA(unsigned n, CString& out) {
  char name[32];
  snprintf(name, sizeof(name), "UserPath%d", static_cast<int>(n));
  return Read({name, nullptr, "", nullptr}, out);
}

// This key carries no version. When the key or its value is missing, the boot project path is the
// answer, including that reader's own fallback.
bool OsMorvRegGetPlc30CoreDumpPathA(CString& out) {
  HKEY key = nullptr;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\Plc", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    bool ok = ReadSz(key, "CoreDumpDir", out);
    OsRegCloseKey(key);
    if (ok) {
      if (!EndsIn(out, "\\")) out += '\\';
      return true;
    }
  }
  return OsMorvRegReadBootPrjPathA(out);
}

// On success the caller owns the key and must close it, as OsReadBootDataPathA does.
long OsRegOpenMorvaneSystemKey(void*, unsigned, unsigned, void** out) {
  if (!RegistryAccess(false, false)) return ERROR_ACCESS_DENIED;
  HKEY* key = reinterpret_cast<HKEY*>(out);
  LONG rc =
      OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0, KEY_READ, key);
  if (rc != ERROR_SUCCESS)
    rc = OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane\\System", 0, KEY_READ,
                         key);
  return rc;
}

bool OsReadBootDataPathA(CString& out) {
  HKEY key = nullptr;
  if (OsRegOpenMorvaneSystemKey(nullptr, 0, 0, reinterpret_cast<void**>(&key)) != ERROR_SUCCESS)
    return false;
  bool ok = ReadSz(key, "BootDataPath", out);
  OsRegCloseKey(key);
  return ok;
}

void OsMorvExpandEnvironmentStringsA(CString& text) {
  struct Item {
    const char* placeholder;
    bool (*read)(CString&);
  } items[] = {
      {"%MV_INSTALLPATH%", OsMorvRegReadInstallPathA},
      {"%MV_CONFIGPATH%", OsMorvRegReadConfigPathA},
      {"%MV_TARGETPATH%", OsMorvRegReadTargetPathA},
      {"%MV_BOOTPRJPATH%", OsMorvRegReadBootPrjPathA},
      {"%MV_DRIVERAUTOINSTALLPATH%", OsMorvRegReadDriverAutoInstallPathA},
      {"%MV_DRIVERAUTOLOADPATH%", OsMorvRegReadDriverAutoLoadPathA},
  };
  // Entries run in table order, so a placeholder inside an inserted path is still expanded if its
  // entry comes later. The readers add the separator: "%MV_INSTALLPATH%bin" with InstallDir
  // "C:\App" becomes "C:\App\bin".
  for (const Item& it : items) {
    if (text.Find(it.placeholder) < 0) continue;
    CString path;
    // If the path cannot be read, the placeholder stays in the text.
    if (it.read(path)) text.Replace(it.placeholder, path);
  }
}
