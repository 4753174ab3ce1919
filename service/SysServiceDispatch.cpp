// Index-group dispatch of AMS port 10000: the read, write and read-write indications choose the
// service by index group, and the small system services that have no file of their own are
// here (product version, system state record, startup state and OS information, driver
// instance, e-mail, process launch, NetId change, host name and NetId, cores, firmware settings,
// GUIDs, message-box result). Every request gets exactly one response of its own command, and
// every length is checked before any work; groups that are not served get the base answer 1793.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ams/MvRegistry.h"
#include "platform/OsUserGuid.h"
#include "platform/OsUserHostName.h"
#include "platform/OsUserSysInfo.h"
#include "service/MorvRegHelpers.h"
#include "service/MorvRegSystemKey.h"
#include "service/SysService.h"

namespace {

// The same value as CAdsFileMap::kFirstHandle; the two must change together, or open-file handles
// would no longer reach the file services.
constexpr uint32_t kFileHandleFirst = 0xF600;
// Key below HKEY_LOCAL_MACHINE that holds SysStartupState, the value behind offset 1 of group 220
// for both reading and writing.
constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";

// Groups served between ImpersonateUser and RevertToSelf while the impersonation flag is 1.
bool ImpersonatedRead(uint32_t group) { return group >= kFileHandleFirst; }
bool ImpersonatedWrite(uint32_t group) {
  return group == 100 || group == 101 || group == 102 || group == 111 || group >= kFileHandleFirst;
}
bool ImpersonatedReadWrite(uint32_t group) {
  return group == 112 || group == 114 || group == 115 || (group >= 120 && group <= 127) ||
         (group >= 130 && group <= 133) || group == 138 || group == 139 || group == 145 ||
         group == 146;
}

// These groups go to FileServiceReadWrite before the switch of AdsReadWriteInd is reached. Being
// listed here does not imply impersonation: 113 and 134 to 137, for example, are absent from
// ImpersonatedReadWrite.
bool IsFileServiceReadWrite(uint32_t group) {
  return group == 110 || (group >= 112 && group <= 115) || (group >= 120 && group <= 127) ||
         (group >= 130 && group <= 139) || group == 146 || group == 180;
}

// Runs fn between ImpersonateUser and RevertToSelf when the flag asks for it.
template <typename Fn>
void Impersonated(CSysService& s, bool wanted, Fn fn) {
  bool revert = wanted && s.ImpersonateUser() == 0;
  fn();
  if (revert) s.RevertToSelf();
}

}  // namespace

// Read.

void CSysService::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                             uint32_t offset, uint32_t length) {
  // Handles are a range, not single values, so they are tested ahead of the switch. Group 0xF302
  // lies below 0xF600 and still reaches its own case.
  if (group >= kFileHandleFirst) {
    Impersonated(*this, m_bImpersonate == 1 && ImpersonatedRead(group),
                 [&] { FileServiceRead(source, invokeId, group, offset, length); });
    return;
  }
  switch (group) {
    case 160: {
      // A longer read is accepted but still answered with exactly the 8 bytes of the two version
      // numbers; the same pattern holds for the other fixed-size records here.
      if (length < 8) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      uint32_t version[2] = {0, 0};
      GetProductVersion(&version);
      AdsReadRes(source, invokeId, 0, sizeof(version), version);
      return;
    }
    case 220: ReadStartupState(source, invokeId, offset, length); return;
    case 240: ReadSystemStateRecord(source, invokeId, length); return;
    case 400: ReadTime(source, invokeId, offset, length); return;
    case 700: ReadTargetDesc(source, invokeId, offset, length); return;
    case 701: NetworkRead(source, invokeId, offset, length); return;
    case 702: ReadHostName(source, invokeId, offset, length); return;
    case 710: ReadLoopbackAddress(source, invokeId, offset, length); return;
    case 711: {
      AmsNetId_ id{};
      if (length < sizeof(id)) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      // A host without a NetId of its own is answered as a service that is not supported, not as a
      // failed read.
      if (!GetHostNetId(id)) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
        return;
      }
      AdsReadRes(source, invokeId, 0, sizeof(id), &id);
      return;
    }
    case 803: RouteRead(source, invokeId, group, offset, length); return;
    case 1201: {
      if (length < sizeof(TAdsVbsInfo)) {
        AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      TAdsVbsInfo info{};
      uint32_t rc = QueryVBS(info);
      if (rc != 0)
        AdsReadRes(source, invokeId, rc, 0, nullptr);
      else
        AdsReadRes(source, invokeId, 0, sizeof(info), &info);
      return;
    }
    case 1202:
    case 1203: ReadFirmwareSettings(source, invokeId, group, offset, length); return;
    case 1600: ReadNewGuids(source, invokeId, offset, length); return;
    case 0xF302:
      // The read, write and read-write indications share this handler. The first argument is true
      // only for the write, and a plain read has no input, hence the length 0 and the null
      // pointer.
      DgxStartRequest(false, source, invokeId, group, offset, length, 0, nullptr);
      return;
    default: CAds::AdsReadInd(source, invokeId, group, offset, length); return;
  }
}

