// The driver state machine behind mv_pal_ioctl, shared by the request handlers and the loader of
// the image as a shared object.
#pragma once

#include <cstdint>

enum PalDrvState : uint32_t {
  PALDRV_IDLE = 0,
  PALDRV_MODMEM_ALLOCATED = 1,
  PALDRV_MOD_LOADED = 2,
  PALDRV_MOD_READY = 3,
  PALDRV_MOD_RUN = 4,
  PALDRV_MOD_STOPPING = 5,
  PALDRV_MOD_STOP = 6,
  PALDRV_MOD_SHUTDOWN = 7,
};

uint32_t PalDriverState();
// Atomic exchange of the state; returns the previous one.
uint32_t PalSetDriverState(uint32_t state);
const char* PalDriverStateName(uint32_t state);

// Results of refused requests (the device's errno numbering).
constexpr int kPalWrongState = 16;      // EBUSY
constexpr int kPalNoMemory = 12;        // ENOMEM
constexpr int kPalBadAddress = 14;      // EFAULT
constexpr int kPalUnknownRequest = 22;  // EINVAL
