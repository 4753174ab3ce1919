// CUmDrvIFace: the driver interface of an AMS port on the router's local endpoint. Both channels
// of a port share one link socket (taken from the router link at registration); router requests,
// frame writes and reads go over it instead of the driver device.
#pragma once

#include "ams/routerlink/AmsTcpClientSocket.h"
#include "ams/routerlink/DrvIFace.h"

class CUmDrvIFace : public CDrvIFace {
 public:
  CUmDrvIFace() = default;
  ~CUmDrvIFace() override;

  DWORD Create(const char*, int) override { return 0; }
  DWORD Open(const char*, int) override { return 0; }
  DWORD Unload() override { return 0; }
  DWORD Remove(const char*) override { return 0; }
  DWORD Stop() override { return 0; }
  DWORD Close() override;
  DWORD Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED* overlapped) override;
  DWORD Write(const void* data, unsigned size, unsigned* returned,
              _OVERLAPPED* overlapped) override;
  DWORD IoControl(int code, void* input, unsigned long inputLength, void* output,
                  unsigned long outputLength, unsigned* returned, _OVERLAPPED* overlapped) override;
  DWORD CancelIo() override { return 1; }
  DWORD ReadServerConfig(std::string, std::string&, std::string&, unsigned&, unsigned&) override {
    return 0;
  }
  const char* GetRouterName() override { return "MvLoopback"; }
  DWORD GetOverlappedResult(_OVERLAPPED*, unsigned*, int) override { return 1; }

 private:
  CAmsTcpClientSocket* m_socket = nullptr;  // a counted reference
};
