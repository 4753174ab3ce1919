// The user-server and external-module lists of a system start (see MvServerList.h).
#include "service/daemon/MvServerList.h"

#include <cstdio>
#include <filesystem>

namespace {

// The first character of a boolean attribute decides: '1', 't', 'T', 'y' or 'Y' is true.
bool IsTrue(const pugi::xml_attribute& a) {
  // A missing or empty attribute has the value "", so c is the terminating NUL and the result is
  // false. "yes" and "True" count as true, "on" does not.
  char c = a.value()[0];
  return c == '1' || c == 't' || c == 'T' || c == 'y' || c == 'Y';
}

std::string FileNamePart(const std::string& path) {
  // Both separators count: "/opt/a/srv" gives "srv", and a path without a separator is returned
  // whole.
  size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string Hex(long v) {
  char buf[16];
  // The cast keeps the low 32 bits, so a negative result prints as 0x80070057 and not
  // sign-extended to 64 bits. That is at most 10 characters plus the NUL.
  snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(v));
  return buf;
}

// The result reported for a server whose controller cannot be created here.
constexpr HRESULT kNotImplemented = static_cast<HRESULT>(0x80004001u);
// Reported for a type 16 driver for which no program path could be settled.
constexpr HRESULT kInvalidArgument = static_cast<HRESULT>(0x80070057u);

}  // namespace

CMvServerList::CMvServerList(EventSink events, TextSink texts)
    : events_(std::move(events)), texts_(std::move(texts)) {}

bool CMvServerList::IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

// Does not lock: the caller must hold lock_, which is not recursive.
bool CMvServerList::NameTaken(const std::string& name) const {
  for (const MvComServerDesc& d : servers_)
    if (d.name == name) return true;
  return false;
}

