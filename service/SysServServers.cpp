// The service object's side of the user servers and external modules: where the StartMan
// configuration and the boot project come from, and the start parameter of the children.
#include "service/MorvRegHelpers.h"
#include "service/SysServ.h"

bool CSysServiceImpl::BuildServerList() {
  std::string target;
  if (!MorvReg::ReadRegPath(target, eMorvRegTargetPath, false)) {
    LogEvent(1, "Failed to read server configuration path.");
    target.clear();
  }
  return m_servers.BuildServerList(target);
}

bool CSysServiceImpl::BuildExternalModulesList(uint16_t state) {
  if (LoadCurrentConfig(state, 0, 1) < 0) return false;
  MvBootProjectInfo info;
  bool any = m_servers.BuildExternalModulesList(m_xmlCurrentConfig, info);
  m_projectGuid = info.projectGuid;
  m_projectVersionGuid = info.versionGuid;
  m_sProjectName = info.name.c_str();
  return any;
}

// The children learn the router's loopback address from the TCP connection owner, which joins
// with the transports; until then they get no start parameter.
bool CSysServiceImpl::GetServerStartParameter(std::string&) { return false; }

bool CSysServiceImpl::IsAdsControlPort(uint16_t port) { return m_servers.IsAdsControlPort(port); }
