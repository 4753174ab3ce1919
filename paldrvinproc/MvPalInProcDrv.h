// The daemon's in-process driver back end: when "/dev/mvpaldrv" cannot be opened, the daemon
// installs it into the driver-device call table and every device request goes to
// libMvPalDrvUm (mv_pal_ioctl, mv_pal_pread, mv_pal_write) inside this process. It keeps the
// device contract (0, or -1 with errno), widens the 72-byte module-init record to the
// library's 104-byte form and hands out real descriptors. Never part of libMvSystem.
#pragma once

#include <functional>

// The back end's call table.
const struct MvDrvDeviceCalls& MvInProcDrvCalls();

// Opens the device through the table in use; when that fails, installs the back end and logs
// one line through `log`. True when the back end is (now) installed.
bool MvInProcDrvSelect(const std::function<void(const char*)>& log);
// Restores the table that the back end replaced.
void MvInProcDrvRemove();
