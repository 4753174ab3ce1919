// The router channel: choice of the driver interface and forwarding to it.
#include "ams/routerlink/DrvControl.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "ams/routerlink/MvOsUmRuntime.h"
#include "ams/routerlink/MvPalDrvIFace.h"

namespace {
// Passes router and driver calls on to one CDrvIFace, which the constructor picks and the object
// owns until its destruction. The interface may be null after a failed allocation, so each
// forwarding method tests it first; most then return this code, while some return 0 instead.
// Shutting down, registering and unregistering are not separate interface calls but control codes
// sent through IoControl.
constexpr DWORD kNoInterface = ENOMEM;
}

// The runtime is asked once, here; a later change of runtime does not switch an existing object.
// The cast gives both branches of the conditional a common pointer type.
CDrvControl::CDrvControl()
    : m_iface(IsMvOsUmRuntime() ? NewMvOsUmDrvIFace()
                                : static_cast<CDrvIFace*>(new (std::nothrow) CMvPalDrvIFace(0))) {}

// Takes the CMvPalDrvIFace without asking for the runtime.
CDrvControl::CDrvControl(unsigned value) : m_iface(new (std::nothrow) CMvPalDrvIFace(value)) {}

CDrvControl::~CDrvControl() { delete m_iface; }

DWORD CDrvControl::Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED* overlapped) {
  return m_iface ? m_iface->Read(buffer, size, returned, overlapped) : kNoInterface;
}

DWORD CDrvControl::Write(const void* data, unsigned size, unsigned* returned,
                         _OVERLAPPED* overlapped) {
  return m_iface ? m_iface->Write(data, size, returned, overlapped) : kNoInterface;
}

DWORD CDrvControl::IoControl(int code, void* input, unsigned long inputLength, void* output,
                             unsigned long outputLength, unsigned* returned,
                             _OVERLAPPED* overlapped) {
  if (!m_iface) return kNoInterface;
  return m_iface->IoControl(code, input, inputLength, output, outputLength, returned, overlapped);
}

DWORD CDrvControl::CancelIo() { return m_iface ? m_iface->CancelIo() : kNoInterface; }

DWORD CDrvControl::GetFileExt(char* buffer, unsigned long* length) {
  // A null buffer with a length asks for the size alone. Otherwise *length is the capacity on
  // entry and the size on return: for a 3-character extension and a capacity of 8, 3 bytes are
  // copied and *length becomes 3. No terminating zero is added.
  if (buffer != nullptr && length == nullptr) return 0;
  if (!m_iface) return 0;
  std::string ext;
  DWORD rc = m_iface->GetFileExt(ext);
  if (buffer != nullptr) {
    if (*length < ext.size()) return 0;
    std::memcpy(buffer, ext.data(), ext.size());
  }
  if (length != nullptr) *length = ext.size();
  return rc;
}

DWORD CDrvControl::GetDrvState(int& state) {
  return m_iface ? m_iface->GetState(state) : kNoInterface;
}

DWORD CDrvControl::GetOverlappedResult(_OVERLAPPED* overlapped, unsigned* returned, int wait) {
  // Gives 0 without an interface, unlike Read and Write, so a test for kNoInterface does not work
  // here.
  return m_iface ? m_iface->GetOverlappedResult(overlapped, returned, wait) : 0;
}

DWORD CDrvControl::ReadServerConfig(const char* name, char*, unsigned long*, char*, unsigned long*,
                                    unsigned& value1, unsigned& value2) {
  // A null name is turned away before it reaches the interface.
  if (!m_iface || name == nullptr) return 0;
  std::string out1, out2;
  m_iface->ReadServerConfig(name, out1, out2, value1, value2);
  return 0;
}

DWORD CDrvControl::ReadServerConfig(std::string name, std::string& out1, std::string& out2,
                                    unsigned& value1, unsigned& value2) {
  if (m_iface) m_iface->ReadServerConfig(name, out1, out2, value1, value2);
  return 0;
}

DWORD CDrvControl::OpenRouter(int mode) {
  // The name comes from the interface itself, whereas OpenDrv leaves it to the caller.
  return m_iface ? m_iface->Open(m_iface->GetRouterName(), mode) : kNoInterface;
}

DWORD CDrvControl::CloseDrv() { return m_iface ? m_iface->Close() : kNoInterface; }

DWORD CDrvControl::LoadDrv(const char* name, int mode) {
  return m_iface ? m_iface->Create(name, mode) : kNoInterface;
}

DWORD CDrvControl::StartDrv(const char* name, int mode) {
  return m_iface ? m_iface->Start(name, mode) : kNoInterface;
}

DWORD CDrvControl::InstallDrv(const char* name) {
  return m_iface ? m_iface->Install(name) : kNoInterface;
}

DWORD CDrvControl::OpenDrv(const char* name, int mode) {
  return m_iface ? m_iface->Open(name, mode) : kNoInterface;
}

DWORD CDrvControl::UnloadDrv() { return m_iface ? m_iface->Unload() : kNoInterface; }

DWORD CDrvControl::RemoveDrv(const char* name) {
  return m_iface ? m_iface->Remove(name) : kNoInterface;
}

DWORD CDrvControl::StopDrv() { return m_iface ? m_iface->Stop() : kNoInterface; }

DWORD CDrvControl::ShutDownDrv() {
  // The return value is the driver's answer, not an error code. A failed request gives 0, and so
  // does a missing interface, because IoControl then returns a nonzero code.
  uint32_t answer = 0;
  unsigned returned = 0;
  if (IoControl(AMS_ROUTER_SHUTDOWN_DRV, nullptr, 0, &answer, sizeof(answer), &returned, nullptr) !=
      0)
    return 0;
  return answer;
}

DWORD CDrvControl::RegisterDrv(void* data) {
  unsigned returned = 0;
  // data must point to at least 8 readable bytes. The reply is kept in m_regValue, and the return
  // value is 0 whatever IoControl reports.
  IoControl(AMS_ROUTER_REGISTER_DRV, data, 8, &m_regValue, sizeof(m_regValue), &returned, nullptr);
  return 0;
}

DWORD CDrvControl::UnRegisterDrv() {
  unsigned returned = 0;
  IoControl(AMS_ROUTER_UNREGISTER_DRV, nullptr, 0, nullptr, 0, &returned, nullptr);
  return 0;
}
