// The route family of port 10000 (CSysServiceRoutes, index groups 710 and 801-808): length checks
// of the add-route, sub-route and name records, the hand-over to the connection owner of the TCP
// thread, and the ADS-state probe of an address through the service's blocking client.
//
// Every route group but the probe needs the connection owner (GetTcpIpConnection) and answers
// 1799 while there is none. The owner's route operations are reached through the functions of
// the first section of this file, the one place where this server meets the route list.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "service/base/SysAdsClient.h"
#include "service/base/SysAdsCodes.h"
#include "service/network/SysServiceNetwork.h"
#include "transport/TcpIpConnection.h"
#include "transport/TcpSocketOwner.h"

namespace {

// Connection-owner operations. Records are passed with their write length, so that the owner
// reads nothing beyond what the requester sent.
uint32_t OwnerAddRemoteComputer(CTcpSocketOwner* owner, TAdsSysAddRemote* record, uint32_t length,
                                const AmsAddr_& from) {
  return owner->AddRemoteComputer(record, length, from);
}
uint32_t OwnerDelRemoteComputer(CTcpSocketOwner* owner, const char* name, const AmsAddr_& from) {
  return owner->DelRemoteComputer(name, from);
}
uint32_t OwnerEnableRemoteComputer(CTcpSocketOwner* owner, const char* name, bool enable,
                                   bool temporary, const AmsAddr_& from) {
  return enable ? owner->EnableRemoteComputer(name, temporary, from)
                : owner->DisableRemoteComputer(name, temporary, from);
}
uint32_t OwnerEnumRemoteComputer(CTcpSocketOwner* owner, uint32_t index, void* record,
                                 uint32_t& length) {
  return owner->EnumRemoteComputer(index, record, length);
}
uint32_t OwnerAddSubRoute(CTcpSocketOwner* owner, const AmsNetId_& route, const AmsNetId_& sub,
                          const char* name, bool persist) {
  return owner->AddSubRoute(route, sub, name, persist);
}
uint32_t OwnerGetRemoteFingerprint(CTcpSocketOwner* owner, TAdsSysAddRemote* record,
                                   uint32_t length, std::string& fingerprint) {
  AddRemoteRecord parsed;
  if (uint32_t rc = ParseAdsSysAddRemote(record, length, parsed)) return rc;
  return owner->GetRemoteFingerprint(parsed, fingerprint);
}
// The loopback address text that the TCP thread's connection owner keeps: "127.0.0.1:" and the
// port, or "us:" and the socket path while the local Unix listener is on; empty for an owner
// that keeps none.
std::string OwnerLoopbackAddress(CTcpSocketOwner* owner) {
  auto* connection = dynamic_cast<CTcpIpConnection*>(owner);
  return connection ? connection->GetAmsTcpLoopbackAddress() : std::string();
}

// Longest wait of the probe: the probe holds the port's only receive thread.
constexpr uint32_t kProbeMaxTimeoutMs = 5000;
constexpr uint32_t kProbeDefaultTimeoutMs = 400;
constexpr uint32_t kAddRemoteHead = 44;

uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The head and the two strings of an add-route record lie inside the data.
bool AddRemoteLengthsOk(const uint8_t* data, uint32_t length) {
  if (length < kAddRemoteHead || !data) return false;
  uint64_t need = uint64_t{kAddRemoteHead} + ReadU32(data + 32);
  if (need > length) return false;
  need += ReadU32(data + 36);
  return need <= length;
}

// The data holds a NUL within its length.
bool HasNul(const void* data, uint32_t length) {
  return data && std::memchr(data, 0, length) != nullptr;
}

}  // namespace

uint32_t CSysServiceRoutes::Write(const AmsAddr_& source, uint32_t group, uint32_t offset,
                                  uint32_t length, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (group == 804) return ProbeAdsState(offset, length, data);
  CTcpSocketOwner* owner = m_host.GetTcpIpConnection();
  if (!owner) return ADSERR_DEVICE_NOTREADY;
  switch (group) {
    case 801: {
      if (!AddRemoteLengthsOk(bytes, length)) return ADSERR_DEVICE_INVALIDSIZE;
      auto* record = reinterpret_cast<TAdsSysAddRemote*>(bytes);
      uint16_t transport;
      std::memcpy(&transport, bytes + 6, 2);
      if (transport == 1 || transport == 14)
        return OwnerAddRemoteComputer(owner, record, length, source);
      return m_host.AddProviderConnection(record, length);
    }
    case 802: {
      if (!HasNul(data, length)) return ADSERR_DEVICE_INVALIDSIZE;
      const char* name = reinterpret_cast<const char*>(bytes);
      uint32_t rc = OwnerDelRemoteComputer(owner, name, source);
      if (rc == 0) return 0;
      return m_host.DeleteProviderConnection(name) == 0 ? 0 : rc;
    }
    case 806: {
      if (length < 20 || !bytes) return ADSERR_DEVICE_INVALIDSIZE;
      uint32_t nameLength = ReadU32(bytes + 16);
      if (nameLength == 0 || uint64_t{20} + nameLength > length) return ADSERR_DEVICE_INVALIDSIZE;
      if (bytes[20 + nameLength - 1] != 0) return ADSERR_DEVICE_INVALIDDATA;
      AmsNetId_ route, sub;
      std::memcpy(&route, bytes, 6);
      std::memcpy(&sub, bytes + 6, 6);
      bool saveToFile = (ReadU32(bytes + 12) & 1) == 0;
      return OwnerAddSubRoute(owner, route, sub, reinterpret_cast<const char*>(bytes + 20),
                              saveToFile);
    }
    case 808: {
      if (!HasNul(data, length)) return ADSERR_DEVICE_INVALIDSIZE;
      const char* name = reinterpret_cast<const char*>(bytes);
      switch (offset) {
        case 1: return OwnerEnableRemoteComputer(owner, name, false, false, source);
        case 2: return OwnerEnableRemoteComputer(owner, name, true, false, source);
        case 3: return OwnerEnableRemoteComputer(owner, name, false, true, source);
        case 4: return OwnerEnableRemoteComputer(owner, name, true, true, source);
        default: return ADSERR_DEVICE_INVALIDOFFSET;
      }
    }
    default: return ADSERR_DEVICE_SRVNOTSUPP;
  }
}

