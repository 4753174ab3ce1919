// The driver request wrappers, on the driver device's call table.
#include "platform/paldrvif/MvPalDrvIf.h"

#include "platform/MvDrvDevice.h"

// Sends each driver request with a single MvDrvIoctl call on the caller's descriptor; requests
// whose code has no direction pass a null argument, the others the address of a record or buffer.
int delete_drv_buffer(int fd) { return MvDrvIoctl(fd, MV_DRV_IOC_DELETE_BUFFER, nullptr); }

int allocate_drv_buffer(int fd, IocAllocModuleMem* mem) {
  // The driver works on a local copy, so a failed request cannot leave a half-changed record with
  // the caller.
  IocAllocModuleMem copy = *mem;
  int rc = MvDrvIoctl(fd, MV_DRV_IOC_ALLOCATE_BUFFER, &copy);
  if (rc < 0) return -1;
  *mem = copy;
  return rc;
}

int64_t query_drv_tick(int fd) {
  uint64_t tick = 0;
  if (MvDrvIoctl(fd, MV_DRV_IOC_QUERY_TICK, &tick) < 0) return -1;
  // The signed result leaves -1 free for failure, so ticks are taken to stay below 2^63.
  return static_cast<int64_t>(tick);
}

int init_drv_module(int fd, PalModuleInit* init) {
  return MvDrvIoctl(fd, MV_DRV_IOC_INIT_MODULE, init);
}

int shutdown_drv_module(int fd) { return MvDrvIoctl(fd, MV_DRV_IOC_SHUTDOWN_MODULE, nullptr); }

int drv_start_sys_prep(int fd, PalModuleStartParam* param) {
  return MvDrvIoctl(fd, MV_DRV_IOC_START_SYS_PREP, param);
}

int drv_start_sys_compl(int fd, uint32_t value) {
  return MvDrvIoctl(fd, MV_DRV_IOC_START_SYS_COMPL, &value);
}

int drv_stop_sys_prep(int fd) { return MvDrvIoctl(fd, MV_DRV_IOC_STOP_SYS_PREP, nullptr); }

int drv_stop_sys(int fd) { return MvDrvIoctl(fd, MV_DRV_IOC_STOP_SYS, nullptr); }

int drv_load_extmod(int fd, char* list) { return MvDrvIoctl(fd, MV_DRV_IOC_LOAD_EXTMOD, list); }

int drv_debug_print(int fd, char* text) { return MvDrvIoctl(fd, MV_DRV_IOC_DEBUG_PRINT, text); }
