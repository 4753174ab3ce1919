// The user-server and external-module lists of a system start (see MvServerList.h).
#include "service/MvServerList.h"

#include <cstdio>
#include <filesystem>

namespace {

// The first character of a boolean attribute decides: '1', 't', 'T', 'y' or 'Y' is true.
bool IsTrue(const pugi::xml_attribute& a) {
  // A missing attribute has an empty value, so c is then NUL and the answer is false; "true" and
  // "Yes" count as true, "on" does not.
  char c = a.value()[0];
  return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

std::string FileNamePart(const std::string& path) {
  // Both separators count, so "/opt/a/srv" and "C:\a\srv" each give "srv"; a path that ends in a
  // separator gives an empty name.
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string Hex(long v) {
  char buf[16];
  // The cast keeps the low 32 bits, so kNotImplemented prints as 0x80004001; with its NUL that
  // takes 11 of the 16 bytes.
  snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// The result reported for a server whose controller cannot be created here.
constexpr long kNotImplemented = static_cast<long>(0x80004001u);
constexpr long kInvalidArgument = static_cast<long>(0x80070057u);

}  // namespace

CMvServerList::CMvServerList(EventSink events, TextSink texts)
    : events_(std::move(events)), texts_(std::move(texts)) {}

bool CMvServerList::IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// Scans servers_ without locking: the caller must already hold lock_, which is not recursive.
bool CMvServerList::NameTaken(const std::string& name) const {
  for (const MvComServerDesc& d : servers_)
    if (d.name == name) return true;
  return false;
}

// Reads the directory first and the single file second, so when both define a name, the
// directory's entry stays. ParseServerConfig takes lock_ for each entry, so the caller must not
// hold it. The result tells whether servers_ holds anything, including entries left from an
// earlier call.
bool CMvServerList::BuildServerList(const std::string& targetDir) {
  namespace fs = std::filesystem;
  if (!targetDir.empty()) {
    // The names are appended as they are, so targetDir must end in a separator.
    std::string dir = targetDir + "StartManConfig";
    try {
      std::error_code ec;
      if (fs::is_directory(dir, ec)) {
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
          if (e.is_regular_file()) ParseServerConfig(e.path().string(), true);
        }
      }
    } catch (const std::exception&) {
      texts_("Failed to create servers configured in " + dir + ".");
    }
    std::string file = targetDir + "StartManConfig.xml";
    try {
      std::error_code ec;
      if (fs::exists(file, ec)) ParseServerConfig(file, false);
    } catch (const std::exception&) {
      texts_("Failed to create servers configured in " + file + ".");
    }
  }
  std::lock_guard<std::mutex> g(lock_);
  return !servers_.empty();
}

bool CMvServerList::ParseServerConfig(const std::string& path, bool fromDirectory) {
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return false;
  for (const pugi::xpath_node& n : doc.select_nodes("/StartMan/MorvaneServers/MorvaneServer")) {
    pugi::xml_node e = n.node();
    pugi::xml_attribute enabled = e.attribute("Enabled");
    // Without an Enabled attribute, an entry from the directory counts as enabled and one from the
    // single file is skipped.
    if (enabled ? !IsTrue(enabled) : !fromDirectory) continue;
    std::string program = e.child("Path").text().get();
    if (program.empty()) continue;
    std::string name = e.child("Name").text().get();
    if (name.empty()) name = FileNamePart(program);
    if (IsTrue(e.attribute("LoadFromCurrentConfig"))) {
      std::lock_guard<std::mutex> g(lock_);
      // Such an entry bypasses servers_; BuildExternalModulesList later uses its name to recognise
      // a driver of type 16.
      configServers_.push_back({name, program});
      continue;
    }
    MvComServerDesc d;
    d.configPath = e.child("ConfigPath").text().get();
    std::string type = e.attribute("Type").value();
    if (type.empty() || type == "Queue") {
      d.classId = CLSID_MvServer;
    } else if (type == "AdsQueue") {
      d.classId = CLSID_MvServerAdsQueue;
    } else if (type == "AdsControl") {
      pugi::xml_attribute port = e.attribute("ServerPort");
      // IsAdsControlPort looks servers up by port, so an AdsControl entry without one is dropped.
      if (!port) continue;
      d.classId = CLSID_MvServerAdsControl;
      d.port = static_cast<uint16_t>(port.as_int());
    } else {
      continue;
    }
    d.name = name;
    d.path = program;
    // Keeps CreateServers from reporting the servers of the single file.
    d.quiet = !fromDirectory;
    std::lock_guard<std::mutex> g(lock_);
    // The first entry of a name wins. Check and insertion share one lock, so no other thread can
    // add the name in between.
    if (NameTaken(name)) continue;
    servers_.push_back(std::move(d));
  }
  return true;
}

bool CMvServerList::BuildExternalModulesList(const pugi::xml_document& boot,
                                             MvBootProjectInfo& info) {
  // Reset first, so a boot project without ProjectInfo does not keep the identity of an earlier
  // one.
  info = MvBootProjectInfo{};
  auto list = std::make_unique<char[]>(kExtModuleListSize);
  std::fill_n(list.get(), kExtModuleListSize, '\0');
  pugi::xml_node project = boot.child("MvBootProject");
  if (pugi::xml_node pi = project.child("ProjectInfo")) {
    if (pugi::xml_node g = pi.child("ProjectGuid"))
      OsCLSIDFromStringA(g.text().get(), &info.projectGuid);
    if (pugi::xml_node g = pi.child("ProjectVersionGuid"))
      OsCLSIDFromStringA(g.text().get(), &info.versionGuid);
    if (pugi::xml_node g = pi.child("ProjectName")) info.name = g.text().get();
  }
  // Counts the bytes filled, terminators included: the names "ab" and "c" give 3 + 2 = 5, and the
  // zero byte behind them is the empty name that ends the list.
  size_t used = 0;
  for (pugi::xml_node drv : project.child("Drivers").children("Driver")) {
    pugi::xml_node service = drv.child("ServiceName");
    std::string name = service.text().get();
    if (!service || name.empty()) continue;
    pugi::xml_node type = drv.child("Type");
    // A driver of type 16 is reported as a server through an event and stays out of the module
    // list; nothing is reported when servers_ already has its name.
    if (type && type.text().as_int() == 16) {
      std::lock_guard<std::mutex> g(lock_);
      if (NameTaken(name)) continue;
      bool configured = false;
      for (const MvConfigServerInfo& c : configServers_) configured |= c.name == name;
      // A name from the boot project becomes a program path only as a plain file name.
      long r = configured || IsPlainFileName(name) ? kNotImplemented : kInvalidArgument;
      events_(1, 25, name.c_str(), Hex(r).c_str());
      continue;
    }
    // One byte stays free for the empty name that ends the list.
    if (used + name.size() + 1 > kExtModuleListSize - 1) break;
    std::copy(name.begin(), name.end(), list.get() + used);
    // The extra byte is the name's NUL, which the zero-filled buffer already holds.
    used += name.size() + 1;
  }
  extModules_ = std::move(list);
  return used > 0;
}

// Reports the servers that are not quiet as not implemented, then empties servers_, so
// IsAdsControlPort finds no port afterwards. The event sink runs with lock_ held and must not call
// a member that takes it.
void CMvServerList::CreateServers(const std::string&) {
  std::lock_guard<std::mutex> g(lock_);
  for (const MvComServerDesc& d : servers_) {
    if (!d.quiet) events_(1, 25, d.name.c_str(), Hex(kNotImplemented).c_str());
  }
  servers_.clear();
}

// No controller is ever created (see CreateServers), so the life-cycle calls have nothing to
// drive and give the result of an empty list.
long CMvServerList::InitServer() { return 0; }
long CMvServerList::StartServer() { return 0; }
long CMvServerList::StopServer() { return 0; }
long CMvServerList::ShutdownServer(bool) { return 0; }

// Also drops configServers_, which CreateServers leaves in place.
void CMvServerList::DestroyServerList() {
  std::lock_guard<std::mutex> g(lock_);
  servers_.clear();
  configServers_.clear();
}

bool CMvServerList::IsAdsControlPort(uint16_t port) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const MvComServerDesc& d : servers_)
    if (d.port == port) return true;
  return false;
}

std::vector<MvComServerDesc> CMvServerList::Servers() const {
  // The copy is made under the lock, so the caller can walk it while the list changes.
  std::lock_guard<std::mutex> g(lock_);
  return servers_;
}

std::vector<MvConfigServerInfo> CMvServerList::ConfigServers() const {
  std::lock_guard<std::mutex> g(lock_);
  return configServers_;
}
