// Tap interfaces and the rc.conf editors (see MvTapConfig.h).
#include "service/network/MvTapConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "ams/registry/MvRegistry.h"
#include "platform/OsNetConfig.h"
#include "platform/OsUserSysCall.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {

// Creates tap interfaces with the ip tool and records them in rc.conf. The record is made by line
// editors: MvTap_EditText offers every line of the old text to each editor until one changes it,
// then lets the editors append what no line supplied. Flags in the shared context make each editor
// act once per run, so a context serves a single edit. The result goes to a temporary file, which
// replaces rc.conf by a rename only after everything before it has worked.
constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";
constexpr const char* kClonedKey = "cloned_interfaces=\"";
constexpr uint32_t kCommandWaitMs = 10000;
constexpr uint32_t kDhclientWaitMs = 60000;
constexpr int kMaxUnit = 4096;

std::vector<std::string> Words(const std::string& value) {
  std::vector<std::string> words;
  std::istringstream in(value);
  std::string w;
  while (in >> w) words.push_back(w);
  return words;
}

// The text behind a closing quote, ending in a newline.
std::string Rest(const std::string& line, size_t close) {
  // The newline is added if the line was the last one and had none, so whatever follows starts on
  // its own line.
  std::string rest = line.substr(close + 1);
  if (rest.empty() || rest.back() != '\n') rest += '\n';
  return rest;
}

// A description with blanks is kept together by single quotes (it holds none of its own).
std::string QuotedDescription(const std::string& d) {
  return d.find(' ') == std::string::npos ? d : "'" + d + "'";
}

std::string UnitName(int32_t unit) { return "mvtap" + std::to_string(unit); }

int WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = OsSys::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as EIO; otherwise the loop could turn forever without progress.
    if (n <= 0) return n < 0 ? errno : EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// Puts the description into the interface's ifconfig line. In the append pass it builds the whole
// line, unless an earlier line has already taken the description.
int MvTap_SetInterfaceDescription(std::string& line, _ConfigFileCtx& ctx, bool append,
                                  bool& changed) {
  changed = false;
  if (ctx.descriptionDone) return 0;
  std::string description = QuotedDescription(ctx.description);
  if (append) {
    line = "ifconfig_" + ctx.interfaceName + "=\"DHCP description " + description + "\"\n";
    ctx.descriptionDone = true;
    changed = true;
    return 0;
  }
  const std::string& prefix = ctx.prefix;
  // The prefix ends in "=", so ifconfig_mvtap1= does not match a line for mvtap10. The size is
  // tested before the character behind the prefix is read.
  if (line.compare(0, prefix.size(), prefix) != 0 || line.size() <= prefix.size() ||
      line[prefix.size()] != '"')
    return 0;
  size_t start = prefix.size() + 1;
  size_t close = line.find('"', start);
  // A line without a closing quote is left alone and the flag stays unset, so the append pass adds
  // a fresh line.
  if (close == std::string::npos) return 0;
  std::string value = line.substr(start, close - start);
  static const std::string kDescription = "description";
  std::vector<std::string> words = Words(value);
  // Any leading part of the word counts, such as "desc". A line that already has a description
  // thus ends the whole edit with 22, and rc.conf stays as it was.
  for (const std::string& w : words)
    if (w.size() <= kDescription.size() && kDescription.compare(0, w.size(), w) == 0) return 22;
  std::string rest = Rest(line, close);
  // An empty value gets DHCP as well; otherwise the existing words stay in front. With the
  // description lab, "up" becomes "up description lab".
  if (words.empty())
    line = prefix + "\"DHCP description " + description + "\"" + rest;
  else
    line = line.substr(0, close) + " description " + description + "\"" + rest;
  changed = true;
  ctx.descriptionDone = true;
  return 0;
}

