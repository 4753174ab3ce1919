// The driver device's call table and its default, the operating system.
#include "platform/MvDrvDevice.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace {
// Forwards each driver device call through one atomic table pointer that starts at the plain
// system calls, loading it once per call, so a new table takes effect from the next call on while
// calls already running finish in the old one.
int SysOpen(const char* path, int flags) { return ::open(path, flags); }
int SysClose(int fd) { return ::close(fd); }
int SysIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
ssize_t SysPread(int fd, void* buffer, size_t length, off_t offset) {
  return ::pread(fd, buffer, length, offset);
}
ssize_t SysWrite(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

constexpr MvDrvDeviceCalls kSystemCalls = {SysOpen, SysClose, SysIoctl, SysPread, SysWrite};
std::atomic<const MvDrvDeviceCalls*> gCalls{&kSystemCalls};
}  // namespace

const MvDrvDeviceCalls* MvDrvSetDeviceCalls(const MvDrvDeviceCalls* calls) {
  // The exchange stores the new table and fetches the old one in a single atomic step, so two
  // threads installing tables each get back the one they replaced. Null becomes kSystemCalls here,
  // so gCalls never holds null and the wrappers can dereference it unchecked.
  return gCalls.exchange(calls != nullptr ? calls : &kSystemCalls);
}

const MvDrvDeviceCalls& MvDrvGetDeviceCalls() { return *gCalls.load(); }

int MvDrvOpen(const char* path, int flags) { return gCalls.load()->open(path, flags); }
int MvDrvClose(int fd) { return gCalls.load()->close(fd); }
int MvDrvIoctl(int fd, unsigned long request, void* arg) {
  return gCalls.load()->ioctl(fd, request, arg);
}
ssize_t MvDrvPread(int fd, void* buffer, size_t length, off_t offset) {
  return gCalls.load()->pread(fd, buffer, length, offset);
}
ssize_t MvDrvWrite(int fd, const void* data, size_t length) {
  return gCalls.load()->write(fd, data, length);
}
