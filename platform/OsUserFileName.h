// Path texts of the file interface: normalisation of Win32-style paths and the mapping of
// "\\.\NAME" device names to device nodes. Used by the file calls; exposed for their tests.
#pragma once

#include <string>

// Backslashes become slashes and runs of slashes fold to one.
std::string OsUserNormalizePath(const char* path);

// The local path that OsUserCreateFile opens for a name: a device node for "\\.\NAME" names
// (serial ports written "COMn" are the Linux serial devices ttyS(n-1)), else the normalised path.
// False (errno EINVAL) for a COM port name whose number is missing, 0 or out of range.
bool OsUserFileOpenPath(const char* name, std::string& path);

// The directory of device nodes ("/dev" unless a test points it elsewhere with
// OsUserSetDeviceRoot).
std::string OsUserDeviceRoot();
