// Device-notification requests of port 10000: index group 140 opens and closes UDP port sockets,
// index group 141 subscribes the requester to the discovery client. Both are served by objects
// of their own services; the routing and its answers without those objects are here.
//
// Group 140 is served in SysServiceUdpPort.cpp. No discovery socket is created by the daemon
// yet: group 141 answers 1799 (no discovery socket), as the routing prescribes when it is absent.
#include "service/SysService.h"

void CSysService::AddDiscoveryNotification(const AmsAddr_& source, uint32_t invokeId) {
  if (!m_pUdpDiscoSocket) {
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_NOTREADY, 0);
    return;
  }
  AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_ERROR, 0);
}

bool CSysService::DelDiscoveryNotification(uint32_t) { return false; }
