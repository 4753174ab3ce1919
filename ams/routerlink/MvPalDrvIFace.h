// The driver interface on the platform driver device "/dev/mvpaldrv": router requests as ioctls
// of group 'H', frame reads as preads whose offset names the port, frame writes as writes. Every
// device call goes through the driver device's call table (platform/MvDrvDevice.h), so a process
// without the device reaches whatever back end it installed there.
#pragma once

#include <cstdint>

#include "ams/routerlink/DrvIFace.h"

// The device's request records for router requests (group 'H'): request 6 carries up to 64
// bytes of input and output inline in a 128-byte record; request 19 passes them by address in
// the first 64 bytes of the record.
constexpr unsigned long MV_DRV_IOC_ROUTER_INLINE = 0xC0804806ul;
constexpr unsigned long MV_DRV_IOC_ROUTER_BY_ADDRESS = 0xC0404813ul;
constexpr unsigned MV_DRV_ROUTER_INLINE_SIZE = 64;

struct __attribute__((packed)) MvDrvRouterRequest {
  uint32_t code;
  uint32_t zero;
  uint64_t input;  // address, request 19 only
  uint64_t inputLength;
  uint64_t output;  // address, request 19 only
  uint64_t outputLength;
  uint8_t reserved[24];
  uint8_t data[MV_DRV_ROUTER_INLINE_SIZE];  // request 6: the input in, the output out
};
static_assert(sizeof(MvDrvRouterRequest) == 128);

class CMvPalDrvIFace : public CDrvIFace {
 public:
  explicit CMvPalDrvIFace(unsigned value = 0) : m_value(value) {}
  // The descriptor is closed by Close, not here.
  ~CMvPalDrvIFace() override = default;

  // Results are 0 or the POSIX error number of the failing call.
  DWORD Start(const char* name, int mode) override;
  DWORD Create(const char* name, int mode) override;
  DWORD Install(const char* name) override;
  DWORD Open(const char* name, int mode) override;
  DWORD Unload() override;
  DWORD Remove(const char* name) override;
  DWORD Close() override;
  DWORD Stop() override;
  DWORD Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED* overlapped) override;
  DWORD Write(const void* data, unsigned size, unsigned* returned,
              _OVERLAPPED* overlapped) override;
  DWORD IoControl(int code, void* input, unsigned long inputLength, void* output,
                  unsigned long outputLength, unsigned* returned, _OVERLAPPED* overlapped) override;
  DWORD CancelIo() override;
  DWORD ReadServerConfig(std::string name, std::string& out1, std::string& out2, unsigned& value1,
                         unsigned& value2) override;
  DWORD GetState(int& state) override;
  const char* GetRouterName() override;
  DWORD GetOverlappedResult(_OVERLAPPED* overlapped, unsigned* returned, int wait) override;

  int GetDescriptor() const { return m_fd; }

 private:
  [[maybe_unused]] int m_state = 0;
  int m_fd = -1;
  [[maybe_unused]] unsigned m_value;  // given at construction; nothing reads it
};
