// The user behind a connection from this machine: the process at the other end of a Unix
// socket (the credentials the kernel recorded at connect), or the owner of the socket at the
// other end of a TCP connection over loopback (looked up in the kernel's socket table by the
// connection's address pair).
#pragma once

#include <sys/types.h>

// The user id of the peer of the connected socket fd. For a TCP peer the socket at the other end
// must be on this machine (in this network namespace). False when the peer cannot be identified
// (it has gone, the socket is of another kind, or the kernel does not tell).
[[nodiscard]] bool OsUserSocketPeerUid(int fd, uid_t& uid);
