// The driver interface through which an AMS port reaches the router: the abstract CDrvIFace and
// the overlapped record of its reads. CDrvControl owns one interface and forwards to it; the
// interface is either the platform driver device (CMvPalDrvIFace) or the local router link of a
// process that runs beside a user-mode runtime. Both answer the same router requests and carry
// frames the same way.
#pragma once

#include <cstdint>
#include <string>

#include "platform/OsTypes.h"

// The completion record of a read: Offset and OffsetHigh select what is read (for the router,
// the port whose frames are read), hEvent is the event that a pending read signals.
struct _OVERLAPPED {
  uintptr_t Internal;
  uintptr_t InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

// Result of a read or request that has not completed yet.
constexpr DWORD DRV_IO_PENDING = 997;

class CDrvIFace {
 public:
  CDrvIFace() = default;
  virtual ~CDrvIFace() = default;
  CDrvIFace(const CDrvIFace&) = delete;
  CDrvIFace& operator=(const CDrvIFace&) = delete;

  virtual DWORD Start(const char* name, int mode);
  virtual DWORD Create(const char* name, int mode) = 0;
  virtual DWORD Install(const char* name);
  virtual DWORD Open(const char* name, int mode) = 0;
  virtual DWORD Unload() = 0;
  virtual DWORD Remove(const char* name);
  virtual DWORD Close() = 0;
  virtual DWORD Stop();
  // One read: a frame, or a short status of the router; the count goes to returned.
  virtual DWORD Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED* overlapped) = 0;
  // One write of one frame; the count goes to returned.
  [[nodiscard]] virtual DWORD Write(const void* data, unsigned size, unsigned* returned,
                                    _OVERLAPPED* overlapped) = 0;
  // One router request; input and output may be the same memory.
  virtual DWORD IoControl(int code, void* input, unsigned long inputLength, void* output,
                          unsigned long outputLength, unsigned* returned,
                          _OVERLAPPED* overlapped) = 0;
  virtual DWORD CancelIo() = 0;
  virtual DWORD ReadServerConfig(std::string name, std::string& out1, std::string& out2,
                                 unsigned& value1, unsigned& value2) = 0;
  virtual DWORD GetFileExt(std::string& ext);
  virtual DWORD GetState(int& state);
  // The name that CDrvControl::OpenRouter opens.
  virtual const char* GetRouterName() = 0;
  // The part of path after its last backslash and before its last dot (without a dot: to the
  // end).
  virtual void GetNameFromPath(std::string path, std::string& name);
  virtual DWORD GetOverlappedResult(_OVERLAPPED* overlapped, unsigned* returned, int wait) = 0;

 protected:
  std::string m_name;
};
