// The process-wide router link (g_router): whether this process reaches its router over the
// local endpoint of a user-mode runtime, the router's NetId from there, and port registration
// through per-port link sockets.
#pragma once

#include <map>

#include "ams/defs/AmsDef.h"
#include "ams/routerlink/AmsTcpClientSocket.h"
#include "ams/routerlink/MvOsUmRuntime.h"

class CRouter {
 public:
  CRouter();
  bool SocketInit();
  bool IsUmRuntime(bool);
  bool GetAmsNetId(AmsNetId_& id);
  void InvalidateAmsNetId();
  // Registers a port over the endpoint (first registration) or hands over the link socket of the
  // first registration (flags bit 31); 0 or an error. *socket receives a counted reference.
  uint32_t RegisterPort(const AmsRegisterR3PortIn* in, AmsRegisterR3PortOut* out,
                        CAmsTcpClientSocket** socket);
  uint32_t UnregisterPort(CAmsTcpClientSocket* socket);
  // Forgets the cached runtime answer (tests that change the endpoint between cases).
  void ResetRuntimeCache();

 private:
  std::map<uint16_t, CAmsTcpClientSocket*> m_waiting;
  OS_USER_CRITICAL_SECTION m_lock;  // guards m_waiting, the NetId and the cached runtime flags
  AmsNetId_ m_netId;
  bool m_initialised = false;
  bool m_isUm = false;
  bool m_isUmValid = false;
};

extern CRouter g_router;
extern CRouter* g_pRouter;

// The second registration of a port that was never registered first.
constexpr uint32_t AMS_LINK_ERR_NO_FIRST_REGISTRATION = 0x9811070Cu;
