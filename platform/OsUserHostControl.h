// Commands that change the host: power-off, reboot and the core-configuration tool, each through
// one seam whose program a test points at a recorder. Power-off and reboot run the Linux
// `shutdown` with "-P" or "-r" and a time argument: "now" for no delay, else "+" and the delay in
// minutes rounded up. They run through the process launcher with arguments of this layer's own
// making (no text from outside reaches them).
#pragma once

#include <cstdint>
#include <string>

#include "platform/OsTypes.h"

enum class EOsHostCommand { PowerOff, Reboot, CoreTool };

// Sets the program of a command; null or empty restores its default ("/sbin/shutdown" for
// power-off and reboot, "/usr/local/bin/MvCoreConf" for the core tool).
void OsUserSetHostCommand(EOsHostCommand which, const char* program);
std::string OsUserGetHostCommand(EOsHostCommand which);

// "now" for 0, else "+" and ceil(delaySeconds / 60).
std::string OsUserShutdownTimeArgument(uint32_t delaySeconds);
// Runs the power-off or reboot command and waits for it (at most waitMs). True only when it ran
// and exited with status 0; exitCode (optional) receives its status.
bool OsUserShutdownHost(bool reboot, uint32_t delaySeconds, DWORD* exitCode = nullptr,
                        LONG waitMs = 30000);
