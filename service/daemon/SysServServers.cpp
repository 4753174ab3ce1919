// The service object's side of the user servers and external modules: where the StartMan
// configuration and the boot project come from, and the start parameter of the children.
#include "service/daemon/SysServ.h"
#include "sysutil/regpath/MorvRegHelpers.h"

bool CSysServiceImpl::BuildServerList() {
  std::string target;
  if (!MorvReg::ReadRegPath(target, eMorvRegTargetPath, false)) {
    LogEvent(1, "Failed to read server configuration path.");
    target.clear();
  }
  return m_servers.BuildServerList(target);
}

bool CSysServiceImpl::BuildExternalModulesList(uint16_t state) {
  if (m_bootConfig.LoadCurrentConfig(state, 0, 1) < 0) return false;
  MvBootProjectInfo info;
  std::string startParameter;
  GetServerStartParameter(startParameter);
  bool any = m_servers.BuildExternalModulesList(m_bootConfig.Document(), info, startParameter);
  {
    std::lock_guard<std::mutex> g(m_projectLock);
    m_projectGuid = info.projectGuid;
    m_projectVersionGuid = info.versionGuid;
    m_sProjectName = info.name.c_str();
  }
  return any;
}

bool CSysServiceImpl::GetServerStartParameter(std::string& out) {
  CTcpIpConnection* owner = TcpOwner();
  std::string t = owner ? owner->GetAmsTcpLoopbackAddress() : std::string();
  if (t.empty()) return false;
  out = "-umRuntime=" + (t.find(' ') != std::string::npos ? "\"" + t + "\"" : t);
  return true;
}

bool CSysServiceImpl::IsAdsControlPort(uint16_t port) { return m_servers.IsAdsControlPort(port); }
