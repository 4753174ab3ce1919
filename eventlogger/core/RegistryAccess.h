// RegistryAccess: the event logger's settings in the registry key
// "Software\Dranholm\Morvane3\EventLogger" (database folder and size, the OS-log copy, the last
// unique id) and the system folders the logger reads (resource, boot project, target) through the
// service's registry-path helper. It keeps no state: every call opens and closes its keys, and
// every failure gives the value's default or false.
#pragma once

#include <atomic>

#include "eventlogger/core/IRegistryAccess.h"

namespace MvEventLoggerUm {

class RegistryAccess
    : public MvEventLoggerCommon::MvSingleInterfaceObject<IRegistryAccess, IID_IRegistryAccess> {
 public:
  static constexpr uint32_t kDefaultMaxDatabaseSize = 20;
  static constexpr uint32_t kDefaultLocaleId = 1033;

  bool TryReadResourcePath(std::string& path) override;
  bool TryReadBootProjectPath(std::string& path) override;
  bool TryReadDatabasePath(std::string& path) override;
  uint32_t GetMaxDatabaseSize() override;
  uint32_t GetOsEventLogTypesSupported() override;
  uint32_t GetOsEventLogMinLogLevel() override;
  uint32_t GetOsEventLogLocaleId() override;
  bool WriteLastUniqueId(uint32_t id) override;
  std::string GetEventMessagesFolder() override;
  std::string GetTargetFolder() override;
  uint32_t GetOsEventLogBackendPreference() override;

 private:
  // A DWORD of the "OsEventLog" subkey, or of "WindowsEventLog" when that cannot be opened.
  static uint32_t ReadOsEventLogValue(const char* name, uint32_t fallback);
};

}  // namespace MvEventLoggerUm
