// The exported entry points of libMvPalDrvUm: the driver requests of "/dev/mvpaldrv" answered in
// user mode (ioctl, pread, write), loading the kernel image as a shared object, and the driver
// log. Everything else in the library is hidden.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "paldrvum/PalAbi.h"

extern "C" {
MV_EXPORT int mv_pal_ioctl(int fd, unsigned long request, ...);
MV_EXPORT int mv_pal_pread(int fd, void* buffer, size_t length, off_t offset);
MV_EXPORT int mv_pal_write(int fd, const void* data, size_t length);
MV_EXPORT int mv_pal_load_mvossys(const char* path, void* fields, void** objSrvInterface,
                                  uint32_t build[2]);
MV_EXPORT int mv_pal_unload_mvossys(void);
MV_EXPORT void* GetHandleMvOs(void);

MV_EXPORT void mv_pal_init_log(void);
MV_EXPORT void mv_pal_set_log_level(int level);
MV_EXPORT void mv_pal_deinit_log(void);
MV_EXPORT int mv_pal_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
}

// Driver request codes of group 'H'.
constexpr unsigned long HOSTDRV_DELETE_BUFFER = 0x20004801;
constexpr unsigned long HOSTDRV_ALLOCATE_BUFFER = 0xC0084802;
constexpr unsigned long HOSTDRV_QUERY_TICK = 0x40084803;
constexpr unsigned long HOSTDRV_INIT_MODULE = 0x80684804;
constexpr unsigned long HOSTDRV_INIT_MODULE_72 = 0x80484804;
constexpr unsigned long HOSTDRV_SHUTDOWN_MODULE = 0x20004805;
constexpr unsigned long HOSTDRV_SEND_IOCTL = 0xC0804806;
constexpr unsigned long HOSTDRV_SYSTEM_INIT = 0x20004807;
constexpr unsigned long HOSTDRV_SYSTEM_START_PREP = 0x80484808;
constexpr unsigned long HOSTDRV_SYSTEM_START_COMPL = 0x80044809;
constexpr unsigned long HOSTDRV_SYSTEM_STOP_PREP = 0x2000480B;
constexpr unsigned long HOSTDRV_SYSTEM_STOP = 0x2000480C;
constexpr unsigned long HOSTDRV_SYSTEM_LOAD_EXTMOD = 0x8400480D;
constexpr unsigned long HOSTDRV_DEBUG_PRINT = 0x8209480F;
constexpr unsigned long HOSTDRV_WRITE_BACK_DCACHE = 0x80184811;
constexpr unsigned long HOSTDRV_INVALIDATE_ICACHE = 0x80184812;
constexpr unsigned long HOSTDRV_SEND_IOCTL_LARGE = 0xC0404813;
