// Fault injection for the places where the system writes its state (the registry, route files,
// the history database): one countdown per kind of operation. Compiled in always and inert until
// a test arms a countdown; then the chosen call of that kind fails once with the armed errno.
// File writes and fsync of state files go through OsUserWriteAll and OsUserSyncFile; allocations
// are counted by OsUserFaultMalloc, which tests install as the allocator of pugixml and SQLite.
// Sends of a run of frames that a connection held back for one send consult OS_FAULT_SEND.
#pragma once

#include <cstddef>

enum OsUserFaultKind {
  OS_FAULT_ALLOC = 0,
  OS_FAULT_WRITE = 1,
  OS_FAULT_SYNC = 2,
  OS_FAULT_SEND = 3
};

// The `countdown`-th following call of `kind` (1: the next one) fails with `error`; 0 disarms.
void OsUserFaultArm(OsUserFaultKind kind, unsigned long countdown, int error);
// Disarms `kind`; true when its armed failure was injected since it was armed.
bool OsUserFaultDisarm(OsUserFaultKind kind);
// Counts one call of `kind`; true (errno set) when this call is the one to fail.
bool OsUserFaultHit(OsUserFaultKind kind);

// Writes all `size` bytes (EINTR retried); false with errno on failure.
bool OsUserWriteAll(int fd, const void* data, size_t size);
// fsync; 0, or -1 with errno.
int OsUserSyncFile(int fd);
// malloc that fails (null) when an allocation failure is due.
void* OsUserFaultMalloc(size_t size);