// The folder is read before the single file, and ParseServerConfig keeps the first entry of a
// name, so an entry from the folder wins over one of the same name in the file.
bool CMvServerList::BuildServerList(const std::string& targetDir) {
  namespace fs = std::filesystem;
  if (!targetDir.empty()) {
    std::string dir = targetDir + "StartManConfig";
    try {
      // With an error code the check does not throw, so a folder that does not exist is passed
      // over without a message. The iteration below can throw; that ends the folder scan, but the
      // single file is still read.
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
  // Servers kept aside for the boot project (configServers_) do not count here.
  return !servers_.empty();
}

bool CMvServerList::ParseServerConfig(const std::string& path, bool fromDirectory) {
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return false;
  for (const pugi::xpath_node& n : doc.select_nodes("/StartMan/MorvaneServers/MorvaneServer")) {
    pugi::xml_node e = n.node();
    pugi::xml_attribute enabled = e.attribute("Enabled");
    // An Enabled attribute decides by its value. Without one, an entry from the folder is used and
    // an entry from the single file is skipped.
    if (enabled ? !IsTrue(enabled) : !fromDirectory) continue;
    std::string program = e.child("Path").text().get();
    if (program.empty()) continue;
    std::string name = e.child("Name").text().get();
    if (name.empty()) name = FileNamePart(program);
    if (IsTrue(e.attribute("LoadFromCurrentConfig"))) {
      std::lock_guard<std::mutex> g(lock_);
      // Only remembered here: BuildExternalModulesList looks the path up when a type 16 driver has
      // this name.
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
      // An ADS-control server cannot be described without its port, so the entry is dropped.
      if (!port) continue;
      d.classId = CLSID_MvServerAdsControl;
      d.port = static_cast<uint16_t>(port.as_int());
    } else {
      continue;
    }
    d.name = name;
    d.path = program;
    d.quiet = !fromDirectory;
    std::lock_guard<std::mutex> g(lock_);
    // The check and the insertion share one lock, so names in the list stay unique; a later
    // duplicate is dropped without a message.
    if (NameTaken(name)) continue;
    servers_.push_back(std::move(d));
  }
  return true;
}

bool CMvServerList::BuildExternalModulesList(const pugi::xml_document& boot,
                                             MvBootProjectInfo& info,
                                             const std::string& startParameter) {
  info = MvBootProjectInfo{};
  auto list = std::make_unique<char[]>(kExtModuleListSize);
  // These zeros serve as the NUL behind each copied name and as the empty name at the end, so the
  // copy below writes characters only.
  std::fill_n(list.get(), kExtModuleListSize, '\0');
  pugi::xml_node project = boot.child("MvBootProject");
  if (pugi::xml_node pi = project.child("ProjectInfo")) {
    if (pugi::xml_node g = pi.child("ProjectGuid"))
      OsCLSIDFromStringA(g.text().get(), &info.projectGuid);
    if (pugi::xml_node g = pi.child("ProjectVersionGuid"))
      OsCLSIDFromStringA(g.text().get(), &info.versionGuid);
    if (pugi::xml_node g = pi.child("ProjectName")) info.name = g.text().get();
  }
  size_t used = 0;
  for (pugi::xml_node drv : project.child("Drivers").children("Driver")) {
    pugi::xml_node service = drv.child("ServiceName");
    std::string name = service.text().get();
    if (!service || name.empty()) continue;
    pugi::xml_node type = drv.child("Type");
    if (type && type.text().as_int() == 16) {
      std::string program;
      {
        // The lock covers the lookup only and is released before Create, which may take long.
        std::lock_guard<std::mutex> g(lock_);
        if (NameTaken(name)) continue;
        for (const MvConfigServerInfo& c : configServers_)
          if (c.name == name) program = c.path;
      }
      // A name from the boot project becomes a program path only as a plain file name.
      if (program.empty() && IsPlainFileName(name)) program = "/usr/local/bin/" + name;
      std::shared_ptr<CMvServer> server;
      // A name such as "../x" with no configured path leaves program empty and yields 0x80070057
      // without calling the factory.
      HRESULT r = program.empty()
                      ? kInvalidArgument
                      : Create(program, nullptr, startParameter, 0, CLSID_MvServer, server);
      if (r < 0) {
        events_(1, 25, name.c_str(), Hex(r).c_str());
        continue;
      }
      // The description enters the list with its controller set, so CreateServers passes over it.
      MvComServerDesc d;
      d.server = server;
      d.name = name;
      d.path = program;
      std::lock_guard<std::mutex> g(lock_);
      servers_.push_back(std::move(d));
      continue;
    }
    // One byte stays free for the empty name that ends the list.
    if (used + name.size() + 1 > kExtModuleListSize - 1) break;
    // For "abc" and "de", used goes from 0 to 4 to 7 and the buffer holds abc, NUL, de, NUL. The
    // limit above lets a single name have at most 1022 characters.
    std::copy(name.begin(), name.end(), list.get() + used);
    used += name.size() + 1;
  }
  // Replaces and frees the previous list, so a pointer taken from ExtModuleList before this call
  // is no longer valid.
  extModules_ = std::move(list);
  return used > 0;
}

HRESULT CMvServerList::Create(const std::string& path, const char* configPath,
                              const std::string& startParameter, uint16_t port,
                              const _GUID& classId, std::shared_ptr<CMvServer>& out) {
  if (!factory_) return kNotImplemented;
  IMvServer* s = nullptr;
  HRESULT r = factory_(path.c_str(), configPath, startParameter.c_str(), &s, port, classId);
  // A success code without a controller is turned into a failure, so a non-negative result means
  // that out is set.
  if (r < 0 || !s) return r < 0 ? r : kNotImplemented;
  out = std::make_shared<CMvServer>(s);
  return r;
}

void CMvServerList::CreateServers(const std::string& startParameter) {
  // Only start and stop change the list, on one thread: the entries are read without the lock
  // here and changed under it, so that IsAdsControlPort never waits for a child to start.
  for (size_t i = 0; i < servers_.size();) {
    // Created earlier, for instance from a boot-project driver.
    if (servers_[i].server) {
      ++i;
      continue;
    }
    MvComServerDesc d = servers_[i];
    std::shared_ptr<CMvServer> server;
    HRESULT r = Create(d.path, d.configPath.empty() ? nullptr : d.configPath.c_str(),
                       startParameter, d.port, d.classId, server);
    std::lock_guard<std::mutex> g(lock_);
    if (r < 0) {
      // The event sink runs with lock_ held here, so it must not call back into a method of this
      // list that locks.
      if (!d.quiet) events_(1, 25, d.name.c_str(), Hex(r).c_str());
      // The next description moves to index i, so i does not advance.
      servers_.erase(servers_.begin() + static_cast<ptrdiff_t>(i));
      continue;
    }
    servers_[i].server = std::move(server);
    ++i;
  }
}

long CMvServerList::LifeCycle(uint32_t beforeId, uint32_t failId,
                              const std::function<HRESULT(CMvServer&)>& call) {
  // Works on a snapshot, so lock_ is not held during the calls. The copied pointers keep the
  // controllers alive even if the list is emptied meanwhile.
  std::vector<MvComServerDesc> list = Servers();
  long result = 0;
  for (const MvComServerDesc& d : list) {
    if (!d.server) continue;
    events_(4, beforeId, d.name.c_str(), nullptr);
    result = call(*d.server);
    // CMvServer returns 1 for a call that does not fit its state; that is no failure and raises no
    // event.
    if (result < 0) events_(2, failId, d.name.c_str(), Hex(result).c_str());
  }
  return result;
}

long CMvServerList::InitServer() {
  return LifeCycle(26, 24, [](CMvServer& s) { return s.Init(); });
}
long CMvServerList::StartServer() {
  return LifeCycle(27, 22, [](CMvServer& s) { return s.Start(); });
}
long CMvServerList::StopServer() {
  return LifeCycle(39, 21, [](CMvServer& s) { return s.Stop(); });
}
long CMvServerList::ShutdownServer(bool shuttingDown) {
  return LifeCycle(28, 23,
                   [shuttingDown](CMvServer& s) { return s.Shutdown(shuttingDown ? 2 : 1); });
}

// Drops the list's references; a controller lives on while a snapshot still holds it. The
// external-module list is kept until the next build.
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
  std::lock_guard<std::mutex> g(lock_);
  return servers_;
}

std::vector<MvConfigServerInfo> CMvServerList::ConfigServers() const {
  std::lock_guard<std::mutex> g(lock_);
  return configServers_;
}
