// The boot configuration and init-command operations of the system service object: each one
// binds the loader or the runner to the service's cached document, locked-memory size, collected
// logger text and sinks, and calls it.
#include "service/boot/SysBootConfig.h"
#include "service/boot/SysInitCmds.h"
#include "service/sysserver/SysService.h"
#include "service/sysserver/SysServiceSinks.h"

int CSysService::LoadCurrentConfig(uint16_t state, int unused, int log) {
  CSysServiceSinks sinks(*this);
  CSysBootConfig config(static_cast<ISysInitCmdHost*>(&sinks), m_xmlCurrentConfig,
                        m_nRouterMemSize);
  return config.LoadCurrentConfig(state, unused, log);
}

std::filesystem::path CSysService::GetXmlConfigPath(uint16_t state) {
  return CSysBootConfig::GetXmlConfigPath(state);
}

int CSysService::XmlDocLoadAndValidate(const std::filesystem::path& file, pugi::xml_document& doc,
                                       int unused, int log) {
  CSysServiceSinks sinks(*this);
  CSysBootConfig config(static_cast<ISysInitCmdHost*>(&sinks), m_xmlCurrentConfig,
                        m_nRouterMemSize);
  return config.XmlDocLoadAndValidate(file, doc, unused, log);
}

int CSysService::RouterVerifyMemory() {
  CSysServiceSinks sinks(*this);
  CSysBootConfig config(static_cast<ISysInitCmdHost*>(&sinks), m_xmlCurrentConfig,
                        m_nRouterMemSize);
  return config.RouterVerifyMemory(GetRouterDrvControl());
}

int CSysService::InitCommands(uint16_t state, int phase) {
  CSysServiceSinks sinks(*this);
  CSysBootConfig config(static_cast<ISysInitCmdHost*>(&sinks), m_xmlCurrentConfig,
                        m_nRouterMemSize);
  CSysInitCmds runner(&sinks, &config, m_sInitCmdLog, m_initCmdMutex);
  return runner.InitCommands(state, phase);
}