void CSysServiceRoutes::Read(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset, length = request.readLength;
  CTcpSocketOwner* owner = m_host.GetTcpIpConnection();
  if (!owner) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOTREADY, 0, nullptr);
    return;
  }
  if (length > MV_MAX_ADS_ANSWER) length = MV_MAX_ADS_ANSWER;
  std::unique_ptr<uint8_t, decltype(&std::free)> buf(
      static_cast<uint8_t*>(std::calloc(length ? length : 1, 1)), &std::free);
  if (!buf) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  uint32_t filled = length;
  uint32_t rc = OwnerEnumRemoteComputer(owner, offset, buf.get(), filled);
  if (rc != 0) {
    m_answer.AdsReadRes(source, invokeId, rc, 0, nullptr);
    return;
  }
  m_answer.AdsReadRes(source, invokeId, 0, filled < length ? filled : length, buf.get());
}

void CSysServiceRoutes::ReadWrite(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  auto fail = [&](uint32_t rc) { m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr); };
  CTcpSocketOwner* owner = m_host.GetTcpIpConnection();
  if (!owner) return fail(ADSERR_DEVICE_NOTREADY);
  auto* bytes = static_cast<uint8_t*>(data);
  if (!AddRemoteLengthsOk(bytes, writeLength)) return fail(ADSERR_DEVICE_INVALIDSIZE);
  uint16_t transport;
  std::memcpy(&transport, bytes + 6, 2);
  if (transport != 1) return fail(ADSERR_DEVICE_INVALIDDATA);
  std::string text;
  uint32_t rc = OwnerGetRemoteFingerprint(owner, reinterpret_cast<TAdsSysAddRemote*>(bytes),
                                          writeLength, text);
  if (rc != 0) return fail(rc);
  if (uint64_t{text.size()} + 1 > readLength) return fail(ADSERR_DEVICE_INVALIDSIZE);
  m_answer.AdsReadWriteRes(source, invokeId, 0, static_cast<uint32_t>(text.size()) + 1,
                           text.c_str());
}

void CSysServiceRoutes::ReadLoopbackAddress(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset, length = request.readLength;
  auto fail = [&](uint32_t rc) { m_answer.AdsReadRes(source, invokeId, rc, 0, nullptr); };
  CTcpSocketOwner* owner = m_host.GetTcpIpConnection();
  if (!owner) return fail(ADSERR_DEVICE_NOTREADY);
  std::string text = OwnerLoopbackAddress(owner);
  if (text.empty()) return fail(ADSERR_DEVICE_SRVNOTSUPP);
  uint32_t size = static_cast<uint32_t>(text.size()) + 1;
  if (offset == 0) {
    if (size > length) return fail(ADSERR_DEVICE_INVALIDSIZE);
    m_answer.AdsReadRes(source, invokeId, 0, size, text.c_str());
  } else if (offset == 1) {
    if (length < 4) return fail(ADSERR_DEVICE_INVALIDSIZE);
    m_answer.AdsReadRes(source, invokeId, 0, sizeof(size), &size);
  } else {
    fail(ADSERR_DEVICE_INVALIDOFFSET);
  }
}

uint32_t CSysServiceRoutes::ProbeAdsState(uint32_t offset, uint32_t length, void* data) {
  if (length != sizeof(AmsAddr_)) return ADSERR_DEVICE_INVALIDSIZE;
  CSysAdsClient* client = m_host.GetAdsClient();
  if (!client) return ADSERR_DEVICE_INVALIDSTATE;
  AmsAddr_ target;
  std::memcpy(&target, data, sizeof(target));
  // This server answers the probe of its own address: the request would wait for this thread.
  if (target == m_host.OwnAddress()) return 0;
  uint32_t saved = client->GetTimeout();
  uint32_t timeout = offset == 0 ? kProbeDefaultTimeoutMs : offset;
  if (timeout > kProbeMaxTimeoutMs) timeout = kProbeMaxTimeoutMs;
  client->SetTimeout(timeout);
  uint16_t adsState = 0, deviceState = 0;
  int rc = client->AdsSyncReadStateReq(target, &adsState, &deviceState);
  client->SetTimeout(saved);
  return static_cast<uint32_t>(rc);
}