// Adds the interface to the cloned_interfaces list, or creates that line in the append pass.
int MvTap_SetClonedInterfaceOption(std::string& line, _ConfigFileCtx& ctx, bool append,
                                   bool& changed) {
  changed = false;
  if (ctx.clonedDone) return 0;
  const std::string key = kClonedKey;
  if (append) {
    line = key + ctx.interfaceName + "\"\n";
    ctx.clonedDone = true;
    changed = true;
    return 0;
  }
  if (line.compare(0, key.size(), key) != 0) return 0;
  size_t close = line.find('"', key.size());
  if (close == std::string::npos) return 0;
  std::vector<std::string> words = Words(line.substr(key.size(), close - key.size()));
  bool present = false;
  // Whole words are compared, so mvtap1 is not taken as present because mvtap10 is.
  for (const std::string& w : words) present = present || w == ctx.interfaceName;
  if (!present) {
    std::string rest = Rest(line, close);
    if (words.empty())
      line = key + ctx.interfaceName + "\"" + rest;
    else
      line = line.substr(0, close) + " " + ctx.interfaceName + "\"" + rest;
  }
  // Set even if the name was already listed: the entry is settled, and the append pass must not
  // add a second line.
  changed = true;
  ctx.clonedDone = true;
  return 0;
}

// Works on text alone and touches no file. An empty text yields just the appended lines, for
// example ifconfig_mvtap0="DHCP description lab" and cloned_interfaces="mvtap0".
int MvTap_EditText(const std::string& text, int count, const MvTapEditor* editors,
                   _ConfigFileCtx& ctx, std::string& out) {
  out.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The line keeps its newline, so unchanged lines are copied byte for byte.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(pos, end - pos);
    pos = end;
    for (int i = 0; i < count; ++i) {
      bool changed = false;
      int rc = editors[i](line, ctx, false, changed);
      if (rc != 0) return rc;
      if (changed) break;
    }
    out += line;
  }
  // Without this the first appended line would run on from an unterminated last line.
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (int i = 0; i < count; ++i) {
    std::string line;
    bool changed = false;
    int rc = editors[i](line, ctx, true, changed);
    if (rc != 0) return rc;
    if (changed) out += line;
  }
  return 0;
}

int MvTap_AddOrReplaceConfigEntries(const std::string& path, const std::string& temporaryPath,
                                    int count, const MvTapEditor* editors, _ConfigFileCtx& ctx) {
  std::string text;
  int in = OsSys::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file is no error: it is edited as empty text.
  if (in < 0 && errno != ENOENT) {
    std::printf("error opening \"%s\"\n", path.c_str());
    return errno;
  }
  if (in >= 0) {
    char buf[2048];
    for (;;) {
      ssize_t n = OsSys::read(in, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        OsSys::close(in);
        return err;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    OsSys::close(in);
  }
  std::string out;
  int rc = MvTap_EditText(text, count, editors, ctx, out);
  if (rc != 0) return rc;
  // There is no O_CREAT, so the caller must have created the temporary file.
  int fd = OsSys::open(temporaryPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    std::printf("error opening \"%s\"\n", temporaryPath.c_str());
    return errno;
  }
  rc = WriteAll(fd, out);
  // The data must be on disk before the caller renames the file over the old one. The first error
  // is the one kept, and a failing close counts too.
  if (rc == 0 && OsSys::fsync(fd) != 0) rc = errno;
  if (OsSys::close(fd) != 0 && rc == 0) rc = errno;
  return rc;
}

int MvTap_AddDeviceToRcConfig(int32_t unit, const char* description, const std::string& path) {
  // The temporary file lies in the directory of the target because rename cannot cross file
  // systems. A path without a slash uses the current directory.
  std::string dir = ".";
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = dir + "/mvtapconf-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return errno;
  // Only the unique name is needed here; the file is opened again by that name for writing.
  OsSys::close(fd);

  struct stat st {};
  bool existed = OsSys::stat(path.c_str(), &st) == 0;
  _ConfigFileCtx ctx;
  ctx.interfaceName = UnitName(unit);
  ctx.prefix = "ifconfig_" + ctx.interfaceName + "=";
  ctx.description = description ? description : "";
  const MvTapEditor editors[] = {MvTap_SetInterfaceDescription, MvTap_SetClonedInterfaceOption};
  int rc = MvTap_AddOrReplaceConfigEntries(path, temp, 2, editors, ctx);
  if (rc != 0) {
    OsSys::unlink(temp.c_str());
    return rc;
  }
  if (existed) {
    OsSys::chmod(temp.c_str(), st.st_mode & 07777);
    if (OsSys::chown(temp.c_str(), st.st_uid, st.st_gid) != 0) {
      // Only root may hand the file to another owner; the content is what matters.
    }
    // The old file stays in place until the new one replaces it in one step.
    std::string backup = path + ".mvbak";
    // The backup is a second hard link to the old file, and link fails if the name is taken, so an
    // earlier backup goes first. After the rename the old content lives on under the backup name
    // alone.
    if ((OsSys::unlink(backup.c_str()) != 0 && errno != ENOENT) ||
        link(path.c_str(), backup.c_str()) != 0) {
      rc = errno;
      OsSys::unlink(temp.c_str());
      return rc;
    }
  } else {
    // mkstemp creates the file for its owner only; a new rc.conf must be readable by others.
    OsSys::chmod(temp.c_str(), 0644);
  }
  if (OsSys::rename(temp.c_str(), path.c_str()) != 0) {
    rc = errno;
    OsSys::unlink(temp.c_str());
    return rc;
  }
  return 0;
}

std::string MvTapRcConfPath() {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) == 0) {
    char path[1024] = {};
    DWORD type = 0;
    // One byte is held back so that the zeroed array still ends the text when the stored value has
    // no terminator. A missing, empty or non-string value leads to the default path.
    DWORD size = sizeof(path) - 1;
    if (OsRegQueryValueExA(key, "RcConfFile", nullptr, &type, reinterpret_cast<BYTE*>(path),
                           &size) == 0 &&
        type == REG_SZ && path[0])
      return path;
  }
  return "/etc/rc.conf";
}

