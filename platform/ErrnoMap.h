// Linux errno values translated to the BSD numbering that the system's Win32-style last-error
// codes and socket codes assume (ETIMEDOUT is 60, ECONNREFUSED 61, EWOULDBLOCK 35, ...).
// This is the one table of the project; every place that turns an errno into a code uses it.
#pragma once

// BSD number of a Linux errno value; values without a BSD counterpart are returned unchanged.
int MvBsdErrno(int linuxErrno);
// Linux errno of a BSD errno number (the inverse); unknown numbers are returned unchanged.
int MvLinuxErrno(int bsdErrno);
