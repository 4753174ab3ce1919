// The router link of this process and the endpoint configuration functions.
#include "ams/routerlink/AmsRouterLink.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Hands out the router sockets of the process and configures the endpoint settings that the
// sockets share. A port is registered in two steps that meet in m_waiting; the runtime kind and
// the net id are asked through short-lived sockets and cached. The setters change the endpoint
// under SettingsLock and drop the cached net id while still holding it. So m_lock is taken inside
// SettingsLock, and taking them the other way round could deadlock.
constexpr uint32_t ERR_NO_MEMORY = 1802;
constexpr uint32_t ERR_INVALID_PARAM = 1803;
constexpr uint32_t ERR_MALFORMED = 1793;
}  // namespace

CRouter g_router;
CRouter* g_pRouter = &g_router;

CRouter::CRouter() {
  OsUserInitializeCriticalSection(&m_lock);
  m_netId.Clear();
}

bool CRouter::SocketInit() {
  COsUserCsGuard lk(&m_lock);
  m_initialised = true;
  return m_initialised;
}

bool CRouter::IsUmRuntime(bool) {
  std::string path;
  uint32_t ip;
  {
    // The braces end each lock before the next one is taken, and neither is held while the socket
    // is asked.
    COsUserCsGuard lk(&m_lock);
    if (m_isUmValid) return m_isUm;
  }
  {
    COsUserCsGuard lk(CAmsTcpClientSocket::SettingsLock());
    // This answer is not cached, so it does not outlast the setting.
    if (CAmsTcpClientSocket::s_disableLoopback) return false;
    path = CAmsTcpClientSocket::s_unixPath;
    ip = CAmsTcpClientSocket::s_ipAddr;
  }
  bool answer;
  if (!path.empty()) {
    answer = true;
  } else if (ip == 0) {
    answer = false;
  } else {
    auto* s = new (std::nothrow) CAmsTcpClientSocket;
    answer = s && s->IsUmRuntime();
    if (s) s->Release();
  }
  COsUserCsGuard lk(&m_lock);
  m_isUm = answer;
  m_isUmValid = true;
  return answer;
}

void CRouter::ResetRuntimeCache() {
  COsUserCsGuard lk(&m_lock);
  m_isUmValid = false;
  m_netId.Clear();
}

bool CRouter::GetAmsNetId(AmsNetId_& id) {
  {
    COsUserCsGuard lk(&m_lock);
    // The id counts as known once byte 4 or 5 is nonzero; clearing it makes the next call ask
    // again.
    if (m_netId.b[4] != 0 || m_netId.b[5] != 0) {
      id = m_netId;
      return true;
    }
  }
  // Asked without the lock, so two threads may ask at once and the later answer stays in the
  // cache. The caller's id is written only on success.
  auto* s = new (std::nothrow) CAmsTcpClientSocket;
  if (!s) return false;
  AmsNetId_ got;
  bool ok = s->GetRouterNetId(got);
  s->Release();
  if (!ok) return false;
  COsUserCsGuard lk(&m_lock);
  m_netId = got;
  id = got;
  return true;
}

void CRouter::InvalidateAmsNetId() {
  COsUserCsGuard lk(&m_lock);
  m_netId.Clear();
}

uint32_t CRouter::RegisterPort(const AmsRegisterR3PortIn* in, AmsRegisterR3PortOut* out,
                               CAmsTcpClientSocket** socket) {
  *socket = nullptr;
  // Bit 31 marks the second step, which picks up the socket that the first step left under this
  // port. It works once per first registration, since the entry is erased.
  if (in->flags & 0x80000000u) {
    COsUserCsGuard lk(&m_lock);
    auto it = m_waiting.find(in->port);
    if (it == m_waiting.end()) return AMS_LINK_ERR_NO_FIRST_REGISTRATION;
    *socket = it->second;  // the map's reference passes to the caller
    m_waiting.erase(it);
    out->port = in->port;
    out->result = 0;
    return 0;
  }
  auto* s = new (std::nothrow) CAmsTcpClientSocket;
  if (!s) return ERR_NO_MEMORY;
  // Without usePort the request is 0, and the port in effect is read back from the socket further
  // down.
  uint32_t rc = s->AmsConnect(in->usePort ? in->port : 0);
  if (rc != 0) {
    s->Release();
    return rc;
  }
  rc = s->StartSendThread();
  if (rc != 0) {
    s->ShutdownAds();
    s->Release();
    return rc;
  }
  uint16_t port = s->GetAmsAddr().port;
  {
    COsUserCsGuard lk(&m_lock);
    auto it = m_waiting.find(port);
    if (it != m_waiting.end()) it->second->Release();  // a stale first registration
    // The caller keeps the first reference; this one belongs to the map until the second step
    // takes it over or UnregisterPort drops it.
    s->AddRef();
    m_waiting[port] = s;
  }
  *socket = s;
  out->port = port;
  out->result = 0;
  return 0;
}

