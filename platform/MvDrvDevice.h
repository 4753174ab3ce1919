// The calls on the real-time driver device "/dev/mvpaldrv": every open, close, ioctl, pread and
// write on it goes through one table of function pointers. By default the table calls the
// operating system; a process without the device installs a table of its own (an in-process back
// end, or a fake in tests) with MvDrvSetDeviceCalls before it opens the device.
#pragma once

#include <sys/types.h>

constexpr const char* MV_PAL_DRV_DEVICE = "/dev/mvpaldrv";

// Each call keeps the device contract of its system call: a result of 0 or more, or -1 with
// errno set.
struct MvDrvDeviceCalls {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  ssize_t (*pread)(int fd, void* buffer, size_t length, off_t offset);
  ssize_t (*write)(int fd, const void* data, size_t length);
};

// Installs a table (which must outlive its use; every entry set) and returns the one it
// replaces. NULL restores the operating system's calls.
const MvDrvDeviceCalls* MvDrvSetDeviceCalls(const MvDrvDeviceCalls* calls);
// The table in use.
const MvDrvDeviceCalls& MvDrvGetDeviceCalls();

// The calls through the table in use.
[[nodiscard]] int MvDrvOpen(const char* path, int flags);
int MvDrvClose(int fd);
[[nodiscard]] int MvDrvIoctl(int fd, unsigned long request, void* arg);
[[nodiscard]] ssize_t MvDrvPread(int fd, void* buffer, size_t length, off_t offset);
[[nodiscard]] ssize_t MvDrvWrite(int fd, const void* data, size_t length);
