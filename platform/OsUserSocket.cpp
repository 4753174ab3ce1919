// Socket error codes through the errno translation table.
#include "platform/OsUserSocket.h"

#include <cerrno>

#include "platform/ErrnoMap.h"

int OsUserSocketErrorOf(int err) {
  int e = MvBsdErrno(err);
  if (e == 36) return OS_WSAEWOULDBLOCK;
  if (e == 62 || e == 63) return 10000;
  if (e >= 37 && e <= 65) return 10000 + e;
  return 10000;
}

int OsUserSocketGetLastError() { return OsUserSocketErrorOf(errno); }