// Write.

void CSysService::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                              uint32_t offset, uint32_t length, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  uint32_t rc = ADSERR_DEVICE_SRVNOTSUPP;
  // A case that ends in break leaves its result in rc for the single AdsWriteRes at the end; a
  // case that returns has handed the request to a function that answers it. Mixing the two would
  // give the requester two responses or none.
  switch (group) {
    case 4: {
      if (length != 4) {
        rc = 0xFFFFFFFF;
        break;
      }
      uint32_t enable;
      std::memcpy(&enable, bytes, 4);
      int32_t r = AdjustSystemTimeToRtcTime(enable != 0);
      if (r >= 0)
        rc = 0;
      else if (((static_cast<uint32_t>(r) >> 16) & 0x7FFF) == 0x1811)
        rc = static_cast<uint32_t>(r) & 0xFFFF;
      else
        rc = ADSERR_DEVICE_ERROR;
      break;
    }
    case 100:
    case 101:
    case 102:
    case 111:
      // FileServiceWrite gets source and invokeId because it sends the response itself, so this
      // case must not reach the common answer below.
      Impersonated(*this, m_bImpersonate == 1 && ImpersonatedWrite(group),
                   [&] { FileServiceWrite(source, invokeId, group, offset, length, data); });
      return;
    case 141: rc = DiscoveryWrite(length, data); break;
    case 170:
    case 171:
    case 172: rc = InitCmdWrite(group, length, data); break;
    case 200:
    case 201:
    case 202:
    case 203:
    case 204:
    case 205:
    case 206:
    case 207:
    case 208:
    case 209: rc = RegistryWrite(group, offset, length, data); break;
    case 140: rc = UdpPortWrite(offset, length, data); break;
    case 220: WriteStartupState(source, invokeId, offset, length, data); return;
    case 230: {
      // A name too long to be accepted is reported as not found, not as a size error.
      if (length > 1023) {
        rc = ADSERR_DEVICE_NOTFOUND;
        break;
      }
      // The sender need not terminate the name: the scan stops at the first NUL or at length,
      // whichever comes first, and a null pointer gives an empty name.
      size_t n = bytes ? strnlen(reinterpret_cast<const char*>(bytes), length) : 0;
      rc = LoadRegisterInitDriverInstance(
          CString(reinterpret_cast<const char*>(bytes), static_cast<int>(n)));
      break;
    }
    case 300: rc = SendEMail(data, length); break;
    case 400: WriteTime(source, invokeId, offset, length, data); return;
    case 500: {
      // Guarantees that the 12 bytes of the three lengths can be read; the lengths themselves are
      // checked next.
      if (length < 13) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      uint32_t lens[3];
      std::memcpy(lens, bytes, sizeof(lens));
      // The sum is made in 64 bits because the lengths come from the request. With 0xFFFFFFFF, 1
      // and 0, a 32-bit sum would wrap to 15 and pass, while here it is 4294967311, more than a
      // 32-bit length can hold. Lengths of 10, 0 and 5 need 30 bytes.
      uint64_t need = uint64_t{lens[0]} + lens[1] + lens[2] + 15;
      if (need > length) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      rc = LaunchProcess(reinterpret_cast<TAdsWin32LaunchProcess*>(bytes), offset);
      break;
    }
    case 600: {
      AmsNetId_ id{};
      // The size must match exactly, unlike the reads, where a larger buffer is accepted.
      if (length != sizeof(id) || !bytes) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      std::memcpy(&id, bytes, sizeof(id));
      rc = ChangeAmsNetId(source, id);
      break;
    }
    case 701: rc = NetworkWrite(offset, length, data); break;
    case 801:
    case 802:
    case 804:
    case 806:
    case 808: rc = RouteWrite(source, group, offset, length, data); break;
    case 1200: {
      if (length < 4) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      // Cores can be configured in CONFIG and in RUN; the firmware settings of groups 1202 and
      // 1203 can be written in CONFIG only.
      if (m_nAdsState != MV_ADSSTATE_CONFIG && m_nAdsState != MV_ADSSTATE_RUN) {
        rc = ADSERR_DEVICE_INVALIDSTATE;
        break;
      }
      uint32_t value;
      std::memcpy(&value, bytes, 4);
      // Zero is refused here and never reaches ConfigureCores.
      rc = value == 0 ? ADSERR_DEVICE_INVALIDPARM : ConfigureCores(value);
      break;
    }
    case 1202:
    case 1203: rc = WriteFirmwareSettings(group, offset, length, data); break;
    case 0xF302: DgxStartRequest(true, source, invokeId, group, offset, 0, length, data); return;
    case 1900: {
      if (length != 4) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      int32_t value;
      std::memcpy(&value, bytes, 4);
      // The offset selects the message box and the four data bytes are its result; whatever
      // MsgBoxResult returns goes back as the ADS result.
      rc = static_cast<uint32_t>(MsgBoxResult(offset, value));
      break;
    }
    default:
      // Handles can be tested this late because no case label above is 0xF600 or higher.
      if (group >= kFileHandleFirst) {
        Impersonated(*this, m_bImpersonate == 1 && ImpersonatedWrite(group),
                     [&] { FileServiceWrite(source, invokeId, group, offset, length, data); });
        return;
      }
      CAds::AdsWriteInd(source, invokeId, group, offset, length, data);
      return;
  }
  // Reached only through break, with rc set by the chosen case.
  AdsWriteRes(source, invokeId, rc);
}

