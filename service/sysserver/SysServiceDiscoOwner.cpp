// What the UDP discovery socket asks of the system ADS server: notifications and read-write
// answers sent through port 10000, route changes handed to the connection owner (refused while
// the System-key value "DisableChangeRoutesViaUdpDiscovery" is set), the router's route table,
// and the device's certificate fingerprint and search match.
//
// Also here: the creation of the discovery socket with its settings, and the write and
// read-write of index group 141 handed to it.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ams/ads/AdsSync.h"
#include "ams/registry/MvRegistry.h"
#include "platform/OsUserBase.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/sysserver/SysService.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "transport/TcpSocketOwner.h"

namespace {
constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";
constexpr uint32_t kRouteRecordSize = 58;

std::atomic<uint32_t> g_notificationCount{0};
// The longest text of a discovery datagram.
constexpr uint32_t kMaxDiscoveryText = 1536;

// The source of a discovery request in the route-change log: "user: NAME udp: SENDER".
std::string DiscoverySource(const char* user, const char* sender) {
  std::string text;
  if (user && *user) text = std::string("user: ") + user + " ";
  if (sender && *sender) text += std::string("udp: ") + sender;
  return text;
}

bool RouteChangesDisabled() {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) != 0) return false;
  uint32_t value = 0;
  DWORD type = 0;
  DWORD size = sizeof(value);
  return OsRegQueryValueExA(key, "DisableChangeRoutesViaUdpDiscovery", nullptr, &type,
                            reinterpret_cast<BYTE*>(&value), &size) == 0 &&
         type == REG_DWORD && value != 0;
}
}  // namespace

void CSysService::CreateDiscoverySocket(bool natDiscovery, bool clientOnly) {
  delete m_pUdpDiscoSocket;
  m_pUdpDiscoSocket = new (std::nothrow) CUdpDiscoSocket(this, natDiscovery, clientOnly);
  if (!m_pUdpDiscoSocket) return;
  if (m_discoPort >= 0) m_pUdpDiscoSocket->SetPort(static_cast<uint16_t>(m_discoPort));
  // The credential masking: a 16-byte binary value and a DWORD whose low byte is the constant.
  UdpDiscoCredentialMask mask = UdpDiscoDefaultCredentialMask();
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) == 0) {
    uint8_t bytes[sizeof(mask.key)];
    DWORD type = 0;
    DWORD size = sizeof(bytes);
    if (OsRegQueryValueExA(key, "DiscoveryCredentialKey", nullptr, &type, bytes, &size) == 0 &&
        type == REG_BINARY && size == sizeof(bytes))
      std::memcpy(mask.key, bytes, sizeof(bytes));
    uint32_t tail = 0;
    size = sizeof(tail);
    if (OsRegQueryValueExA(key, "DiscoveryCredentialTail", nullptr, &type,
                           reinterpret_cast<BYTE*>(&tail), &size) == 0 &&
        type == REG_DWORD && size == sizeof(tail))
      mask.tail = static_cast<uint8_t>(tail);
  }
  m_pUdpDiscoSocket->SetCredentialMask(mask);
}

void CSysService::SetDiscoveryPort(int port) {
  m_discoPort = port;
  if (m_pUdpDiscoSocket && port >= 0) m_pUdpDiscoSocket->SetPort(static_cast<uint16_t>(port));
}

uint32_t CSysService::DiscoveryWrite(uint32_t length, void* data) {
  if (!m_pUdpDiscoSocket) return ADSERR_DEVICE_NOTREADY;
  return m_pUdpDiscoSocket->AdsWriteInd(length, data);
}

void CSysService::DiscoveryReadWrite(const AmsAddr_& source, uint32_t invokeId,
                                     uint32_t readLength, uint32_t writeLength, void* data) {
  uint32_t rc = ADSERR_DEVICE_NOTREADY;
  if (m_pUdpDiscoSocket)
    rc = m_pUdpDiscoSocket->AdsReadWriteInd(source, invokeId, readLength, writeLength, data);
  // 1822: the answer follows when the discovery answer arrives.
  if (rc != ADSERR_DEVICE_PENDING) AdsReadWriteRes(source, invokeId, rc, 0, nullptr);
}

int CSysService::SendAdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId,
                                              uint32_t length, AdsNotificationStream* stream) {
  // A short pause before every 40th notification keeps bursts from filling the router.
  if (++g_notificationCount % 40 == 0) OsUserSleep(1);
  return AdsDeviceNotificationReq(target, invokeId, length, stream);
}

uint32_t CSysService::AddRoute(TAdsSysAddRemote* record, const char* user, const char* sender) {
  if (RouteChangesDisabled()) return ADSERR_DEVICE_ACCESSDENIED;
  CTcpSocketOwner* owner = GetTcpIpConnection();
  if (!owner) return ADSERR_DEVICE_NOTREADY;
  if (!record) return ADSERR_DEVICE_INVALIDDATA;
  // Discovery builds a record of head, address and name only, from texts of one datagram.
  if (record->addressLength > kMaxDiscoveryText || record->nameLength > kMaxDiscoveryText)
    return ADSERR_DEVICE_INVALIDDATA;
  uint32_t length = sizeof(TAdsSysAddRemote) + record->addressLength + record->nameLength;
  return owner->AddRemoteComputer(record, length, DiscoverySource(user, sender));
}

uint32_t CSysService::DelRoute(const char* name, const AmsNetId_*, int, const char* user,
                               const char* sender) {
  if (RouteChangesDisabled()) return ADSERR_DEVICE_ACCESSDENIED;
  CTcpSocketOwner* owner = GetTcpIpConnection();
  if (!owner) return ADSERR_DEVICE_NOTREADY;
  if (!name) return ADSERR_DEVICE_INVALIDDATA;
  return owner->DelRemoteComputer(name, DiscoverySource(user, sender));
}

bool CSysService::LoadRouteInfo(AmsRegisterTpPortIn* records, uint32_t& count) {
  CAdsSync client(0, 1, nullptr);
  AmsAddr_ router(AmsGetNetId(), 1);
  if (!records) {
    uint32_t n = 0;
    if (client.AdsSyncReadReq(router, 3, 2, sizeof(n), &n) != 0) return false;
    count = n;
    return true;
  }
  uint64_t bytes = uint64_t{count} * kRouteRecordSize;
  uint32_t returned = 0;
  if (bytes > UINT32_MAX ||
      client.AdsSyncReadReq(router, 3, 1, static_cast<uint32_t>(bytes), records, returned) != 0) {
    count = 0;
    return false;
  }
  count = returned / kRouteRecordSize;
  return true;
}

bool CSysService::GetSsCertFingerprint(uint32_t size, char* text) {
  ITcpSocketOwner* owner = GetTcpIpConnection();
  std::vector<uint8_t> bytes;
  if (!owner || !text || !owner->GetSsCertFingerprint(bytes) || bytes.empty()) return false;
  std::string hex;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    hex += two;
  }
  if (hex.size() >= size) return false;
  std::memcpy(text, hex.c_str(), hex.size() + 1);
  return true;
}

bool CSysService::DiscoverySearchMatch(const char* text) {
  ITcpSocketOwner* owner = GetTcpIpConnection();
  if (!owner || !text) return false;
  std::string copy(text);
  return owner->DiscoverySearchMatch(copy.data());
}
