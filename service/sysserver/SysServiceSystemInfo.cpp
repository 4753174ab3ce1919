// Small system services of port 10000 that have no file of their own: the system state record,
// startup state and OS information, host name, firmware and core-isolation settings and new
// GUIDs. The dispatchers (SysServiceDispatch.cpp) check the lengths their routing table names
// before they call these; the checks that depend on the index offset are made here.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserGuid.h"
#include "platform/OsUserHostName.h"
#include "platform/OsUserSysInfo.h"
#include "common/regpath/MorvRegHelpers.h"
#include "common/regpath/MorvRegSystemKey.h"
#include "service/sysserver/SysService.h"

namespace {

constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";

}  // namespace

// System state record (0xF0).

void CSysService::ReadSystemStateRecord(const AmsAddr_& source, uint32_t invokeId) {
  AdsVersion version{};
  int rc = GetAdsVersion(version);
  uint16_t deviceState = IsQxDevice() ? 2 : 1;
  TSysStateRecord record;
  {
    std::lock_guard<std::mutex> g(m_sysStateLock);
    if (rc == 0) {
      m_sysState.nAdsVersion = version.version;
      m_sysState.nAdsRevision = version.revision;
      m_sysState.nAdsBuild = version.build;
    }
    m_sysState.nAdsState = static_cast<uint16_t>(m_nAdsState.load());
    m_sysState.nDeviceState = deviceState;
    record = m_sysState;
  }
  AdsReadRes(source, invokeId, static_cast<uint32_t>(rc), sizeof(record), &record);
}

// Startup state, OS information (220).

void CSysService::ReadStartupState(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                                   uint32_t length) {
  switch (offset) {
    case 1: {
      if (length < 4) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      CMvOsRegKey key;
      if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) != 0) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
        return;
      }
      uint32_t value = 0;
      DWORD size = sizeof(value);
      DWORD type = 0;
      if (OsRegQueryValueExA(key, "SysStartupState", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size) != 0) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
        return;
      }
      AdsReadRes(source, invokeId, 0, sizeof(value), &value);
      return;
    }
    case 4: {
      // Port 30 answers the requester directly; only a failed forward is answered here.
      AmsAddr_ target(AmsGetNetId(), 30);
      int rc = AdsReadFrw(target, source, invokeId, 0x01010004, 7, length);
      if (rc != 0) AdsReadRes(source, invokeId, static_cast<uint32_t>(rc), 0, nullptr);
      return;
    }
    case 8: {
      _OSVERSIONINFOA info{};
      if (length < sizeof(info)) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      if (OsUserGetVersionInfo(&info) != 1) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
        return;
      }
      AdsReadRes(source, invokeId, 0, sizeof(info), &info);
      return;
    }
    case 9: AdsReadRes(source, invokeId, 0, 0, nullptr); return;
    default: AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr); return;
  }
}

void CSysService::WriteStartupState(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                                    uint32_t length, void* data) {
  if (offset != 1) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET);
    return;
  }
  if (length != 4) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  uint32_t state;
  std::memcpy(&state, data, 4);
  // Only RUN and CONFIG are start states.
  if (state != MV_ADSSTATE_RUN && state != MV_ADSSTATE_CONFIG) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) != 0) {
    AdsWriteRes(source, invokeId, ADSERR_DEVICE_NOTREADY);
    return;
  }
  bool set = OsRegSetValueExA(key, "SysStartupState", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&state), sizeof(state)) == 0;
  bool flushed = OsRegFlushKey(key) == 0;
  AdsWriteRes(source, invokeId, set && flushed ? 0 : 1);
}

// Host name (702), loopback address (710).

void CSysService::ReadHostName(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                               uint32_t length) {
  std::string name;
  if (!OsUserGetHostName(name, offset == 1) || name.empty()) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  uint32_t size = static_cast<uint32_t>(name.size()) + 1;
  if (length == 4) {
    AdsReadRes(source, invokeId, 0, sizeof(size), &size);
    return;
  }
  if (size > length) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  AdsReadRes(source, invokeId, 0, size, name.c_str());
}

// Firmware and core settings (1202, 1203).

void CSysService::ReadFirmwareSettings(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                       uint32_t offset, uint32_t length) {
  if (group == 1202) {
    if (offset != 0 && offset != 1) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
      return;
    }
    if (length < (offset == 0 ? 1u : 2u)) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    if (m_nAdsState != MV_ADSSTATE_CONFIG) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSTATE, 0, nullptr);
      return;
    }
    if (offset == 0) {
      uint8_t caps = 0xFF;
      uint32_t rc = GetEfiVariable(L"DhMvCoreIsolationCapabilities", &caps, sizeof(caps));
      AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(caps), rc ? nullptr : &caps);
    } else {
      uint16_t response = 0;
      uint32_t rc = GetEfiVariable(L"DhMvCoreIsolationResponse", &response, sizeof(response));
      AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(response), rc ? nullptr : &response);
    }
    return;
  }
  if (offset == 0) {
    if (length < 8) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    uint64_t flags = 0;
    uint32_t rc = ReadBIOSCapabilityFlags(flags);
    AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(flags), rc ? nullptr : &flags);
    return;
  }
  if (offset == 1) {
    // Zeroed, so a short variable still ends in a NUL before the scan reaches the end.
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::calloc(1024, 1)),
                                                       &std::free);
    if (!buf) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
      return;
    }
    uint32_t rc = GetEfiVariable(L"SetupOverrideActive", buf.get(), 1024);
    if (rc != 0) {
      AdsReadRes(source, invokeId, rc, 0, nullptr);
      return;
    }
    uint32_t n = 0;
    while (n < 256) {
      uint32_t ch;
      std::memcpy(&ch, buf.get() + 4 * n, 4);
      if (ch == 0) break;
      ++n;
    }
    if (uint64_t{4} * n > length) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    AdsReadRes(source, invokeId, 0, 4 * n, buf.get());
    return;
  }
  AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
}

uint32_t CSysService::WriteFirmwareSettings(uint32_t group, uint32_t offset, uint32_t length,
                                            void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (group == 1202) {
    if (offset != 0) return ADSERR_DEVICE_INVALIDOFFSET;
    if (length < 4) return ADSERR_DEVICE_INVALIDSIZE;
    if (m_nAdsState != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
    return ConfigureHybridCores(bytes[1], bytes[0]);
  }
  if (offset != 2) return ADSERR_DEVICE_INVALIDOFFSET;
  if (length < 2) return ADSERR_DEVICE_INVALIDSIZE;
  if (m_nAdsState != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
  return SetEfiVariable(L"SetupOverrideRequest", data, length);
}

// New GUIDs (1600).

void CSysService::ReadNewGuids(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                               uint32_t length) {
  if (uint64_t{16} * offset != length || length > MV_MAX_ADS_ANSWER) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  if (length == 0) {
    AdsReadRes(source, invokeId, 0, 0, nullptr);
    return;
  }
  std::unique_ptr<_GUID, decltype(&std::free)> guids(
      static_cast<_GUID*>(std::calloc(offset, sizeof(_GUID))), &std::free);
  if (!guids) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  for (uint32_t i = 0; i < offset; ++i) OsUserCoCreateGuid(guids.get() + i);
  AdsReadRes(source, invokeId, 0, length, guids.get());
}
