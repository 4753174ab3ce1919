// Index group 140 of port 10000: opening a UDP port socket with an add-notification request,
// sending through it with a write, and closing it with the delete-notification request (whose
// routing is in SysService.cpp). The sockets themselves are CUdpPortSocket objects; their number
// is bounded, in all and per client (1814 beyond).
#include <new>

#include "service/sysserver/SysService.h"
#include "service/sysserver/UdpPortSocket.h"

void CSysService::AddUdpPortNotification(const AmsAddr_& source, uint32_t invokeId, uint32_t offset,
                                         const AdsNotificationAttrib& attrib) {
  size_t own = 0;
  for (const auto& e : m_udpPortSockets)
    if (e.second->Subscriber() == source) ++own;
  if (m_udpPortSockets.size() >= CUdpPortSocket::kMaxOpen || own >= CUdpPortSocket::kMaxPerClient) {
    DebugMsg(
        "CSysService::AddUdpPortNotification( ), no more UDP port sockets (%zu open, %zu of "
        "this client)!",
        m_udpPortSockets.size(), own);
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_NOMOREHDLS, 0);
    return;
  }
  uint32_t handle = GetUniqueHandle();
  uint16_t port = static_cast<uint16_t>(offset & 0xFFFF);
  uint32_t address = attrib.nTransMode == 0 ? attrib.nCycleTime : 0;
  auto* socket = new (std::nothrow) CUdpPortSocket(port, address, handle, source, this);
  if (!socket) {
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0);
    return;
  }
  if (!socket->OpenSocket()) {
    delete socket;  // closes what was opened
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_EXISTS, 0);
    return;
  }
  try {
    m_udpPortSockets[handle] = socket;
  } catch (const std::bad_alloc&) {
    delete socket;
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0);
    return;
  }
  AdsAddDeviceNotificationRes(source, invokeId, 0, handle);
}

void CSysService::CloseUdpPortSocket(CUdpPortSocket* socket) { delete socket; }

uint32_t CSysService::UdpPortWrite(uint32_t handle, uint32_t length, void* data) {
  if (length < 16 || !data) return ADSERR_DEVICE_INVALIDSIZE;
  auto it = m_udpPortSockets.find(handle);
  if (it == m_udpPortSockets.end()) return ADSERR_DEVICE_NOTFOUND;
  return it->second->Send(static_cast<const uint8_t*>(data), length);
}
