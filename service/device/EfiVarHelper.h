// CEfiVarHelper: the firmware variables of the maker's vendor GUID, with a cache that keeps
// every value (or the absence of a variable) for the life of the system service, so that the
// firmware is asked at most once per variable. Results are ADS error codes. The device layer is
// the firmware-variable store of the platform (OsUserFirmwareVar.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/OsUserFirmwareVar.h"

// The vendor GUID of every variable here: 4F74E256-57B4-457D-9502-0C0CDD20D898.
extern const PalGuid_t kMvVendorGuid;

// Through the device layer with the vendor GUID; platform status codes. A variable larger than
// size gives 111; size receives the variable's size.
DWORD GetPlatformEfiVariable(const wchar_t* name, void* data, uint32_t& size);
// Attributes 7 (non-volatile, boot-service and run-time access).
DWORD SetPlatformEfiVariable(const wchar_t* name, const void* data, uint32_t size);

struct SCachedEfiVar {
  uint8_t* data = nullptr;  // null with size 0: the variable is absent or unreadable
  uint32_t size = 0;
};

class CEfiVarHelper {
 public:
  // Reads "Flags" and "SetupOverrideActive" so that both are cached.
  CEfiVarHelper();
  ~CEfiVarHelper();
  CEfiVarHelper(const CEfiVarHelper&) = delete;
  CEfiVarHelper& operator=(const CEfiVarHelper&) = delete;

  void CacheEFIVariables();
  // A buffer at least as large as the variable receives its bytes, the rest zeroed.
  int GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size);
  int SetEfiVariable(const wchar_t* name, const void* data, uint32_t size);
  int GetBIOSCapabilityFlags(uint64_t& flags);
  int SetCoreIsolation(uint16_t first, uint16_t second);

  // Records a value (size 0: a negative entry); a null name, or null data with a non-zero size,
  // changes nothing.
  void AddCacheVariable(const wchar_t* name, const void* data, uint32_t size);
  static void FreeCacheEntries(std::map<std::wstring, SCachedEfiVar>& map);

 private:
  std::map<std::wstring, SCachedEfiVar> cache_;
};
