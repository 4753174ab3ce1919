// Configured directory paths of the daemon: each kind resolves to the first value of its
// candidate list that exists in the version key (or a system-key or PLC-key value), with the
// candidate's suffix and a trailing "/"; plus the version key name and placeholder expansion.
#include "sysutil/regpath/MorvRegPath.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace {

// Turns a directory kind into text held in registry values, and builds placeholder expansion and
// the environment block on top of that lookup. MorvRegReadPath sends a kind to the table walk, to
// the system key or to the PLC functions, and the PLC functions come back through it for the boot
// directory. Along that path size enters as the buffer's capacity and leaves as the size needed,
// so the capacity is saved before size is overwritten. A step that finds nothing leaves size
// alone, which lets the next fallback start from the same capacity.
const char kProductKey[] = "Software\\Dranholm\\Morvane3";
const char kPlcKey[] = "Software\\Dranholm\\Morvane3\\Plc";

struct Candidate {
  const char* value;
  const char* suffix;
};

// Candidates are tried in the order written, and a list shorter than four ends at the null value
// that aggregate initialization leaves. Kind 7 fills all four, so there the array bound ends the
// walk.
struct KindDef {
  uint32_t kind;
  bool slash;
  Candidate c[4];
};

// With no "CustomConfigDir" but a "DataDir" of "/var/mv", kind 2 resolves to
// "/var/mv/CustomConfig/".
const KindDef kKinds[] = {
    {0, true, {{"InstallDir", ""}}},
    {1, true, {{"ConfigDir", ""}, {"InstallDir", "Config/"}}},
    {2,
     true,
     {{"CustomConfigDir", ""}, {"DataDir", "CustomConfig/"}, {"InstallDir", "CustomConfig/"}}},
    {3, true, {{"TargetDir", ""}, {"InstallDir", "Target/"}}},
    {4, true, {{"SystemDir", ""}, {"InstallDir", "System/"}}},
    {5, true, {{"BootDir", ""}, {"DataDir", "Boot/"}, {"InstallDir", "Boot/"}}},
    {7,
     true,
     {{"RepositoryDir", ""},
      {"DataDir", "Repository/"},
      {"KexInstallDir", "Repository/"},
      {"InstallDir", "Repository/"}}},
    {10, true, {{"ResourceDir", ""}, {"TargetDir", "Resource/"}, {"InstallDir", "Resource/"}}},
    {11, true, {{"DriverDir", ""}, {"InstallDir", "Driver/"}}},
    {12,
     true,
     {{"DriverAutoInstallDir", ""},
      {"DriverDir", "AutoInstall/"},
      {"InstallDir", "Driver/AutoInstall/"}}},
    {13,
     true,
     {{"DriverAutoLoadDir", ""}, {"DriverDir", "AutoLoad/"}, {"InstallDir", "Driver/AutoLoad/"}}},
    {15, false, {{"CurrentProject", ""}}},
    {17, true, {{"DataDir", ""}, {"InstallDir", ""}}},
    {19, true, {{"UmRuntimeDir", ""}, {"DataDir", "Runtimes/"}, {"InstallDir", "Runtimes/"}}},
    {20, true, {{"AmsUnixSocketDir", ""}}},
    {22, true, {{"KexInstallDir", ""}, {"InstallDir", ""}}},
};

// A null buffer goes only with size 0 and a real buffer only with a size above 0; other pairs are
// refused before the registry is asked.
bool Disagree(const char* buf, unsigned long size) { return buf ? size == 0 : size != 0; }

// The registry takes a 32-bit size while unsigned long may be wider. A plain cast would turn
// 0x100000010 into 0x10, so larger capacities are clamped.
DWORD Cap32(unsigned long v) { return v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<DWORD>(v); }

// Queries a string value into buf with capacity `cap`; the size receives the size reported.
// Values of other types count as missing.
LONG QueryString(HKEY key, const char* name, char* buf, unsigned long cap, unsigned long& size) {
  DWORD type = 0, sz = Cap32(cap);
  LONG rc = OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &sz);
  // The type is looked at only when the value exists. A number under a candidate's name thus
  // counts as absent, and the walk goes on to the next candidate with size untouched.
  if ((rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) && type != REG_SZ && type != REG_EXPAND_SZ)
    return ERROR_FILE_NOT_FOUND;
  // TextLen later runs strlen over buf, so the last byte reported is forced to be the terminator.
  if (rc == ERROR_SUCCESS && buf && sz > 0) buf[sz - 1] = '\0';
  size = sz;
  return rc;
}

