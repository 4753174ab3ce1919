// The user servers and external kernel modules of one system start. The server list comes from
// the StartMan configuration (a "StartManConfig" folder and a "StartManConfig.xml" file in the
// target directory); servers marked LoadFromCurrentConfig and the drivers of the boot project
// come from the boot project. The list lives from one start to the following stop; it is read
// and changed under its own lock, because the TCP connection owner asks IsAdsControlPort from its
// own threads while a start or stop changes the list.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "adsapi/MvGuids.h"
#include "service/daemon/MvServerWrapper.h"

// One configured or created user server.
struct MvComServerDesc {
  std::shared_ptr<CMvServer> server;  // null until created
  uint16_t port = 0;                  // AMS port of an ADS-control server, else 0
  _GUID classId{};
  std::string name;
  std::string path;
  std::string configPath;
  bool quiet = false;  // from "StartManConfig.xml": creation failures are not logged
};

// A server whose configuration comes from the boot project; only its program path is used.
struct MvConfigServerInfo {
  std::string name;
  std::string path;
};

// Project information of the boot project.
struct MvBootProjectInfo {
  _GUID projectGuid{};
  _GUID versionGuid{};
  std::string name;
};

class CMvServerList {
 public:
  static constexpr size_t kExtModuleListSize = 1024;
  // Events of the service's event sink: (type, id, text1, text2).
  using EventSink = std::function<void(uint16_t, uint32_t, const char*, const char*)>;
  // A printf-style error line (type 1).
  using TextSink = std::function<void(const std::string&)>;
  // Creates the controller of one user server (the form of CreateMvServer): 0 or a negative
  // HRESULT.
  using Factory =
      std::function<HRESULT(const char* path, const char* configPath, const char* startParameter,
                            IMvServer** out, uint16_t port, const _GUID& classId)>;

  CMvServerList(EventSink events, TextSink texts);
  // Without a factory no controller can be created: every server is reported as not created.
  void SetFactory(Factory factory) { factory_ = std::move(factory); }

  // Reads the StartMan configuration of `targetDir` (with trailing separator; empty when it
  // could not be read, which adds nothing). True when the server list is not empty afterwards.
  bool BuildServerList(const std::string& targetDir);
  // Adds the servers of one StartMan file; true when the file loaded.
  bool ParseServerConfig(const std::string& path, bool fromDirectory);
  // Collects the project information and the driver names of a boot-project document into a new
  // external-module list (NUL-separated names, a final empty name). Drivers of type 16 are user
  // server processes started with `startParameter` (a name that is not a plain file name starts
  // nothing and is reported with event 25). True when at least one name was collected.
  bool BuildExternalModulesList(const pugi::xml_document& boot, MvBootProjectInfo& info,
                                const std::string& startParameter = "");
  // Creates the controllers of every description that has none; a failure is reported (event
  // 25, unless quiet) and the description removed.
  void CreateServers(const std::string& startParameter);
  // Life-cycle calls over every created server, in list order; the last call's result.
  long InitServer();
  long StartServer();
  long StopServer();
  long ShutdownServer(bool shuttingDown);
  // Empties both lists.
  void DestroyServerList();
  // True when a description has this port.
  bool IsAdsControlPort(uint16_t port) const;

  // Snapshots for the service and tests.
  std::vector<MvComServerDesc> Servers() const;
  std::vector<MvConfigServerInfo> ConfigServers() const;
  // The external-module list (kExtModuleListSize bytes) or null before the first build.
  char* ExtModuleList() { return extModules_.get(); }

  // A driver service name may name a program only as a plain file name.
  static bool IsPlainFileName(const std::string& name);

 private:
  bool NameTaken(const std::string& name) const;
  HRESULT Create(const std::string& path, const char* configPath, const std::string& startParameter,
                 uint16_t port, const _GUID& classId, std::shared_ptr<CMvServer>& out);
  // One life-cycle call over every created server with its before and failure events.
  long LifeCycle(uint32_t beforeId, uint32_t failId,
                 const std::function<HRESULT(CMvServer&)>& call);

  EventSink events_;
  TextSink texts_;
  Factory factory_;
  mutable std::mutex lock_;  // guards the created servers (servers_)
  std::vector<MvComServerDesc> servers_;
  std::vector<MvConfigServerInfo> configServers_;
  std::unique_ptr<char[]> extModules_;
};