uint32_t CRouter::UnregisterPort(CAmsTcpClientSocket* socket) {
  if (!socket) return 0;
  {
    COsUserCsGuard lk(&m_lock);
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
      if (it->second == socket) {
        // Drops the map's reference if the second step never came. The caller must hold its own,
        // because the socket is still used below; that one is not released here.
        socket->Release();
        m_waiting.erase(it);
        break;
      }
  }
  socket->ShutdownAds();
  return 0;
}

bool IsMvOsUmRuntime(bool flag) { return g_pRouter->IsUmRuntime(flag); }
bool GetMvOsUmRuntimeNetId(AmsNetId_& id) { return g_pRouter->GetAmsNetId(id); }
void InvalidateMvOsUmRuntimeNetId() { g_pRouter->InvalidateAmsNetId(); }

// ---- endpoint configuration ----

uint32_t MorvAmsSetTcpLoopbackAddress(short family, const char* address, unsigned short port) {
  COsUserCsGuard lk(CAmsTcpClientSocket::SettingsLock());
  if (!address) {
    // The stored address stays; only its use is switched off until one of the setters stores an
    // endpoint again.
    CAmsTcpClientSocket::s_disableLoopback = true;
    return 0;
  }
  in_addr a;
  if (family != AF_INET || port == 0 || inet_pton(AF_INET, address, &a) != 1)
    return ERR_INVALID_PARAM;
  // Address and port are both kept in network byte order; inet_pton already delivers the address
  // that way.
  CAmsTcpClientSocket::s_ipAddr = a.s_addr;
  CAmsTcpClientSocket::s_tcpPort = htons(port);
  // IsUmRuntime looks at the path before the address, so a path left here would win over the new
  // TCP endpoint.
  CAmsTcpClientSocket::s_unixPath.clear();
  CAmsTcpClientSocket::s_disableLoopback = false;
  g_pRouter->InvalidateAmsNetId();
  return 0;
}

uint32_t MorvAmsSetUnixSocketAddress(const char* path) {
  if (!path) return ERR_INVALID_PARAM;
  COsUserCsGuard lk(CAmsTcpClientSocket::SettingsLock());
  CAmsTcpClientSocket::s_ipAddr = 0;
  CAmsTcpClientSocket::s_tcpPort = 0;
  CAmsTcpClientSocket::s_unixPath = path;
  CAmsTcpClientSocket::s_disableLoopback = false;
  g_pRouter->InvalidateAmsNetId();
  return 0;
}

namespace {
// A decimal number filling the whole text, within [lo, hi].
bool ParseNumber(const std::string& t, unsigned long lo, unsigned long hi, unsigned long& v) {
  // Ten digits fit a 64-bit unsigned long, and the digit test keeps out signs and blanks that
  // strtoul would accept. Leading zeros pass: "0080" is 80.
  if (t.empty() || t.size() > 10) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  v = strtoul(t.c_str(), nullptr, 10);
  return v >= lo && v <= hi;
}
}  // namespace

uint32_t MorvAmsSetUmAddress(const char* text, unsigned short& amsPort) {
  if (!text) return ERR_INVALID_PARAM;
  std::string s = text;
  if (s.compare(0, 3, "ux:") == 0) {
    size_t last = s.rfind(':');
    // Position 2 is the prefix's own colon and 3 would mean an empty path. In "ux:/tmp/s:800" last
    // is 9, which gives the path "/tmp/s" and port 800.
    if (last == std::string::npos || last < 4 || last + 1 >= s.size()) return ERR_INVALID_PARAM;
    unsigned long port;
    if (!ParseNumber(s.substr(last + 1), 1, 0xFFFF, port)) return ERR_INVALID_PARAM;
    uint32_t rc = MorvAmsSetUnixSocketAddress(s.substr(3, last - 3).c_str());
    if (rc == 0) amsPort = static_cast<unsigned short>(port);
    return rc;
  }
  size_t last = s.rfind(':');
  if (last == std::string::npos || last == 0) return ERR_MALFORMED;
  size_t second = s.rfind(':', last - 1);
  if (second == std::string::npos || second == 0) return ERR_MALFORMED;
  unsigned long tcpPort, port;
  if (!ParseNumber(s.substr(second + 1, last - second - 1), 1, 65535, tcpPort) ||
      !ParseNumber(s.substr(last + 1), 1, 65534, port))
    return ERR_INVALID_PARAM;
  uint32_t rc = MorvAmsSetTcpLoopbackAddress(AF_INET, s.substr(0, second).c_str(),
                                             static_cast<unsigned short>(tcpPort));
  // The caller's port changes only once the endpoint has been accepted.
  if (rc == 0) amsPort = static_cast<unsigned short>(port);
  return rc;
}