// Read-write.

void CSysService::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                  uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                  void* data) {
  // Tested before the switch, so a case added below for one of these groups would never run.
  if (IsFileServiceReadWrite(group)) {
    Impersonated(*this, m_bImpersonate == 1 && ImpersonatedReadWrite(group), [&] {
      FileServiceReadWrite(source, invokeId, group, offset, readLength, writeLength, data);
    });
    return;
  }
  switch (group) {
    case 141: DiscoveryReadWrite(source, invokeId, readLength, writeLength, data); return;
    case 200:
    case 201:
    case 202:
      RegistryReadWrite(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    // Both groups share one handler, which receives the group to tell them apart.
    case 147:
    case 148:
      StartBootProjectRequest(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    case 807:
      RouteReadWrite(source, invokeId, group, offset, readLength, writeLength, data);
      return;
    case 701:
      NetworkReadWrite(source, invokeId, offset, readLength, writeLength, data);
      return;
    case 1400: ExpandPlaceholders(source, invokeId, offset, readLength, writeLength, data); return;
    case 1100: BiosRequest(source, invokeId, offset, readLength, writeLength, data); return;
    case 1700: TapReadWrite(source, invokeId, offset, readLength, writeLength, data); return;
    case 1800: ReadLatestCoreDump(source, invokeId, readLength, writeLength, data); return;
    case 1801:
    case 1802: DeleteDumps(source, invokeId, writeLength, data); return;
    // These two pass both lengths, since the request brings input and expects an answer; like
    // 0xF302 they lie below the handle range.
    case 0xF304:
    case 0xF305:
      DgxStartRequest(false, source, invokeId, group, offset, readLength, writeLength, data);
      return;
    default:
      if (group >= kFileHandleFirst) {
        Impersonated(*this, m_bImpersonate == 1 && ImpersonatedReadWrite(group), [&] {
          FileServiceReadWrite(source, invokeId, group, offset, readLength, writeLength, data);
        });
        return;
      }
      CAds::AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
      return;
  }
}

// System state record (0xF0).

void CSysService::ReadSystemStateRecord(const AmsAddr_& source, uint32_t invokeId,
                                        uint32_t length) {
  if (length < sizeof(TSysStateRecord)) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  AdsVersion version{};
  int rc = GetAdsVersion(version);
  // On failure the version fields of m_sysState keep their earlier values, while the two states
  // below are refreshed in either case.
  if (rc == 0) {
    m_sysState.nAdsVersion = version.version;
    m_sysState.nAdsRevision = version.revision;
    m_sysState.nAdsBuild = version.build;
  }
  m_sysState.nAdsState = static_cast<uint16_t>(m_nAdsState);
  m_sysState.nDeviceState = IsQxDevice() ? 2 : 1;
  // The record is sent along even when rc is not 0, so the requester still gets the current states
  // with a failed version query.
  AdsReadRes(source, invokeId, static_cast<uint32_t>(rc), sizeof(m_sysState), &m_sysState);
}

// Startup state, OS information (220).

void CSysService::ReadStartupState(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                                   uint32_t length) {
  switch (offset) {
    case 1: {
      // The value is a 32-bit number. A key that cannot be opened and a value that cannot be read
      // both give "not found", so the requester cannot tell which one is missing.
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
      // Passing on source and invokeId lets the answer of port 30 match the request that the
      // original sender is waiting for.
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
    // Succeeds with no data, whatever length was asked for.
    case 9: AdsReadRes(source, invokeId, 0, 0, nullptr); return;
    default: AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr); return;
  }
}

void CSysService::WriteStartupState(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                                    uint32_t length, void* data) {
  // Only the start state can be written; the other offsets that ReadStartupState serves are
  // read-only.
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
  // The flush runs even when setting the value failed, and both must succeed for the result 0; a
  // failure of either gives 1. Waiting for the flush means that a reported success covers it too.
  bool set = OsRegSetValueExA(key, "SysStartupState", 0, REG_DWORD,
                              reinterpret_cast<const BYTE*>(&state), sizeof(state)) == 0;
  bool flushed = OsRegFlushKey(key) == 0;
  AdsWriteRes(source, invokeId, set && flushed ? 0 : 1);
}

// Host name (702), loopback address (710).

void CSysService::ReadHostName(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                               uint32_t length) {
  if (length == 0) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  std::string name;
  // Offset 1 selects the other form of the name through the flag; every other offset gives the
  // default form and is not refused.
  if (!OsUserGetHostName(name, offset == 1) || name.empty()) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  uint32_t size = static_cast<uint32_t>(name.size()) + 1;
  // A length of exactly 4 asks for the needed size, NUL included, instead of the name. For "cx-01"
  // it returns 6; reading with 6 or more then gives the name, and reading with 5 fails. A short
  // name such as "abc" would fit into 4 bytes, but the size is returned for it as well.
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
  // Serves both groups: 1202 has two fixed-size values that can be read in CONFIG only, 1203 has
  // the capability flags at offset 0 and a variable-length setting at offset 1, with no check of
  // the state. Offset, length and state are checked in that order, so a wrong offset is reported
  // in any state.
  if (group == 1202) {
    if (offset != 0 && offset != 1) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
      return;
    }
    // Offset 0 returns one byte and offset 1 returns two, so each has its own minimum.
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
      // On failure only the code goes out; the preset value of caps is not sent.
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
    // The buffer bounds what is read to 1024 bytes, which is also the limit of the scan below.
    uint32_t rc = GetEfiVariable(L"SetupOverrideActive", buf.get(), 1024);
    if (rc != 0) {
      AdsReadRes(source, invokeId, rc, 0, nullptr);
      return;
    }
    uint32_t n = 0;
    // Counts 4-byte units up to the first zero unit. The bound of 256 units is the whole buffer,
    // 256 * 4 = 1024, and keeps the scan inside it when no zero unit is found.
    while (n < 256) {
      uint32_t ch;
      std::memcpy(&ch, buf.get() + 4 * n, 4);
      if (ch == 0) break;
      ++n;
    }
    // The terminator is neither counted nor sent: three units need a length of 12, and 8 is
    // refused. An empty setting gives n = 0 and a successful answer without data.
    if (uint64_t{4} * n > length) {
      AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    AdsReadRes(source, invokeId, 0, 4 * n, buf.get());
    return;
  }
  AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
}

// Returns the result instead of answering, since AdsWriteInd sends the response. Writes go to
// other offsets than reads in group 1203: only offset 2 is accepted, and in both groups only in
// CONFIG.
uint32_t CSysService::WriteFirmwareSettings(uint32_t group, uint32_t offset, uint32_t length,
                                            void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (group == 1202) {
    if (offset != 0) return ADSERR_DEVICE_INVALIDOFFSET;
    if (length < 4) return ADSERR_DEVICE_INVALIDSIZE;
    if (m_nAdsState != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
    // Four bytes are required although two are used: the second byte is the first argument and the
    // first byte is the second.
    return ConfigureHybridCores(bytes[1], bytes[0]);
  }
  if (offset != 2) return ADSERR_DEVICE_INVALIDOFFSET;
  if (length < 2) return ADSERR_DEVICE_INVALIDSIZE;
  if (m_nAdsState != MV_ADSSTATE_CONFIG) return ADSERR_DEVICE_INVALIDSTATE;
  // The data is passed on with its full length, so the length decides how much is written.
  return SetEfiVariable(L"SetupOverrideRequest", data, length);
}

// New GUIDs (1600).

void CSysService::ReadNewGuids(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                               uint32_t length) {
  // The offset is the number of GUIDs and the length must fit it exactly: 3 GUIDs need 48. In 32
  // bits an offset of 0x10000000 would multiply to 0 and match an empty read, so the product is
  // made in 64 bits. The upper limit also bounds the allocation below.
  if (uint64_t{16} * offset != length || length > MV_MAX_ADS_ANSWER) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  // Answered before the allocation, because calloc may return null for zero elements, and that
  // would be reported as out of memory.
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
  // Fills the array one GUID at a time; the length check above makes offset elements exactly the
  // length bytes that are sent.
  for (uint32_t i = 0; i < offset; ++i) OsUserCoCreateGuid(guids.get() + i);
  AdsReadRes(source, invokeId, 0, length, guids.get());
}
