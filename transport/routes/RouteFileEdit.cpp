// The one form in which route files are saved, file names made from peer data, the file of a
// route that has one of its own, the position of a new Route element and the Psk element.
#include "transport/routes/RouteFileEdit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/OsUserFault.h"
#include "platform/OsUserSysCall.h"
#include "transport/routes/AdsSysAddRemote.h"
#include "transport/tls/TlsCert.h"

namespace {
// pugixml's writer onto a descriptor; remembers a failed write.
class FdWriter : public pugi::xml_writer {
 public:
  explicit FdWriter(int fd) : m_fd(fd) {}
  void write(const void* data, size_t size) override {
    // After one failed write the later chunks are dropped, so a later success cannot hide the
    // failure.
    if (m_ok) m_ok = OsUserWriteAll(m_fd, data, size);
  }
  bool ok() const { return m_ok; }

 private:
  int m_fd;
  bool m_ok = true;
};
}  // namespace

std::string SafeRouteFileName(const std::string& name) {
  std::string out;
  // Other characters are dropped, not replaced: "a/b c" becomes "abc", so different names can end
  // up as the same file name. The cast is needed because isalnum is undefined for negative char
  // values.
  for (char c : name)
    if (isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-') out += c;
  if (out.find_first_not_of('.') == std::string::npos) return {};
  return out;
}

bool EnsureRouteDirectory(const std::string& path) {
  if (OsSys::mkdir(path.c_str(), 0700) == 0) return true;
  struct stat st;
  // mkdir also fails when the path exists, so stat decides: an existing directory counts as
  // success, a plain file of that name does not.
  return OsSys::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string OwnRouteFilePath(std::string dir, const std::string& name) {
  if (dir.empty() || name.empty()) return {};
  if (dir.back() != '/') dir += '/';
  dir += "Routes";
  if (!EnsureRouteDirectory(dir)) return {};
  return dir + "/" + name + ".xml";
}

void AppendRoutePsk(pugi::xml_node parent, const AddRemoteTls& tls) {
  pugi::xml_node psk = parent.append_child("Psk");
  psk.append_child("Identity").text().set(tls.Text(1).c_str());
  // The text keeps its NUL, so a size of 1 is an empty password; only from 2 bytes on is there a
  // password to write. Otherwise field 3 is written as the key.
  if (tls.field[2].size() >= 2) {
    pugi::xml_node pwd = psk.append_child("Pwd");
    pwd.text().set(tls.Text(2).c_str());
    if (tls.flags & MV_ADDROUTE_TLS_CASE_SENSITIVE)
      pwd.append_attribute("IdentityCaseSensitive").set_value("true");
  } else {
    psk.append_child("Key").text().set(Bytes2HexString(tls.field[3], false).c_str());
  }
}

bool SaveRouteDocument(const pugi::xml_document& doc, const std::string& path) {
  if (path.empty()) return false;
  // The temporary file lies in the same folder, since rename replaces a file atomically only
  // within one file system.
  std::string tmp = path + ".tmp";
  int fd = OsSys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a newly created file; this also sets it on a leftover
  // temporary file.
  OsSys::fchmod(fd, 0600);
  FdWriter writer(fd);
  doc.save(writer, "\t", pugi::format_indent | pugi::format_skip_control_chars,
           pugi::encoding_utf8);
  // The data must reach the disk before the rename, or a crash could leave the route file's name
  // on incomplete content.
  bool ok = writer.ok() && OsUserSyncFile(fd) == 0;
  // close stands first so that it runs even after a failed write.
  ok = OsSys::close(fd) == 0 && ok;
  if (!ok || OsSys::rename(tmp.c_str(), path.c_str()) != 0) {
    OsSys::unlink(tmp.c_str());
    return false;
  }
  sync();
  return true;
}

pugi::xml_node InsertRouteElement(pugi::xml_node rc) {
  // The order of the names decides, not the order in the document: with Mqtt ahead of Server, the
  // Route still goes directly before Server.
  for (const char* before : {"Server", "Mqtt", "Json"})
    if (pugi::xml_node n = rc.child(before)) return rc.insert_child_before("Route", n);
  return rc.append_child("Route");
}

const char* AmsTransportName(uint32_t transport) {
  switch (transport) {
    case 1: return "TCP_IP";
    case 14: return "MQTT";
    default: return "";
  }
}
