// Firmware variables with their cache (see EfiVarHelper.h).
#include "service/device/EfiVarHelper.h"

#include <cstring>
#include <memory>
#include <new>

// Reads and writes firmware variables under one vendor GUID and remembers what it learned in a map
// keyed by name. A read looks in the map first and asks the platform only on a miss; a successful
// read or write stores a private copy, and a variable found to be absent stores an empty entry.
// Platform status codes become ADS codes before they leave the class. Nothing here locks the map,
// so calls on one object must not overlap.
const PalGuid_t kMvVendorGuid = {
    0x4F74E256, 0x57B4, 0x457D, {0x95, 0x02, 0x0C, 0x0C, 0xDD, 0x20, 0xD8, 0x98}};

namespace {

constexpr uint32_t kScratch = 1024;

// ADS codes.
constexpr int kDeviceError = 1792;
constexpr int kNotSupported = 1793;
constexpr int kInvalidAccess = 1796;
constexpr int kInvalidSize = 1797;
constexpr int kInvalidData = 1798;
constexpr int kInvalidParam = 1803;
constexpr int kIncompatible = 1806;

// negative marks a failure that may be cached as an absent variable. Status 2, for example, gives
// 1793 and is remembered, while 13 gives 1796 and the next read asks the firmware again.
int AdsCodeOf(DWORD status, bool& negative) {
  negative = false;
  switch (status) {
    case 0: return 0;
    case 1:
    case 12:
    case 13: return kInvalidAccess;
    case 2:
    case 1168: negative = true; return kNotSupported;
    case 22:
    case 87: return kInvalidParam;
    case 111: return kInvalidSize;
    case 120: negative = true; return kIncompatible;
    default: return kDeviceError;
  }
}

}  // namespace

DWORD GetPlatformEfiVariable(const wchar_t* name, void* data, uint32_t& size) {
  size_t n = size;
  uint32_t attributes = 0;
  DWORD status = MvBsdGetFirmwareVar(name, &kMvVendorGuid, &attributes, data, &n);
  uint32_t capacity = size;
  size = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  // GetEfiVariable subtracts the returned size from its buffer size, so success must mean that the
  // variable fitted; otherwise the subtraction would wrap.
  if (status == 0 && n > capacity) return 111;
  return status;
}

DWORD SetPlatformEfiVariable(const wchar_t* name, const void* data, uint32_t size) {
  return MvBsdSetFirmwareVar(
      name, &kMvVendorGuid, kEfiVariableNonVolatile | kEfiVariableBootService | kEfiVariableRuntime,
      data, size);
}

CEfiVarHelper::CEfiVarHelper() { CacheEFIVariables(); }

CEfiVarHelper::~CEfiVarHelper() { FreeCacheEntries(cache_); }

void CEfiVarHelper::CacheEFIVariables() {
  std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[kScratch]);
  if (!scratch) return;
  // The values read are discarded; the calls matter for the cache entries they leave behind.
  GetEfiVariable(L"Flags", scratch.get(), 8);
  GetEfiVariable(L"SetupOverrideActive", scratch.get(), kScratch);
}

int CEfiVarHelper::GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) {
  if (name == nullptr || buffer == nullptr || size == 0) return kInvalidParam;
  auto it = cache_.find(name);
  if (it != cache_.end()) {
    const SCachedEfiVar& e = it->second;
    // An entry without data is a remembered absence, answered without asking the firmware.
    if (e.data == nullptr) return e.size == 0 ? kNotSupported : kInvalidSize;
    if (size < e.size) return kInvalidSize;
    memcpy(buffer, e.data, e.size);
    memset(static_cast<uint8_t*>(buffer) + e.size, 0, size - e.size);
    return 0;
  }
  uint32_t got = size;
  DWORD status = GetPlatformEfiVariable(name, buffer, got);
  bool negative = false;
  int rc = AdsCodeOf(status, negative);
  if (rc == 0) {
    // The variable's own size is cached, not the buffer's.
    memset(static_cast<uint8_t*>(buffer) + got, 0, size - got);
    AddCacheVariable(name, buffer, got);
  } else if (negative) {
    AddCacheVariable(name, nullptr, 0);
  }
  return rc;
}

// The cache changes only after the firmware accepted the write, so a failed write leaves the
// earlier entry in place.
int CEfiVarHelper::SetEfiVariable(const wchar_t* name, const void* data, uint32_t size) {
  if (name == nullptr || data == nullptr || size == 0) return kInvalidData;
  bool negative = false;
  int rc = AdsCodeOf(SetPlatformEfiVariable(name, data, size), negative);
  if (rc == 0) AddCacheVariable(name, data, size);
  return rc;
}

int CEfiVarHelper::GetBIOSCapabilityFlags(uint64_t& flags) {
  uint64_t v = 0;
  int rc = GetEfiVariable(L"Flags", &v, sizeof(v));
  // Bit 0 is masked out, so a stored 7 is reported as 6. On failure the caller's value stays
  // untouched.
  if (rc == 0) flags = v & ~1ull;
  return rc;
}

int CEfiVarHelper::SetCoreIsolation(uint16_t first, uint16_t second) {
  // Each value must fit the single byte it gets in the request: 255 passes, 256 gives 1798 before
  // the firmware is touched.
  if (first > 255 || second > 255) return kInvalidData;
  uint8_t capability = 0;
  int rc = GetEfiVariable(L"DhMvCoreIsolationCapabilities", &capability, 1);
  if (rc != 0) return rc;
  const uint8_t request[3] = {capability, static_cast<uint8_t>(first),
                              static_cast<uint8_t>(second)};
  bool negative = false;
  rc = AdsCodeOf(SetPlatformEfiVariable(L"DhMvCoreIsolationRequest", request, 3), negative);
  if (rc == 0) AddCacheVariable(L"DhMvCoreIsolationRequest", request, 3);
  return rc;
}

// The new copy is made before the old bytes are freed, so a failed allocation can never leave an
// entry pointing at freed memory.
void CEfiVarHelper::AddCacheVariable(const wchar_t* name, const void* data, uint32_t size) {
  if (name == nullptr || (size != 0 && data == nullptr)) return;
  uint8_t* copy = nullptr;
  if (size != 0) {
    copy = new (std::nothrow) uint8_t[size];
    if (copy == nullptr) {
      // Without memory the variable is forgotten, so that the next read asks the firmware.
      auto it = cache_.find(name);
      if (it != cache_.end()) {
        delete[] it->second.data;
        cache_.erase(it);
      }
      return;
    }
    memcpy(copy, data, size);
  }
  SCachedEfiVar& e = cache_[name];
  delete[] e.data;
  e.data = copy;
  e.size = size;
}

void CEfiVarHelper::FreeCacheEntries(std::map<std::wstring, SCachedEfiVar>& map) {
  for (auto& [name, e] : map) {
    // The entries hold raw pointers and have no destructor, so clearing the map alone would leak
    // the bytes.
    delete[] e.data;
    e.data = nullptr;
  }
  map.clear();
}