// The text in buf, when rc says it holds one.
size_t TextLen(const char* buf, int rc) { return (buf && rc == eMorvRegPathOk) ? strlen(buf) : 0; }

// Appends `suffix` (n > 0) after the found text; a "/" is put in between when the text does not
// end in one, so that the suffix never runs into the last directory name.
int ApplySuffix(char* buf, unsigned long& size, unsigned long cap, int rc, const char* suffix) {
  size_t n = strlen(suffix);
  if (n == 0) return rc;
  size_t len = TextLen(buf, rc);
  // Without a readable text (size query or short buffer) its last character is unknown, so a
  // separator is counted in case it is needed. A size query can therefore answer slightly more
  // than the final text takes.
  bool sep = !buf || rc != eMorvRegPathOk || (len > 0 && buf[len - 1] != '/');
  size_t add = n + (sep ? 1 : 0);
  if (buf) {
    // size already counts the terminator, so only the added characters are compared. "/opt/mv"
    // with size 8 and suffix "Config/" adds 8 and needs 16 bytes.
    if (rc == eMorvRegPathOk && len > 0 && size + add <= cap) {
      if (sep) buf[len++] = '/';
      memcpy(buf + len, suffix, n + 1);
    } else {
      buf[0] = '\0';
      rc = eMorvRegPathShortBuffer;
    }
  }
  size += add;
  return rc;
}

// Ends a found text in exactly one added "/" at most, and raises size by that character. For a
// size query the "/" is counted without knowing whether the text has one, and the result is Ok
// because there is no buffer to be short.
int ApplySlash(char* buf, unsigned long& size, unsigned long cap, int rc) {
  size_t len = TextLen(buf, rc);
  if (buf && rc == eMorvRegPathOk && len > 0) {
    if (buf[len - 1] == '/') return rc;
    // The two extra bytes are the "/" and the terminator: a text of 7 characters needs a capacity
    // of 9.
    if (len + 2 <= cap) {
      buf[len] = '/';
      buf[len + 1] = '\0';
      size += 1;
      return rc;
    }
    buf[0] = '\0';
    size += 1;
    return eMorvRegPathShortBuffer;
  }
  if (buf) buf[0] = '\0';
  size += 1;
  return buf ? eMorvRegPathShortBuffer : eMorvRegPathOk;
}

// Builds the product key name plus "\" and the "CurrentVersion" value, so a value of "3.1" gives
// "Software\Dranholm\Morvane3\3.1". A failure to open the product key is answered with the path
// code 3, while a failing read returns the registry's own code.
LONG VersionKeyName(std::string& out) {
  HKEY key = nullptr;
  LONG rc = OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return eMorvRegPathNoVersionKey;
  // Holds a version of at most nine characters and its terminator; a longer one makes the query,
  // and so the whole lookup, fail.
  char ver[10];
  unsigned long size = 0;
  rc = QueryString(key, "CurrentVersion", ver, sizeof(ver), size);
  OsRegCloseKey(key);
  if (rc != ERROR_SUCCESS) return rc;
  out = std::string(kProductKey) + "\\" + ver;
  return ERROR_SUCCESS;
}