bool IsSafeIfconfigDescription(const char* text, size_t max) {
  if (!text || max == 0) return false;
  size_t n = strnlen(text, max);
  // The limit includes the terminator: with max 16, 15 characters pass and 16 do not.
  if (n == 0 || n >= max) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Quotes, dollar signs and newlines are refused, which matters because the text ends up inside
    // a quoted rc.conf value.
    if (!std::isalnum(c) && !std::strchr(" -_.+:/", c)) return false;
  }
  return true;
}

uint32_t CreateAndConfigMvTapDevice(const char* description, int32_t& unit) {
  int32_t n = 0;
  while (n < kMaxUnit && OsNetIndexOf(UnitName(n)) != 0) ++n;
  // Units 0 to 4095 were tried and each name belongs to an interface.
  if (n == kMaxUnit) return ADSERR_DEVICE_ERROR;
  std::string name = UnitName(n);
  if (OsNetRunCommand({"ip", "tuntap", "add", "mode", "tap", "name", name}, kCommandWaitMs) != 0)
    return ADSERR_DEVICE_ERROR;
  // Set before the alias step, so the caller knows the unit even if that step fails; the interface
  // exists by then.
  unit = n;
  if (OsNetRunCommand({"ip", "link", "set", "dev", name, "alias", description}, kCommandWaitMs) !=
      0)
    return ADSERR_DEVICE_ERROR;
  // The thread is detached and may outlive this call by up to a minute, so it holds its own copy
  // of the name.
  try {
    // dhclient runs on its own; an interface without an address is the user's to look at.
    std::thread([name] {
      (void)OsNetRunCommand({"dhclient", "-nw", name}, kDhclientWaitMs);
    }).detach();
  } catch (const std::system_error&) {
    // dhclient is not started; the interface and its record stand.
  }
  MvTap_AddDeviceToRcConfig(n, description, MvTapRcConfPath());
  return 0;
}

void SetMvTapDeviceDescription(const char* description, int32_t unit) {
  std::string name = UnitName(unit);
  // The description is a label; the call answers nothing.
  (void)OsNetRunCommand({"ip", "link", "set", "dev", name, "alias", description}, kCommandWaitMs);
  MvTap_AddDeviceToRcConfig(unit, description, MvTapRcConfPath());
}
