// Fault injection for the operating-system calls the system depends on: one countdown per kind
// of operation. Compiled in always and inert until a test arms a countdown; then the chosen call
// of that kind fails once with the armed errno. File writes and fsync of state files go through
// OsUserWriteAll and OsUserSyncFile; allocations are counted by OsUserFaultMalloc, which tests
// install as the allocator of pugixml and SQLite; sends, receives, opens, renames and the reads
// and writes of plain files are the calls of the system-call seam (OsUserSysCall.h). While
// nothing is armed a call pays one relaxed load (OsUserFaultDue).
#pragma once

#include <atomic>
#include <cstddef>

enum OsUserFaultKind {
  OS_FAULT_ALLOC = 0,
  OS_FAULT_WRITE = 1,  // OsUserWriteAll, write and fwrite of files
  OS_FAULT_SYNC = 2,
  OS_FAULT_SEND = 3,  // send, sendto, sendmsg
  OS_FAULT_RECV = 4,  // recv, recvfrom, recvmsg
  OS_FAULT_OPEN = 5,  // open, openat
  OS_FAULT_RENAME = 6,
  OS_FAULT_READ = 7,  // read and fread of files
  OS_FAULT_KINDS = 8
};

// The `countdown`-th following call of `kind` (1: the next one) fails with `error`; 0 disarms.
void OsUserFaultArm(OsUserFaultKind kind, unsigned long countdown, int error);
// Disarms `kind`; true when its armed failure was injected since it was armed.
bool OsUserFaultDisarm(OsUserFaultKind kind);
// Counts one call of `kind`; true (errno set) when this call is the one to fail.
bool OsUserFaultHit(OsUserFaultKind kind);

// One bit per kind whose countdown runs.
extern std::atomic<unsigned> gOsUserFaultArmed;

// OsUserFaultHit for the hot calls: only a relaxed load while `kind` is not armed.
inline bool OsUserFaultDue(OsUserFaultKind kind) {
  if (__builtin_expect((gOsUserFaultArmed.load(std::memory_order_relaxed) >> kind) & 1u, 0))
    return OsUserFaultHit(kind);
  return false;
}

// Writes all `size` bytes (EINTR retried); false with errno on failure.
bool OsUserWriteAll(int fd, const void* data, size_t size);
// fsync; 0, or -1 with errno.
int OsUserSyncFile(int fd);
// malloc that fails (null) when an allocation failure is due.
void* OsUserFaultMalloc(size_t size);
