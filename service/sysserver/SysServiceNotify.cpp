// Device-notification requests of port 10000: index group 140 opens and closes UDP port sockets,
// index group 141 subscribes the requester to the discovery client. Both are served by objects
// of their own services; the routing and its answers without those objects are here.
//
// Group 140 is served in SysServiceUdpPort.cpp. Group 141 answers 1799 while there is no
// discovery socket.
#include "service/sysserver/SysService.h"
#include "service/discovery/UdpDiscoSocket.h"

void CSysService::AddDiscoveryNotification(const AmsAddr_& source, uint32_t invokeId) {
  if (!m_pUdpDiscoSocket) {
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_NOTREADY, 0);
    return;
  }
  uint32_t handle = GetUniqueHandle();
  if (m_pUdpDiscoSocket->SetNotification(source, handle))
    AdsAddDeviceNotificationRes(source, invokeId, 0, handle);
  else
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_ERROR, 0);
}

bool CSysService::DelDiscoveryNotification(uint32_t handle) {
  return m_pUdpDiscoSocket && m_pUdpDiscoSocket->ClearNotification(handle);
}
