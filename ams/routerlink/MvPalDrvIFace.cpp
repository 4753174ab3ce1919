// The driver interface on the platform driver device, through the device call table. A router
// request reports the output bytes that the router produced, as the router wrote their count
// into the request record.
#include "ams/routerlink/MvPalDrvIFace.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/MvDrvDevice.h"

namespace {
// The errno of a failed device call; never 0, so that a failure is never taken for success.
DWORD LastErrno() { return errno != 0 ? static_cast<DWORD>(errno) : static_cast<DWORD>(EIO); }

// The output bytes of a request: the router writes how many it produced into the record's
// output length (its low 32 bits); never more than the caller offered (`offered`).
unsigned long Produced(const MvDrvRouterRequest& rec, unsigned long offered) {
  unsigned long produced = static_cast<uint32_t>(rec.outputLength);
  return produced < offered ? produced : offered;
}
}  // namespace

DWORD CMvPalDrvIFace::Start(const char*, int) { return 0; }
DWORD CMvPalDrvIFace::Create(const char*, int) { return 0; }
DWORD CMvPalDrvIFace::Install(const char*) { return 0; }
DWORD CMvPalDrvIFace::Unload() { return 0; }
DWORD CMvPalDrvIFace::Remove(const char*) { return 0; }
DWORD CMvPalDrvIFace::Stop() { return 0; }
DWORD CMvPalDrvIFace::CancelIo() { return 1; }
DWORD CMvPalDrvIFace::GetOverlappedResult(_OVERLAPPED*, unsigned*, int) { return 1; }
DWORD CMvPalDrvIFace::ReadServerConfig(std::string, std::string&, std::string&, unsigned&,
                                       unsigned&) {
  return 0;
}
DWORD CMvPalDrvIFace::GetState(int&) { return 0; }
const char* CMvPalDrvIFace::GetRouterName() { return MV_PAL_DRV_DEVICE; }

DWORD CMvPalDrvIFace::Open(const char* name, int mode) {
  if (name == nullptr) return EINVAL;
  errno = 0;
  int fd = MvDrvOpen(name, O_RDWR);
  if (fd < 0) return LastErrno();
  if (m_fd >= 0) MvDrvClose(m_fd);  // a second open replaces the first descriptor
  m_fd = fd;
  return 0;
}

DWORD CMvPalDrvIFace::Close() {
  if (m_fd < 0) return EBADF;
  errno = 0;
  int rc = MvDrvClose(m_fd);
  m_fd = -1;
  return rc == 0 ? 0 : LastErrno();
}

DWORD CMvPalDrvIFace::Read(void* buffer, unsigned size, unsigned* returned,
                           _OVERLAPPED* overlapped) {
  if (returned != nullptr) *returned = 0;
  off_t offset = 0;
  if (overlapped != nullptr)
    offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) |
                                overlapped->Offset);
  errno = 0;
  ssize_t n = MvDrvPread(m_fd, buffer, size, offset);
  if (n < 0) return LastErrno();
  if (returned != nullptr) *returned = static_cast<unsigned>(n);
  return 0;
}

DWORD CMvPalDrvIFace::Write(const void* data, unsigned size, unsigned* returned, _OVERLAPPED*) {
  if (returned != nullptr) *returned = 0;
  errno = 0;
  ssize_t n = MvDrvWrite(m_fd, data, size);
  if (n < 0) return LastErrno();
  if (returned != nullptr) *returned = static_cast<unsigned>(n);
  return 0;
}

DWORD CMvPalDrvIFace::IoControl(int code, void* input, unsigned long inputLength, void* output,
                                unsigned long outputLength, unsigned* returned, _OVERLAPPED*) {
  if (returned != nullptr) *returned = 0;
  MvDrvRouterRequest rec;
  std::memset(&rec, 0, sizeof(rec));
  rec.code = static_cast<uint32_t>(code);
  rec.inputLength = inputLength;
  rec.outputLength = outputLength;
  errno = 0;
  if (inputLength <= MV_DRV_ROUTER_INLINE_SIZE) {
    if (input != nullptr && inputLength != 0) std::memcpy(rec.data, input, inputLength);
    if (MvDrvIoctl(m_fd, MV_DRV_IOC_ROUTER_INLINE, &rec) != 0) return LastErrno();
    unsigned long n =
        outputLength < MV_DRV_ROUTER_INLINE_SIZE ? outputLength : MV_DRV_ROUTER_INLINE_SIZE;
    n = Produced(rec, n);
    if (output == nullptr) n = 0;
    if (n != 0) std::memcpy(output, rec.data, n);
    if (returned != nullptr) *returned = static_cast<unsigned>(n);
    return 0;
  }
  rec.input = reinterpret_cast<uintptr_t>(input);
  rec.output = reinterpret_cast<uintptr_t>(output);
  if (MvDrvIoctl(m_fd, MV_DRV_IOC_ROUTER_BY_ADDRESS, &rec) != 0) return LastErrno();
  if (returned != nullptr) *returned = static_cast<unsigned>(Produced(rec, outputLength));
  return 0;
}
