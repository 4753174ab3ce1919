// The system-information family of port 10000 (see SysServiceSystemInfo.h): startup state and
// OS information, host name, firmware and core-isolation settings and new GUIDs. The dispatchers
// (SysServiceDispatch.cpp) check the lengths their routing table names before they call these; the
// checks that depend on the index offset are made here.
#include "service/sysserver/SysServiceSystemInfo.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserGuid.h"
#include "platform/OsUserHostName.h"
#include "platform/OsUserSysInfo.h"
#include "service/base/SysAdsCodes.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace {

constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";

}  // namespace

// Startup state, OS information (220).

void CSysServiceSystemInfo::ReadStartupState(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.readLength;
  switch (offset) {
    case 1: {
      if (length < 4) {
        m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      CMvOsRegKey key;
      if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) != 0) {
        m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
        return;
      }
      uint32_t value = 0;
      DWORD size = sizeof(value);
      DWORD type = 0;
      if (OsRegQueryValueExA(key, "SysStartupState", nullptr, &type,
                             reinterpret_cast<BYTE*>(&value), &size) != 0) {
        m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
        return;
      }
      // The stored value goes out as it is; QuerySysStartupState, in contrast, turns anything but
      // RUN into CONFIG.
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(value), &value);
      return;
    }
    case 4: {
      // Port 30 answers the requester directly; only a failed forward is answered here.
      AmsAddr_ target(m_host.OwnNetId(), 30);
      // The read length is passed on unchecked, and a nonzero result is used directly as the ADS
      // error code.
      int rc = m_host.ForwardRead(target, source, invokeId, 0x01010004, 7, length);
      if (rc != 0) m_answer.AdsReadRes(source, invokeId, static_cast<uint32_t>(rc), 0, nullptr);
      return;
    }
    case 8: {
      _OSVERSIONINFOA info{};
      // The structure is sent whole or not at all; a longer read still gets only sizeof(info)
      // bytes.
      if (length < sizeof(info)) {
        m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      if (OsUserGetVersionInfo(&info) != 1) {
        m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
        return;
      }
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(info), &info);
      return;
    }
    // Answered with success and no data, whatever the read length.
    case 9: m_answer.AdsReadRes(source, invokeId, 0, 0, nullptr); return;
    default: m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr); return;
  }
}

void CSysServiceSystemInfo::WriteStartupState(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.writeLength;
  void* data = q.data;
  if (offset != 1) {
    m_answer.AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET);
    return;
  }
  if (length != 4) {
    m_answer.AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  uint32_t state;
  // Copied bytewise because a void pointer carries no promise of alignment. The data is touched
  // only after the length has been found to be exactly 4.
  std::memcpy(&state, data, 4);
  // Only RUN and CONFIG are start states.
  if (state != MV_ADSSTATE_RUN && state != MV_ADSSTATE_CONFIG) {
    m_answer.AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) != 0) {
    m_answer.AdsWriteRes(source, invokeId, ADSERR_DEVICE_NOTREADY);
    return;
  }
  // Only the registry changes here, not the running state. The flush is tried even when the set
  // failed, and success needs both; otherwise the answer is 1.
  bool set = OsRegSetValueExA(key, "SysStartupState", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&state), sizeof(state)) == 0;
  bool flushed = OsRegFlushKey(key) == 0;
  m_answer.AdsWriteRes(source, invokeId, set && flushed ? 0 : 1);
}

// Host name (702).

void CSysServiceSystemInfo::ReadHostName(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.readLength;
  std::string name;
  // Offset 1 passes true to OsUserGetHostName, any other offset false; no offset is refused here.
  // An empty name counts as a failure.
  if (!OsUserGetHostName(name, offset == 1) || name.empty()) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  // The size includes the closing NUL: a name of 5 characters needs 6 bytes.
  uint32_t size = static_cast<uint32_t>(name.size()) + 1;
  // A read of exactly 4 bytes asks for the size, not the name. Even a 3-character name, which
  // would fit with its NUL, yields the number 4; to get its text the read must ask for 5 bytes or
  // more.
  if (length == 4) {
    m_answer.AdsReadRes(source, invokeId, 0, sizeof(size), &size);
    return;
  }
  if (size > length) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  m_answer.AdsReadRes(source, invokeId, 0, size, name.c_str());
}

// Firmware and core settings (1202, 1203).