int ReadCandidates(char* buf, unsigned long& size, const KindDef& def, unsigned index) {
  unsigned long cap = size;
  std::string name;
  if (VersionKeyName(name) != ERROR_SUCCESS || name.size() >= 1024) return eMorvRegPathNoVersionKey;
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return eMorvRegPathNoVersionKey;
  int rc = eMorvRegPathNotFound;
  const Candidate* found = nullptr;
  for (const Candidate& c : def.c) {
    if (!c.value) break;
    // For kind 17 an index that is negative as a signed number, such as 0xFFFFFFFF, limits the
    // search to "DataDir" and suppresses the "InstallDir" fallback.
    if (def.kind == 17 && &c != &def.c[0] && static_cast<int32_t>(index) < 0) break;
    if (Disagree(buf, cap)) return eMorvRegPathBadBuffer;
    // Every candidate is read with the caller's capacity.
    unsigned long got = 0;
    LONG q = QueryString(key, c.value, buf, cap, got);
    // A value that exists but does not fit still ends the search. Going on would answer with a
    // lower-ranked directory merely because the caller's buffer was small.
    if (q == ERROR_SUCCESS || q == ERROR_MORE_DATA) {
      size = got;
      rc = q == ERROR_SUCCESS ? eMorvRegPathOk : eMorvRegPathShortBuffer;
      found = &c;
      break;
    }
  }
  if (!found) return rc;
  // The suffix goes on first, so that the slash step looks at the end of the complete path and
  // adds nothing after a suffix such as "Config/".
  rc = ApplySuffix(buf, size, cap, rc, found->suffix);
  if (def.slash) rc = ApplySlash(buf, size, cap, rc);
  return rc;
}

int ReadSystemKind(char* buf, unsigned long& size, EMorvRegPathType kind, unsigned index) {
  unsigned long cap = size;
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0)
    return eMorvRegPathBadBuffer;
  if (Disagree(buf, cap)) return eMorvRegPathBadBuffer;
  char name[32];
  switch (kind) {
    case eMorvRegSysCtrlPath: snprintf(name, sizeof(name), "SysCtrlPath"); break;
    case eMorvRegLogViewerPath: snprintf(name, sizeof(name), "LogViewerPath"); break;
    case eMorvRegUserPath:
      // The index is printed as a signed number, so 0xFFFFFFFF names "UserPath-1". Even the
      // longest result, 19 characters, fits in name.
      snprintf(name, sizeof(name), "UserPath%d", static_cast<int>(index));
      break;
    default: snprintf(name, sizeof(name), "BootDataPath"); break;
  }
  unsigned long got = 0;
  LONG q = QueryString(key, name, buf, cap, got);
  if (q != ERROR_SUCCESS && q != ERROR_MORE_DATA) return eMorvRegPathNotFound;
  size = got;
  int rc = q == ERROR_SUCCESS ? eMorvRegPathOk : eMorvRegPathShortBuffer;
  // User paths are handed back as stored, without a "/" added; the other system kinds get one.
  if (kind != eMorvRegUserPath) rc = ApplySlash(buf, size, cap, rc);
  return rc;
}

// Reads `name` of the PLC key: 0 found (slash applied), 1 short buffer, -1 go on.
int ReadPlcValue(char* buf, unsigned long& size, const char* name) {
  unsigned long cap = size;
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kPlcKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  // Going on is enough here, because the fallback lookup repeats this check and reports the
  // mismatch itself.
  if (Disagree(buf, cap)) return -1;
  unsigned long got = 0;
  LONG q = QueryString(key, name, buf, cap, got);
  if (q == ERROR_SUCCESS) {
    size = got;
    return ApplySlash(buf, size, cap, eMorvRegPathOk);
  }
  if (q == ERROR_MORE_DATA) {
    size = got + 1;  // room for the "/"
    if (buf) buf[0] = '\0';
    return eMorvRegPathShortBuffer;
  }
  return -1;
}

// Prefers "BootDir" of the PLC key and otherwise appends "Plc/" to the general boot directory.
// That inner call uses a table kind, so it does not come back here.
int ReadPlcBoot(char* buf, unsigned long& size) {
  int rc = ReadPlcValue(buf, size, "BootDir");
  if (rc >= 0) return rc;
  unsigned long cap = size;
  rc = MorvRegReadPath(buf, size, eMorvRegBootPath, false, 0);
  if (rc > eMorvRegPathShortBuffer) return rc;
  size_t len = TextLen(buf, rc);
  if (buf) {
    // The boot path already ends in "/", so no separator is needed. "/var/mv/Boot/" has 13
    // characters and needs 13 + 4 + 1 = 18 bytes with "Plc/".
    if (rc == eMorvRegPathOk && len + 4 + 1 <= cap) {
      memcpy(buf + len, "Plc/", 5);
    } else {
      buf[0] = '\0';
      rc = eMorvRegPathShortBuffer;
    }
  }
  size += 4;
  return rc;
}

