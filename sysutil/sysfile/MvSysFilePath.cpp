// ADS path resolution of the file helpers: payload text, separator normalisation, placeholder
// expansion and the kind table that joins a name to a configured directory.
#include <cstring>

#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegPath.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {

// The configured directory of a kind, or 0 for the kinds that take the name itself; false for
// kind 3 and unknown kinds (the ADS code in `rc`).
bool KindDirectory(uint32_t kind, EMorvRegPathType& type, unsigned& index, int& rc) {
  // Stays 0 for the kinds with a fixed directory; the range 11 to 19 below is the one place that
  // changes it.
  index = 0;
  switch (kind) {
    case 2:
    case 4: type = eMorvRegBootPath; return true;
    case 5: type = eMorvRegTargetPath; return true;
    case 6: type = eMorvRegConfigPath; return true;
    case 7: type = eMorvRegInstallPath; return true;
    case 8: type = eMorvRegRepositoryPath; return true;
    case 10: type = eMorvRegDataPath; return true;
    case 3: rc = MvSysFile::kInvalidOffset; return false;
    default: break;
  }
  // Nine kinds share one path type and are told apart by the index: kind 11 gives index 1, kind 19
  // gives index 9.
  if (kind >= 11 && kind <= 19) {
    type = eMorvRegUserPath;
    index = kind - 10;
    return true;
  }
  rc = MvSysFile::kNotFound;
  return false;
}

// The text ends at the first NUL or after `length` bytes, whichever comes first, so the payload
// needs no terminator. A null payload gives empty text.
std::string PayloadText(uint32_t length, const void* payload) {
  if (payload == nullptr) return std::string();
  const char* p = static_cast<const char*>(payload);
  return std::string(p, strnlen(p, length));
}

}  // namespace

// Works in two passes: the first, without a buffer, must answer ERROR_MORE_DATA and yield the
// size, the second fills the buffer. Any other outcome leaves `text` as it was, and callers get no
// notice of it.
void MorvReg::ExpandEnvStrings(std::string& text, bool flag) {
  unsigned long size = 0;
  if (MorvRegExpandEnvironmentStringsEx(text.c_str(), nullptr, size, flag) != ERROR_MORE_DATA ||
      size == 0)
    return;
  std::string out(size, '\0');
  if (MorvRegExpandEnvironmentStringsEx(text.c_str(), out.data(), size, flag) != ERROR_SUCCESS)
    return;
  // The buffer was sized by the first pass; cutting at the first NUL keeps the terminator and
  // unused bytes out of the string, where a later append would land behind them.
  out.resize(strnlen(out.c_str(), out.size()));
  text = out;
}

