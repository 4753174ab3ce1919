// CSysServiceBootConfig: the boot configuration of the system service. It owns the cached boot
// configuration document, the router's locked-memory size read from it and the logger text that
// running init commands collect; each operation binds the loader (CSysBootConfig) or the
// init-command runner (CSysInitCmds) to them and to the server's sinks (ISysInitCmdHost).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string>

class CDrvControl;
class ISysInitCmdHost;

class CSysServiceBootConfig {
 public:
  explicit CSysServiceBootConfig(ISysInitCmdHost& host) : m_host(host) {}
  CSysServiceBootConfig(const CSysServiceBootConfig&) = delete;
  CSysServiceBootConfig& operator=(const CSysServiceBootConfig&) = delete;

  // See CSysBootConfig.
  int LoadCurrentConfig(uint16_t state, int unused, int log);
  static std::filesystem::path GetXmlConfigPath(uint16_t state);
  int XmlDocLoadAndValidate(const std::filesystem::path& file, pugi::xml_document& doc, int unused,
                            int log);
  int RouterVerifyMemory(CDrvControl* drv);
  // See CSysInitCmds.
  int InitCommands(uint16_t state, int phase);

  // The cached document (empty while none is loaded).
  pugi::xml_document& Document() { return m_xmlCurrentConfig; }

 private:
  ISysInitCmdHost& m_host;
  pugi::xml_document m_xmlCurrentConfig;
  uint64_t m_nRouterMemSize = 0;
  std::string m_sInitCmdLog;
  std::mutex m_initCmdMutex;  // guards m_sInitCmdLog, the logger text of running init commands
};