// Takes "CoreDumpDir" of the PLC key, or else "CoreDump/" below the PLC boot directory, which has
// its own fallback. The last resort is thus the general boot directory followed by
// "Plc/CoreDump/".
int ReadCoreDump(char* buf, unsigned long& size) {
  int rc = ReadPlcValue(buf, size, "CoreDumpDir");
  if (rc >= 0) return rc;
  // Saved before ReadPlcBoot replaces size with the size of its own result; the failed read above
  // has left it unchanged.
  unsigned long cap = size;
  rc = ReadPlcBoot(buf, size);
  if (rc > eMorvRegPathShortBuffer) return rc;
  size_t len = TextLen(buf, rc);
  if (buf) {
    if (rc == eMorvRegPathOk && len > 0 && size + 9 <= cap) {
      memcpy(buf + len, "CoreDump/", 10);
    } else {
      buf[0] = '\0';
      rc = eMorvRegPathShortBuffer;
    }
  }
  size += 9;
  return rc;
}

struct Placeholder {
  const char* text;
  EMorvRegPathType kind;
};
const Placeholder kPlaceholders[] = {
    {"%MV_INSTALLPATH%", eMorvRegInstallPath},
    {"%MV_CONFIGPATH%", eMorvRegConfigPath},
    {"%MV_CUSTOMCONFIGPATH%", eMorvRegCustomConfigPath},
    {"%MV_TARGETPATH%", eMorvRegTargetPath},
    {"%MV_SYSTEMPATH%", eMorvRegSystemPath},
    {"%MV_BOOTPRJPATH%", eMorvRegBootPath},
    {"%MV_RESOURCEPATH%", eMorvRegResourcePath},
    {"%MV_REPOSITORYPATH%", eMorvRegRepositoryPath},
    {"%MV_DRIVERPATH%", eMorvRegDriverPath},
    {"%MV_DRIVERAUTOINSTALLPATH%", eMorvRegDriverAutoInstallPath},
    {"%MV_DRIVERAUTOLOADPATH%", eMorvRegDriverAutoLoadPath},
    {"%MV_DATAPATH%", eMorvRegDataPath},
    {"%MV_KEXINSTALLPATH%", eMorvRegKexInstallPath},
};

void ReplaceAll(std::string& s, const std::string& what, const std::string& with) {
  // The search resumes behind the inserted text, so a path that contains the placeholder itself
  // cannot make the loop run forever.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + with.size()))
    s.replace(p, what.size(), with);
}

// Replaces the placeholders in table order and leaves one whose directory cannot be read as it is
// in the text. A path put in early is itself searched for the placeholders that come later in the
// table.
std::string Expand(const char* text, bool flag) {
  std::string s = text;
  for (const Placeholder& p : kPlaceholders) {
    if (s.find(p.text) == std::string::npos) continue;
    std::string path;
    if (MorvReg::ReadRegPath(path, p.kind, flag, 0)) ReplaceAll(s, p.text, path);
  }
  // The prefix has 12 characters, so offset 12 must be one digit and offset 13 the closing "%".
  // "%MV_USERPATH3%" reads index 3 and replaces 14 characters. Only the first occurrence of the
  // prefix is looked at.
  size_t pos = s.find("%MV_USERPATH");
  if (pos != std::string::npos && pos + 13 < s.size() && s[pos + 12] >= '0' && s[pos + 12] <= '9' &&
      s[pos + 13] == '%') {
    std::string path;
    if (MorvReg::ReadRegPath(path, eMorvRegUserPath, flag,
                             static_cast<unsigned>(s[pos + 12] - '0')))
      s.replace(pos, 14, path);
  }
  return s;
}

// The suffix is appended as given, so a subkey needs its own leading "\". size is written only
// when the buffer is missing or too short; on success and on a failed version lookup it keeps the
// caller's value.
long CopyKeyName(char* buf, unsigned long& size, const char* suffix) {
  std::string name;
  LONG rc = VersionKeyName(name);
  if (rc != ERROR_SUCCESS) return rc;
  if (suffix) name += suffix;
  if (!buf || name.size() + 1 > size) {
    size = name.size() + 1;
    return ERROR_MORE_DATA;
  }
  memcpy(buf, name.c_str(), name.size() + 1);
  return ERROR_SUCCESS;
}

}  // namespace