namespace MvSysFile {

// The name made relative to its directory: leading separators dropped; false when a component
// (between '/' or '\', as the file API treats both as separators) is "..".
bool ConfineName(const std::string& name, std::string& out) {
  size_t start = name.find_first_not_of("/\\");
  out = start == std::string::npos ? std::string() : name.substr(start);
  size_t pos = 0;
  // With "a/../b" the second round has pos 2 and end 4, finds ".." and refuses the name. "..." is
  // three characters long and passes. Since end is at most out.size(), pos = end + 1 ends the loop
  // after the last component.
  while (pos <= out.size()) {
    size_t end = out.find_first_of("/\\", pos);
    if (end == std::string::npos) end = out.size();
    if (end - pos == 2 && out.compare(pos, 2, "..") == 0) return false;
    pos = end + 1;
  }
  return true;
}

// Empty text stays empty, as a lone '/' would turn it into the root directory.
void AppendPathSeparator(std::string& text) {
  if (!text.empty() && text.back() != '/') text += '/';
}

void NormalizePathSeparator(std::string& text) {
  if (text.compare(0, 4, "\\\\.\\") == 0) return;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') c = '/';
    // Compares with the output, where backslashes are already '/', so mixed runs collapse too:
    // a\/b becomes a/b.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  text = out;
}

std::string PathToUtf8String(const std::filesystem::path& path) {
  try {
    std::u8string u = path.u8string();
    std::string s(reinterpret_cast<const char*>(u.data()), u.size());
    return std::string(s.c_str());
  } catch (...) {
    return std::string();
  }
}

bool AdsPathToUtf8(uint32_t length, const void* payload, bool, bool normalize, std::string& text) {
  text = PayloadText(length, payload);
  if (normalize) NormalizePathSeparator(text);
  try {
    text = PathToUtf8String(std::filesystem::path(text));
  } catch (...) {
    return false;
  }
  return true;
}

std::string AdsPathToAnsi(uint32_t length, const void* payload, bool normalize) {
  std::string text = PayloadText(length, payload);
  if (normalize) NormalizePathSeparator(text);
  return text;
}

int ResolveOpenPathString(uint32_t kind,
                          std::vector<std::pair<std::string, std::filesystem::path>>& names) {
  // For these kinds the name is itself the path: placeholders are expanded on a copy and no
  // directory is looked up.
  if (kind == 0 || kind == 1) {
    for (auto& n : names) {
      std::string s = n.first;
      MorvReg::ExpandEnvStrings(s, true);
      n.second = s;
    }
    return 0;
  }
  EMorvRegPathType type{};
  unsigned index = 0;
  int rc = 0;
  if (!KindDirectory(kind, type, index, rc)) return rc;
  std::string dir;
  if (!MorvReg::ReadRegPath(dir, type, true, index) || dir.empty()) return kNotFound;
  AppendPathSeparator(dir);
  // Results are gathered here first, so a name refused halfway leaves every path in `names`
  // unchanged.
  std::vector<std::filesystem::path> out;
  for (auto& n : names) {
    std::string name;
    if (!ConfineName(n.first, name)) return kNotFound;
    // For kind 2, a directory "/x" and the name "/a" give "/x/" + "a" + ".bootprj", that is
    // "/x/a.bootprj".
    std::string full = dir + name;
    if (kind == 2) full += ".bootprj";
    out.emplace_back(full);
  }
  for (size_t i = 0; i < names.size(); ++i) names[i].second = out[i];
  return 0;
}

int ResolveOpenPathString(uint32_t kind, const std::string& name, std::filesystem::path& path) {
  std::vector<std::pair<std::string, std::filesystem::path>> names{{name, {}}};
  int rc = ResolveOpenPathString(kind, names);
  if (rc == 0) path = names[0].second;
  return rc;
}

int ResolveOpenPathString(uint32_t kind, uint32_t length, const void* payload, bool utf8,
                          std::filesystem::path& path, bool normalize) {
  std::string text;
  if (!AdsPathToUtf8(length, payload, utf8, normalize, text)) return kInvalidData;
  return ResolveOpenPathString(kind, text, path);
}

int ResolveOpenPathString(uint32_t kind, uint32_t length, const void* payload, bool utf8,
                          std::filesystem::path& path1, std::filesystem::path& path2,
                          bool normalize) {
  // name 1, a NUL, name 2: the NUL must have at least one byte behind it.
  if (payload == nullptr || length < 3) return kInvalidData;
  const char* p = static_cast<const char*>(payload);
  // Leaving the last byte out of the search ensures that name 2 has at least one byte. For the
  // bytes a, NUL, b the length is 3, two bytes are searched and pos is 1; name 1 then gets 2 bytes
  // and name 2 gets 1.
  const void* nul = memchr(p, 0, length - 1);
  if (nul == nullptr) return kInvalidData;
  uint32_t pos = static_cast<uint32_t>(static_cast<const char*>(nul) - p);
  std::string a, b;
  if (!AdsPathToUtf8(pos + 1, p, utf8, normalize, a) ||
      !AdsPathToUtf8(length - (pos + 1), p + pos + 1, utf8, normalize, b))
    return kInvalidData;
  // Both names are resolved in one call, so if either fails, neither path1 nor path2 is written.
  std::vector<std::pair<std::string, std::filesystem::path>> names{{a, {}}, {b, {}}};
  int rc = ResolveOpenPathString(kind, names);
  if (rc == 0) {
    path1 = names[0].second;
    path2 = names[1].second;
  }
  return rc;
}

}  // namespace MvSysFile
