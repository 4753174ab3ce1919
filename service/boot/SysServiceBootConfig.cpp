// The boot configuration of the system service (see SysServiceBootConfig.h): each operation binds
// the loader or the runner to the cached document, locked-memory size, collected logger text and
// the server's sinks, and calls it.
#include "service/boot/SysServiceBootConfig.h"

#include "service/boot/SysBootConfig.h"
#include "service/boot/SysInitCmds.h"

int CSysServiceBootConfig::LoadCurrentConfig(uint16_t state, int unused, int log) {
  CSysBootConfig config(&m_host, m_xmlCurrentConfig, m_nRouterMemSize);
  return config.LoadCurrentConfig(state, unused, log);
}

std::filesystem::path CSysServiceBootConfig::GetXmlConfigPath(uint16_t state) {
  return CSysBootConfig::GetXmlConfigPath(state);
}

int CSysServiceBootConfig::XmlDocLoadAndValidate(const std::filesystem::path& file,
                                                 pugi::xml_document& doc, int unused, int log) {
  CSysBootConfig config(&m_host, m_xmlCurrentConfig, m_nRouterMemSize);
  return config.XmlDocLoadAndValidate(file, doc, unused, log);
}

int CSysServiceBootConfig::RouterVerifyMemory(CDrvControl* drv) {
  CSysBootConfig config(&m_host, m_xmlCurrentConfig, m_nRouterMemSize);
  return config.RouterVerifyMemory(drv);
}

int CSysServiceBootConfig::InitCommands(uint16_t state, int phase) {
  CSysBootConfig config(&m_host, m_xmlCurrentConfig, m_nRouterMemSize);
  CSysInitCmds runner(&m_host, &config, m_sInitCmdLog, m_initCmdMutex);
  return runner.InitCommands(state, phase);
}