int MorvRegReadPath(char* buf, unsigned long& size, EMorvRegPathType kind, bool, unsigned index) {
  switch (kind) {
    case eMorvRegSysCtrlPath:
    case eMorvRegLogViewerPath:
    case eMorvRegUserPath:
    case eMorvRegBootDataPath: return ReadSystemKind(buf, size, kind, index);
    case eMorvRegPlcBootPath: return ReadPlcBoot(buf, size);
    case eMorvRegCoreDumpPath: return ReadCoreDump(buf, size);
    default: break;
  }
  for (const KindDef& def : kKinds)
    if (def.kind == kind) return ReadCandidates(buf, size, def, index);
  // Reached by numbers that neither the switch nor the table knows, such as 18.
  return eMorvRegPathUnsupported;
}

int MorvRegWritePath(const char* path, EMorvRegPathType kind, bool, unsigned index) {
  const char* name = nullptr;
  switch (kind) {
    case eMorvRegBootPath: name = "BootDir"; break;
    case eMorvRegResourcePath: name = "ResourceDir"; break;
    case eMorvRegCurrentProject: name = "CurrentProject"; break;
    case eMorvRegUserPath: break;
    default: return eMorvRegPathUnsupported;
  }
  CMvOsRegKey key;
  // Declared outside the branch because name points into it until the value is written.
  char userName[32];
  if (kind == eMorvRegUserPath) {
    if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), false) != 0)
      return eMorvRegPathNoVersionKey;
    snprintf(userName, sizeof(userName), "UserPath%d", static_cast<int>(index));
    name = userName;
  } else {
    std::string ver;
    if (VersionKeyName(ver) != ERROR_SUCCESS ||
        OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, ver.c_str(), 0, KEY_WRITE, &key) != ERROR_SUCCESS)
      return eMorvRegPathNoVersionKey;
  }
  // Tested only after the key is open, so a null path is reported as such only when the key could
  // be opened. It must come before strlen.
  if (!path) return eMorvRegPathBadBuffer;
  LONG rc = OsRegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(path),
                             static_cast<DWORD>(strlen(path)));
  return rc == ERROR_SUCCESS ? eMorvRegPathOk : eMorvRegPathBadBuffer;
}

long MorvRegPath(char* buf, unsigned long& size, const char* suffix) {
  return CopyKeyName(buf, size, suffix);
}

long MorvRegCurrentVersionKeyNameEx(char* buf, unsigned long& size, const char* suffix) {
  return CopyKeyName(buf, size, suffix);
}

long MorvRegExpandEnvironmentStringsEx(const char* text, char* out, unsigned long& size,
                                       bool flag) {
  std::string s = Expand(text, flag);
  // Counts the terminator. Unlike the key name functions, this one sets size on success too.
  unsigned long need = s.size() + 1;
  if (!out || size < need) {
    size = need;
    return ERROR_MORE_DATA;
  }
  memcpy(out, s.c_str(), need);
  size = need;
  return ERROR_SUCCESS;
}

// Modes other than 0 and 1 give an empty block. The block comes from calloc and belongs to the
// caller, who returns it through MorvFreeEnvironmentStringsEx; size counts the closing NULs. When
// the allocation fails the result is null and size is unchanged.
char* MorvGetEnvironmentStringsEx(int mode, bool flag, unsigned long& size) {
  std::string block;
  if (mode == 0 || mode == 1) {
    for (const Placeholder& p : kPlaceholders) {
      std::string value = Expand(p.text, flag);
      // Text that comes back unchanged means the directory could not be read, so the entry is left
      // out.
      if (value == p.text) continue;
      // Cuts the percent signs off both ends: "%MV_DATAPATH%" becomes "MV_DATAPATH".
      std::string name(p.text + 1, strlen(p.text) - 2);
      block += name + "=" + value;
      block += '\0';
    }
  }
  // Without entries there is no NUL from a last entry, so one is put in to make the block end in
  // two.
  if (block.empty()) block.assign(1, '\0');
  block += '\0';
  char* out = static_cast<char*>(calloc(block.size(), 1));
  if (!out) return nullptr;
  memcpy(out, block.data(), block.size());
  size = block.size();
  return out;
}

bool MorvFreeEnvironmentStringsEx(const char* block) {
  free(const_cast<char*>(block));
  return true;
}
