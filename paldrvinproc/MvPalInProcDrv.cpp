// In-process driver back end on libMvPalDrvUm.
#include "paldrvinproc/MvPalInProcDrv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "paldrvum/MvPalDrvUm.h"
#include "platform/MvDrvDevice.h"
#include "platform/OsUserSysCall.h"
#include "platform/paldrvif/MvPalDrvBios.h"

namespace {

std::mutex g_lock;  // guards g_log, g_previous and g_installed
std::function<void(const char*)> g_log;
const MvDrvDeviceCalls* g_previous = nullptr;
bool g_installed = false;

// The library's refusal of a request in the wrong state (its errno numbering).
constexpr int kLibWrongState = EBUSY;
constexpr size_t kInitRecord72 = 72;
constexpr size_t kInitRecord104 = 104;

void Log(const char* format, unsigned long request, int value) {
  char text[160];
  snprintf(text, sizeof text, format, request, value);
  std::function<void(const char*)> log;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    log = g_log;
  }
  if (log) log(text);
}

int Fail(int err) {
  errno = err;
  return -1;
}

// Requests whose positive result may come from the image (init, router, control).
bool ImageRequest(unsigned long request) {
  switch (request) {
    case HOSTDRV_INIT_MODULE:
    case HOSTDRV_SYSTEM_START_PREP:
    case HOSTDRV_SYSTEM_LOAD_EXTMOD:
    case HOSTDRV_SYSTEM_START_COMPL:
    case HOSTDRV_SYSTEM_STOP_PREP:
    case HOSTDRV_SYSTEM_STOP:
    case HOSTDRV_SHUTDOWN_MODULE:
    case HOSTDRV_SEND_IOCTL:
    case HOSTDRV_SEND_IOCTL_LARGE: return true;
    default: return false;
  }
}

int Result(unsigned long request, int r) {
  if (r == 0) return 0;
  if (r < 0) {
    Log("MvPalDrv back end: request 0x%lx failed with %d.", request, r);
    return Fail(EIO);
  }
  if (r == kLibWrongState) {
    Log("MvPalDrv back end: request 0x%lx refused in this state (%d).", request, r);
    return Fail(EINVAL);
  }
  // Other requests are the library's own: their result is an errno.
  if (!ImageRequest(request)) return Fail(r);
  Log("MvPalDrv back end: request 0x%lx failed with result %d.", request, r);
  return Fail(EIO);
}

int DevOpen(const char*, int) { return OsSys::open("/dev/null", O_RDWR | O_CLOEXEC); }
int DevClose(int fd) { return OsSys::close(fd); }

int DevIoctl(int fd, unsigned long request, void* arg) {
  // No BIOS lies behind the in-process driver: BIOS calls fail, and the device information
  // reads as zeros.
  if (request == MV_DRV_IOC_BIOS_SMALL || request == MV_DRV_IOC_BIOS_LARGE) return Fail(ENODEV);
  if (request == HOSTDRV_INIT_MODULE_72) {
    // The daemon's 72-byte record in the library's zero-filled 104-byte form.
    if (!arg) return Fail(EFAULT);
    alignas(8) uint8_t wide[kInitRecord104] = {};
    std::memcpy(wide, arg, kInitRecord72);
    return Result(HOSTDRV_INIT_MODULE, mv_pal_ioctl(fd, HOSTDRV_INIT_MODULE, wide));
  }
  if (request == HOSTDRV_ALLOCATE_BUFFER) {
    if (!arg) return Fail(EFAULT);
    uint64_t size;
    std::memcpy(&size, arg, 8);
    int r = mv_pal_ioctl(fd, request, arg);
    uint64_t after;
    std::memcpy(&after, arg, 8);
    // A failed allocation leaves the size in the record.
    if (r == 0 && (after == size || after == 0)) return Fail(ENOMEM);
    return Result(request, r);
  }
  if ((request & 0xE0000000ul) == 0x20000000ul) return Result(request, mv_pal_ioctl(fd, request));
  return Result(request, mv_pal_ioctl(fd, request, arg));
}

ssize_t DevPread(int fd, void* buffer, size_t length, off_t offset) {
  errno = 0;
  int r = mv_pal_pread(fd, buffer, length, offset);
  if (r < 0 && errno == 0) errno = EIO;
  return r;
}

ssize_t DevWrite(int fd, const void* data, size_t length) {
  errno = 0;
  int r = mv_pal_write(fd, data, length);
  if (r < 0 && errno == 0) errno = EINVAL;  // not in a state that takes data
  return r;
}

const MvDrvDeviceCalls kCalls = {DevOpen, DevClose, DevIoctl, DevPread, DevWrite};

}  // namespace

const MvDrvDeviceCalls& MvInProcDrvCalls() { return kCalls; }

bool MvInProcDrvSelect(const std::function<void(const char*)>& log) {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_installed) return true;
  }
  int fd = MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR);
  if (fd >= 0) {
    MvDrvClose(fd);
    return false;
  }
  char text[200];
  snprintf(text, sizeof text, "%s cannot be opened (%s): using the in-process driver.",
           MV_PAL_DRV_DEVICE, strerror(errno));
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_log = log;
    g_previous = MvDrvSetDeviceCalls(&kCalls);
    g_installed = true;
  }
  if (log) log(text);
  return true;
}

void MvInProcDrvRemove() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_installed) return;
  MvDrvSetDeviceCalls(g_previous);
  g_previous = nullptr;
  g_installed = false;
  g_log = nullptr;
}
