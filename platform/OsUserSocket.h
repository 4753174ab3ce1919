// Win32-style socket error codes: the current errno mapped to 10000 + the BSD errno number for
// the socket range, as the system's socket classes report them.
#pragma once

#include <cstdint>

// errno e (BSD numbering) from 36 to 65 gives 10000 + e, except 36 (in progress), which gives
// 10035, and 62 and 63, which give 10000; any other errno gives 10000.
int OsUserSocketErrorOf(int err);
int OsUserSocketGetLastError();

constexpr int OS_WSAEWOULDBLOCK = 10035;
constexpr int OS_WSAEMSGSIZE = 10040;
constexpr int OS_WSAECONNABORTED = 10053;
constexpr int OS_WSAECONNRESET = 10054;
constexpr int OS_WSAENOTCONN = 10057;
constexpr int OS_WSAETIMEDOUT = 10060;
