// Index group 140 of port 10000 (see SysServiceUdpPort.h): opening a UDP port socket with an
// add-notification request, sending through it with a write, and closing it with the
// delete-notification request. The sockets themselves are CUdpPortSocket objects; their number
// is bounded, in all and per client (1814 beyond); the sockets of a client that has gone are
// closed before the next one opens, so a client that left locks nobody out.
#include "service/sysserver/SysServiceUdpPort.h"

#include <new>

#include "platform/OsUserProcess.h"
#include "service/base/StrSprintf.h"
#include "service/base/SysAdsCodes.h"
#include "service/sysserver/UdpPortSocket.h"

CSysServiceUdpPorts::CSysServiceUdpPorts(ISysUdpPortHost& host) : m_host(host) {
  m_udpPortSockets.max_load_factor(1.0f);
}

CSysServiceUdpPorts::~CSysServiceUdpPorts() { CloseAll(); }

uint32_t CSysServiceUdpPorts::Open(const AmsAddr_& source, uint32_t offset,
                                   const AdsNotificationAttrib& attrib, uint32_t& handle) {
  CloseSocketsOfGoneClients();
  size_t own = 0;
  for (const auto& e : m_udpPortSockets)
    if (e.second.socket->Subscriber() == source) ++own;
  if (m_udpPortSockets.size() >= CUdpPortSocket::kMaxOpen || own >= CUdpPortSocket::kMaxPerClient) {
    m_host.DebugMsg(str_printf("CSysService::AddUdpPortNotification( ), no more UDP port sockets "
                               "(%zu open, %zu of this client)!",
                               m_udpPortSockets.size(), own)
                        .c_str());
    return ADSERR_DEVICE_NOMOREHDLS;
  }
  // Descriptors near the limit stay for accepting and serving new clients.
  if (!OsUserDescriptorRoomForClient(own)) {
    m_host.DebugMsg("CSysService::AddUdpPortNotification( ), no more descriptors for this client!");
    return ADSERR_DEVICE_NOMOREHDLS;
  }
  handle = m_host.NewNotificationHandle();
  uint16_t port = static_cast<uint16_t>(offset & 0xFFFF);
  uint32_t address = attrib.nTransMode == 0 ? attrib.nCycleTime : 0;
  auto* socket = new (std::nothrow) CUdpPortSocket(port, address, handle, source, &m_host);
  if (!socket) return ADSERR_DEVICE_NOMEMORY;
  if (!socket->OpenSocket()) {
    delete socket;  // closes what was opened
    return ADSERR_DEVICE_EXISTS;
  }
  try {
    uint64_t serial;
    {
      std::lock_guard<std::mutex> lk(m_goneLock);
      serial = m_nextSerial++;
    }
    m_udpPortSockets[handle] = Entry{socket, serial};
  } catch (const std::bad_alloc&) {
    delete socket;
    return ADSERR_DEVICE_NOMEMORY;
  }
  return 0;
}

bool CSysServiceUdpPorts::Close(uint32_t handle) {
  auto it = m_udpPortSockets.find(handle);
  if (it == m_udpPortSockets.end()) return false;
  delete it->second.socket;
  m_udpPortSockets.erase(it);
  return true;
}

void CSysServiceUdpPorts::CloseAll() {
  for (auto& entry : m_udpPortSockets) delete entry.second.socket;
  m_udpPortSockets.clear();
}

void CSysServiceUdpPorts::ClientGone(const AmsAddr_& client) {
  std::lock_guard<std::mutex> lk(m_goneLock);
  try {
    m_gone.push_back(GoneClient{client, m_nextSerial});
  } catch (const std::bad_alloc&) {
    // Its sockets then count until they are deleted, as they would without the notice.
  }
}

// A client's address may be taken again by a later client (a local port number comes round
// again): only what the gone client opened, before its notice, is closed.
void CSysServiceUdpPorts::CloseSocketsOfGoneClients() {
  std::vector<GoneClient> gone;
  {
    std::lock_guard<std::mutex> lk(m_goneLock);
    if (m_gone.empty()) return;
    gone.swap(m_gone);
  }
  for (auto it = m_udpPortSockets.begin(); it != m_udpPortSockets.end();) {
    bool left = false;
    for (const GoneClient& g : gone)
      if (it->second.socket->Subscriber() == g.client && it->second.serial < g.before) left = true;
    if (!left) {
      ++it;
      continue;
    }
    m_host.DebugMsg(str_printf("CSysService::AddUdpPortNotification( ), closing UDP port socket "
                               "0x%x of a client that has gone",
                               it->first)
                        .c_str());
    delete it->second.socket;
    it = m_udpPortSockets.erase(it);
  }
}

uint32_t CSysServiceUdpPorts::Write(uint32_t handle, uint32_t length, void* data) {
  if (length < 16 || !data) return ADSERR_DEVICE_INVALIDSIZE;
  auto it = m_udpPortSockets.find(handle);
  if (it == m_udpPortSockets.end()) return ADSERR_DEVICE_NOTFOUND;
  return it->second.socket->Send(static_cast<const uint8_t*>(data), length);
}
