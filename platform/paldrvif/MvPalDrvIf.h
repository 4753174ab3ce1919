// One-call wrappers of the module and system requests of the real-time driver device. Each
// issues its one request on the given descriptor through the driver device's call table and
// returns its result: 0, or -1 with errno.
#pragma once

#include <cstdint>

#include "platform/paldrvif/MvPalDrvIoctl.h"

int delete_drv_buffer(int fd);
// The record's size goes in; on success the driver's buffer address replaces it. On failure the
// record is left unchanged and the result is -1.
int allocate_drv_buffer(int fd, IocAllocModuleMem* mem);
// The driver's 64-bit tick, or -1 when the request fails.
int64_t query_drv_tick(int fd);
int init_drv_module(int fd, PalModuleInit* init);
int shutdown_drv_module(int fd);
int drv_start_sys_prep(int fd, PalModuleStartParam* param);
int drv_start_sys_compl(int fd, uint32_t value);
int drv_stop_sys_prep(int fd);
int drv_stop_sys(int fd);
// list: a buffer of MV_DRV_EXTMOD_LIST_SIZE bytes naming the external modules.
int drv_load_extmod(int fd, char* list);
// text: a buffer of MV_DRV_DEBUG_TEXT_SIZE bytes.
int drv_debug_print(int fd, char* text);