void CSysServiceSystemInfo::ReadFirmwareSettings(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, group = q.group, offset = q.offset, length = q.readLength;
  // Any group other than 1202 is handled as 1203 further down. Offset, length and state are
  // checked in that order, so the first mismatch decides the error code. Among the reads, only
  // those of group 1202 require CONFIG.
  if (group == 1202) {
    if (offset != 0 && offset != 1) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
      return;
    }
    if (length < (offset == 0 ? 1u : 2u)) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    if (m_host.AdsState() != MV_ADSSTATE_CONFIG) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSTATE, 0, nullptr);
      return;
    }
    if (offset == 0) {
      uint8_t caps = 0xFF;
      uint32_t rc = m_host.GetEfiVariable(L"DhMvCoreIsolationCapabilities", &caps, sizeof(caps));
      // On an error the answer carries the code and no data, so the preset 0xFF never reaches the
      // requester.
      m_answer.AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(caps), rc ? nullptr : &caps);
    } else {
      uint16_t response = 0;
      uint32_t rc =
          m_host.GetEfiVariable(L"DhMvCoreIsolationResponse", &response, sizeof(response));
      m_answer.AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(response),
                          rc ? nullptr : &response);
    }
    return;
  }
  if (offset == 0) {
    if (length < 8) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    uint64_t flags = 0;
    uint32_t rc = m_host.ReadBIOSCapabilityFlags(flags);
    m_answer.AdsReadRes(source, invokeId, rc, rc ? 0 : sizeof(flags), rc ? nullptr : &flags);
    return;
  }
  if (offset == 1) {
    // Zeroed, so a short variable still ends in a NUL before the scan reaches the end.
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(static_cast<uint8_t*>(std::calloc(1024, 1)),
                                                       &std::free);
    if (!buf) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
      return;
    }
    uint32_t rc = m_host.GetEfiVariable(L"SetupOverrideActive", buf.get(), 1024);
    if (rc != 0) {
      m_answer.AdsReadRes(source, invokeId, rc, 0, nullptr);
      return;
    }
    // Counts 32-bit units up to the first zero one. The limit of 256 units is the whole 1024-byte
    // buffer, so a variable that fills it without a zero ends the scan there.
    uint32_t n = 0;
    while (n < 256) {
      uint32_t ch;
      std::memcpy(&ch, buf.get() + 4 * n, 4);
      if (ch == 0) break;
      ++n;
    }
    // Two units before the zero give n = 2 and an 8-byte answer. The terminator is not sent, so
    // the reader must go by the answer's length; an empty variable gives success with 0 bytes.
    if (uint64_t{4} * n > length) {
      m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    m_answer.AdsReadRes(source, invokeId, 0, 4 * n, buf.get());
    return;
  }
  m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
}

// Returns the result code instead of answering, so sending the answer is left to the caller. Both
// groups accept writes only in CONFIG, and group 1203 takes only offset 2, which its read side
// refuses.
uint32_t CSysServiceSystemInfo::WriteFirmwareSettings(uint32_t group, uint32_t offset,
                                                      uint32_t length, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (group == 1202) {
    if (offset != 0) return ADSERR_DEVICE_INVALIDOFFSET;
    if (length < 4) return ADSERR_DEVICE_INVALIDSIZE;
    if (m_host.AdsState() != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
    // The bytes go in swapped order: data starting with 02 04 calls ConfigureHybridCores(4, 2).
    return m_host.ConfigureHybridCores(bytes[1], bytes[0]);
  }
  if (offset != 2) return ADSERR_DEVICE_INVALIDOFFSET;
  if (length < 2) return ADSERR_DEVICE_INVALIDSIZE;
  if (m_host.AdsState() != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
  // All length bytes are handed over, not just the two that are required.
  return m_host.SetEfiVariable(L"SetupOverrideRequest", data, length);
}

// New GUIDs (1600).

void CSysServiceSystemInfo::ReadNewGuids(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.readLength;
  // The offset is the number of GUIDs, so 3 demands a length of exactly 48. The product is formed
  // in 64 bits because 0x10000000 * 16 would wrap to 0 in 32 bits and pass as an empty read. The
  // upper limit also bounds the allocation below.
  if (uint64_t{16} * offset != length || length > MV_MAX_ADS_ANSWER) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  // Handled apart because calloc may return null for zero entries, which would then be reported as
  // NOMEMORY.
  if (length == 0) {
    m_answer.AdsReadRes(source, invokeId, 0, 0, nullptr);
    return;
  }
  std::unique_ptr<_GUID, decltype(&std::free)> guids(
      static_cast<_GUID*>(std::calloc(offset, sizeof(_GUID))), &std::free);
  if (!guids) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  for (uint32_t i = 0; i < offset; ++i) OsUserCoCreateGuid(guids.get() + i);
  m_answer.AdsReadRes(source, invokeId, 0, length, guids.get());
}
