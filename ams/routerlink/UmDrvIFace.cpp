// Router requests, frame writes and reads of a port over the local endpoint.
#include "ams/routerlink/UmDrvIFace.h"

#include <cstring>
#include <new>

#include "ams/routerlink/AmsRouterLink.h"

// Returns null when memory runs out, so the caller has to check the result.
CDrvIFace* NewMvOsUmDrvIFace() { return new (std::nothrow) CUmDrvIFace; }

CUmDrvIFace::~CUmDrvIFace() { Close(); }

// The member is cleared before the release, so a repeated call, such as the one from the
// destructor, finds null and does nothing.
DWORD CUmDrvIFace::Close() {
  CAmsTcpClientSocket* s = m_socket;
  m_socket = nullptr;
  if (s) s->Release();
  return 0;
}

DWORD CUmDrvIFace::IoControl(int code, void* input, unsigned long inputLength, void* output,
                             unsigned long outputLength, unsigned*, _OVERLAPPED*) {
  if (inputLength > 0xFFFFFFFFul || outputLength > 0xFFFFFFFFul) return 0x80070057u;
  if (static_cast<uint32_t>(code) == 0x222222u && input &&
      inputLength == sizeof(AmsRegisterR3PortIn) && output &&
      outputLength == sizeof(AmsRegisterR3PortOut)) {
    AmsRegisterR3PortIn in;
    memcpy(static_cast<void*>(&in), input, sizeof(in));  // input and output may overlap
    auto* out = static_cast<AmsRegisterR3PortOut*>(output);
    // Unregistering leaves the output untouched and succeeds even when no port is held.
    if (in.unregister) {
      if (m_socket) g_pRouter->UnregisterPort(m_socket);
      Close();
      return 0;
    }
    CAmsTcpClientSocket* s = nullptr;
    AmsRegisterR3PortOut answer{in.port, 0};
    uint32_t rc = g_pRouter->RegisterPort(&in, &answer, &s);
    if (rc == 0) {
      // The former socket is released only once the new registration has succeeded; a failed one
      // leaves the current port in use.
      Close();
      m_socket = s;
    }
    // The answer is written on failure too, with the low 16 bits of the code that is returned in
    // full.
    answer.result = static_cast<uint16_t>(rc);
    *out = answer;
    return rc;
  }
  if (static_cast<uint32_t>(code) == 0x222252u && output && outputLength == sizeof(AmsNetId_)) {
    AmsNetId_ id;
    // Without a net id the caller gets a cleared one, still with status 0.
    if (!g_pRouter->GetAmsNetId(id)) id.Clear();
    memcpy(output, &id, sizeof(id));
    return 0;
  }
  return 0xFFFFFFFFu;
}

DWORD CUmDrvIFace::Write(const void* data, unsigned size, unsigned* returned, _OVERLAPPED*) {
  if (!m_socket || !data || size < sizeof(AmsHead)) return 0xFFFFFFFFu;
  const auto* frame = static_cast<const AmsCmd*>(data);
  uint32_t length = frame->head.cbData;
  // The size check above keeps this subtraction from wrapping. With 10 bytes behind the head, a
  // cbData of 12 is refused, while 8 queues the head plus 8 bytes.
  if (size - sizeof(AmsHead) < length) return 0xFFFFFFFFu;
  if (m_socket->EnqueSendCommand(frame, static_cast<uint32_t>(sizeof(AmsHead) + length)) != 0)
    return 0xFFFFFFFFu;
  if (returned) *returned = size;
  return 0;
}

DWORD CUmDrvIFace::Read(void* buffer, unsigned size, unsigned* returned, _OVERLAPPED*) {
  if (!m_socket) return 0xFFFFFFFFu;
  // The status is 0 whatever count comes back, so only returned tells how much was read.
  uint32_t n = m_socket->AmsReceive(buffer, size);
  if (returned) *returned = n;
  return 0;
}
