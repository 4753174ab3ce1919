// The event logger's settings in the registry (key "Software\Dranholm\Morvane3\EventLogger") and
// the system folders it needs, as one reference-counted interface handed to the components.
#pragma once

#include <cstdint>
#include <string>

#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

inline constexpr _GUID IID_IRegistryAccess{
    0x14450c8f, 0x045f, 0x4051, {0xa7, 0x72, 0xa3, 0x3d, 0xde, 0x44, 0xff, 0x8d}};

class IRegistryAccess : public MvEventLoggerCommon::IMvUnknown {
 public:
  virtual bool TryReadResourcePath(std::string& path) = 0;
  virtual bool TryReadBootProjectPath(std::string& path) = 0;
  virtual bool TryReadDatabasePath(std::string& path) = 0;
  virtual uint32_t GetMaxDatabaseSize() = 0;
  virtual uint32_t GetOsEventLogTypesSupported() = 0;
  virtual uint32_t GetOsEventLogMinLogLevel() = 0;
  virtual uint32_t GetOsEventLogLocaleId() = 0;
  virtual bool WriteLastUniqueId(uint32_t id) = 0;
  virtual std::string GetEventMessagesFolder() = 0;
  virtual std::string GetTargetFolder() = 0;
  virtual uint32_t GetOsEventLogBackendPreference() = 0;
  virtual ~IRegistryAccess() = default;
};

}  // namespace MvEventLoggerUm
