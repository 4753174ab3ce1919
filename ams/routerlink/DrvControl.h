// CDrvControl: the channel of an AMS port to its router. It owns one driver interface, chosen
// when it is constructed (the local endpoint of a user-mode runtime, else the driver device),
// and forwards every call to it. Each AMS port opens two: a receive channel and a send channel.
#pragma once

#include <cstdint>
#include <string>

#include "ams/routerlink/DrvIFace.h"
#include "ams/routerlink/RouterReadModes.h"

// Router requests.
constexpr int AMS_ROUTER_REGISTER_PORT = 0x222222;   // AmsRegisterR3PortIn -> AmsRegisterR3PortOut
constexpr int AMS_ROUTER_GET_NETID = 0x222252;       // -> AmsNetId_
constexpr int AMS_ROUTER_REGISTER_NETID = 0x22221A;  // AmsRegisterTpPortIn
constexpr int AMS_ROUTER_FLUSH_PORT = 0x222282;      // AmsRegisterR3PortIn naming the port
constexpr int AMS_ROUTER_REGISTER_DRV = 0x222206;
constexpr int AMS_ROUTER_UNREGISTER_DRV = 0x222226;
constexpr int AMS_ROUTER_SHUTDOWN_DRV = 0x222242;

class CDrvControl {
 public:
  // The local endpoint's interface in a user-mode runtime, else the driver device.
  CDrvControl();
  // Always the driver device; the value is kept in the interface and not used.
  explicit CDrvControl(unsigned value);
  virtual ~CDrvControl();
  CDrvControl(const CDrvControl&) = delete;
  CDrvControl& operator=(const CDrvControl&) = delete;

  // Results are those of the interface: 0, or an error number. Without an interface (its
  // allocation failed) every call fails with ENOMEM.
  virtual DWORD Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED* overlapped);
  [[nodiscard]] virtual DWORD Write(const void* data, unsigned size, unsigned* returned,
                                    _OVERLAPPED* overlapped);
  virtual DWORD IoControl(int code, void* input, unsigned long inputLength, void* output,
                          unsigned long outputLength, unsigned* returned, _OVERLAPPED* overlapped);
  virtual DWORD CancelIo();
  // Copies the interface's file extension (without terminator) into buffer when it fits and
  // writes its length; 0 when a buffer comes without a length or is too short.
  virtual DWORD GetFileExt(char* buffer, unsigned long* length);
  virtual DWORD GetDrvState(int& state);
  virtual DWORD GetOverlappedResult(_OVERLAPPED* overlapped, unsigned* returned, int wait);
  // Neither interface supports the server configuration: both forms return 0.
  virtual DWORD ReadServerConfig(const char* name, char* buffer1, unsigned long* length1,
                                 char* buffer2, unsigned long* length2, unsigned& value1,
                                 unsigned& value2);
  virtual DWORD ReadServerConfig(std::string name, std::string& out1, std::string& out2,
                                 unsigned& value1, unsigned& value2);

  // Opens the interface's router (GetRouterName) with the mode.
  DWORD OpenRouter(int mode);
  DWORD CloseDrv();
  DWORD LoadDrv(const char* name, int mode);
  DWORD StartDrv(const char* name, int mode);
  DWORD InstallDrv(const char* name);
  DWORD OpenDrv(const char* name, int mode);
  DWORD UnloadDrv();
  DWORD RemoveDrv(const char* name);
  DWORD StopDrv();
  // Request 0x222242: its 4-byte answer, 0 when the request fails.
  DWORD ShutDownDrv();
  // Request 0x222206 with 8 bytes of data; the 2-byte answer is kept. Returns 0.
  DWORD RegisterDrv(void* data);
  // Request 0x222226 without data. Returns 0.
  DWORD UnRegisterDrv();

  CDrvIFace* GetIFace() const { return m_iface; }

 private:
  CDrvIFace* m_iface;
  uint16_t m_regValue = 0;  // the answer of RegisterDrv
};
