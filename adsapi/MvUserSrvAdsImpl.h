// CMvUserSrvAdsImpl: the controller side of the ADS-write user-server channel. Its own AMS port
// (named after the server) starts the child with the router address and this port on its command
// line; the child registers its port by a Write of index group 1 with no data, after which every
// lifecycle message is a blocking Write whose index group is the message id. Registrations are
// taken only from this router's NetId, while the started child is awaited or runs; a child that
// initialises its queue again registers from its new port, and the newest port is used.
#pragma once

#include <atomic>
#include <string>

#include "adsapi/MvUserSrv.h"
#include "ams/ads/AdsSync.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserProcess.h"

class CMvUserSrvAdsImpl : public CMvUserSrvImpl, private CAdsSync {
 public:
  CMvUserSrvAdsImpl(const char* path, const char* name);
  ~CMvUserSrvAdsImpl() override;

  HRESULT SendMessageToServer(unsigned id) override;
  HRESULT Initialize() override;
  HRESULT StartProcess(const char* startParam, const char* workDir) override;
  const char* GetName() override { return m_path.c_str(); }
  // The controller's own AMS address, which the child is given.
  AmsAddr_ ControllerAddr() { return AmsGetAddr(); }
  // The child's registered port, 0 before it registered; the started child's process id.
  uint16_t ChildPort() const { return m_childPort; }
  pid_t ChildPid() const { return m_childPid; }

  // The command line of a start: the quoted path, the start parameter, ':' and the port, the port
  // inside the parameter's closing double quote when it has one.
  static std::string BuildCommandLine(const std::string& path, const std::string& startParam,
                                      uint16_t port);

  // Limits (ms); members so that tests can shorten them.
  uint32_t m_registerLimit = 60000;
  uint32_t m_goneLimit = 20000;

 private:
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;
  void AmsDispatch(AmsCmd* frame) override;
  AmsAddr_ ChildAddr();

  std::atomic<uint16_t> m_childPort{0};
  OS_USER_EVENT_HANDLE m_registered;
  std::atomic<bool> m_awaiting{false};
  std::atomic<bool> m_started{false};
  std::atomic<pid_t> m_childPid{0};  // the started child, for registrations after the start
  _OS_USER_PROC_INFO m_proc{};
  std::string m_path;
};

// Waits until the ADS port `target` is gone from the router (a read of its state fails with AMS
// error 6), reading every 1 ms; false after limitMs.
bool MvUserSrvWaitPortGone(CAdsSync& client, const AmsAddr_& target, uint32_t limitMs);
