// Native host of the router core behind the driver-device function table.
#include "RouterDevice.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "NativeRouterOps.h"
#include "mvrouter.h"
#include "platform/MvDrvDevice.h"

namespace {
// Calls hold the lock shared; uninstalling takes it exclusively, so the router is destroyed only
// when no call is using it (uninstalling closes the router first, which ends blocked reads).
std::shared_mutex g_lock;
// Set while the router is being removed: calls that come in meanwhile fail as if it were gone
// already, so that port threads which keep reading cannot hold the removal off for ever (the
// shared lock lets new readers in ahead of a waiting writer).
std::atomic<bool> g_closing{false};
MvRouter* g_router = nullptr;
MvRouterOps g_ops;
const MvDrvDeviceCalls* g_previous = nullptr;

struct RouterRecord {
  uint32_t code;
  uint32_t zero;
  uint64_t input;
  uint64_t inputLength;
  uint64_t output;
  uint64_t outputLength;
  uint8_t reserved[24];
  uint8_t inline_[64];
};
static_assert(sizeof(RouterRecord) == 128);

int DevOpen(const char*, int) { return open("/dev/null", O_RDWR | O_CLOEXEC); }
int DevClose(int fd) { return close(fd); }

int Fail(int err) {
  errno = err;
  return -1;
}

int DevIoctl(int, unsigned long request, void* arg) {
  if (g_closing) return Fail(ENODEV);
  std::shared_lock<std::shared_mutex> lk(g_lock);
  MvRouter* r = g_router;
  if (!r || !arg) return Fail(ENODEV);
  auto* rec = static_cast<RouterRecord*>(arg);
  mvr_u32 returned = 0, rc;
  if (request == MV_DRV_IOC_ROUTER_SMALL) {
    if (rec->inputLength > 64) return Fail(EINVAL);
    rc = mvr_ioctl(r, rec->code, rec->inline_, static_cast<mvr_u32>(rec->inputLength), rec->inline_,
                   rec->outputLength > 64 ? 64u : static_cast<mvr_u32>(rec->outputLength),
                   &returned);
  } else if (request == MV_DRV_IOC_ROUTER_LARGE) {
    rc = mvr_ioctl(r, rec->code, reinterpret_cast<const void*>(rec->input),
                   static_cast<mvr_u32>(rec->inputLength), reinterpret_cast<void*>(rec->output),
                   static_cast<mvr_u32>(rec->outputLength), &returned);
  } else {
    return Fail(ENOTTY);
  }
  if (rc != MVR_OK) return Fail(EIO);
  rec->outputLength = returned;  // the bytes produced, as the kernel image reports them
  return 0;
}

ssize_t DevPread(int, void* buffer, size_t length, off_t offset) {
  if (g_closing) return Fail(ENODEV);
  std::shared_lock<std::shared_mutex> lk(g_lock);
  MvRouter* r = g_router;
  if (!r) return Fail(ENODEV);
  if (offset < 0 || (offset & ~static_cast<off_t>(0xFFFF | MVR_READ_NO_WAIT)) != 0)
    return Fail(EINVAL);
  mvr_u32 got = 0;
  mvr_u32 size = length > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<mvr_u32>(length);
  mvr_u32 ms = (offset & MVR_READ_NO_WAIT) ? 0 : MVR_WAIT_FOREVER;
  if (mvr_read_within(r, static_cast<mvr_u16>(offset), buffer, size, &got, ms) != MVR_OK)
    return Fail(EINVAL);
  return got;
}

ssize_t DevWrite(int, const void* data, size_t length) {
  if (g_closing) return Fail(ENODEV);
  std::shared_lock<std::shared_mutex> lk(g_lock);
  MvRouter* r = g_router;
  if (!r) return Fail(ENODEV);
  if (length > 0xFFFFFFFFu) return Fail(EINVAL);
  mvr_u32 written = 0;
  if (mvr_write(r, data, static_cast<mvr_u32>(length), &written) != MVR_OK) return Fail(EINVAL);
  return written;
}

const MvDrvDeviceCalls kCalls = {DevOpen, DevClose, DevIoctl, DevPread, DevWrite};
}  // namespace

bool MvSimRouterDeviceInstall(const uint8_t* netId) {
  std::unique_lock<std::shared_mutex> lk(g_lock);
  if (g_router) return false;
  g_ops = testops::Ops();
  g_router = mvr_create(&g_ops, netId);
  if (!g_router) return false;
  g_previous = MvDrvSetDeviceCalls(&kCalls);
  return true;
}

void MvSimRouterDeviceUninstall() {
  g_closing = true;
  {
    // Only install and uninstall change the router, never at the same time: it stays valid here.
    std::shared_lock<std::shared_mutex> lk(g_lock);
    if (g_router) mvr_close(g_router);
  }
  std::unique_lock<std::shared_mutex> lk(g_lock);
  if (g_router) {
    MvDrvSetDeviceCalls(g_previous);
    mvr_destroy(g_router);
    g_router = nullptr;
  }
  g_closing = false;
}
