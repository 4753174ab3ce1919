// Fault injection for the operating-system calls the system depends on: one countdown per kind
// of operation. Compiled in always and inert until a test arms a countdown; then the chosen call
// of that kind fails once with the armed errno. File writes and fsync of state files go through
// OsUserWriteAll and OsUserSyncFile (or OsSys::fsync); allocations are counted by OsUserFaultMalloc, which tests
// install as the allocator of pugixml and SQLite; sends, receives, opens, renames and the reads
// and writes of plain files are the calls of the system-call seam (OsUserSysCall.h). While
// nothing is armed a call pays one relaxed load (OsUserFaultDue).
//
// Beside the countdowns a test can script what the system answers the sends, receives, reads
// and writes of one descriptor or of one thread: a queue of steps, each consumed by the next
// matching call, that either answers without reaching the system (a count, or -1 with an errno
// such as EINTR, EAGAIN or EPIPE) or lets the call through with its count capped (a short send
// or read). Calls that no step matches go through as they are.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

enum OsUserFaultKind {
  OS_FAULT_ALLOC = 0,
  OS_FAULT_WRITE = 1,  // OsUserWriteAll, write and fwrite of files
  OS_FAULT_SYNC = 2,  // OsUserSyncFile, fsync, fdatasync
  OS_FAULT_SEND = 3,  // send, sendto, sendmsg
  OS_FAULT_RECV = 4,  // recv, recvfrom, recvmsg
  OS_FAULT_OPEN = 5,  // open, openat
  OS_FAULT_RENAME = 6,
  OS_FAULT_READ = 7,  // read and fread of files
  OS_FAULT_FLUSH = 8,  // fflush
  OS_FAULT_CLOSE = 9,  // fclose: the stream is closed, what it still buffered is lost
  OS_FAULT_NAME = 10,  // unlink, mkdir, rmdir
  OS_FAULT_STAT = 11,  // stat, lstat, fstat
  OS_FAULT_KINDS = 12
};

// The `countdown`-th following call of `kind` (1: the next one) fails with `error`; 0 disarms.
void OsUserFaultArm(OsUserFaultKind kind, unsigned long countdown, int error);
// Disarms `kind`; true when its armed failure was injected since it was armed.
bool OsUserFaultDisarm(OsUserFaultKind kind);
// Counts one call of `kind`; true (errno set) when this call is the one to fail.
bool OsUserFaultHit(OsUserFaultKind kind);

// One bit per kind whose countdown runs, and OS_SCRIPT_SET while a script is set.
extern std::atomic<unsigned> gOsUserFaultArmed;
constexpr unsigned OS_SCRIPT_SET = 1u << 31;

// One scripted answer for a call of `kind` (OS_FAULT_SEND, OS_FAULT_RECV, OS_FAULT_READ or
// OS_FAULT_WRITE).
struct OsUserScriptStep {
  OsUserFaultKind kind = OS_FAULT_SEND;
  bool pass = false;      // the call reaches the system, with at most `cap` bytes
  size_t cap = 0;
  ssize_t result = -1;    // otherwise the call returns this without reaching the system,
  int error = 0;          // with errno = error when it is -1
  std::function<void()> before;  // run on the calling thread when the call is reached

  // -1 with errno `error`.
  static OsUserScriptStep Fail(OsUserFaultKind kind, int error);
  // Through to the system with the count capped at `bytes` (a short count when it is less).
  static OsUserScriptStep Cap(OsUserFaultKind kind, size_t bytes);
  // Through to the system unchanged once `before` has run (a test holds the call there).
  static OsUserScriptStep Hold(OsUserFaultKind kind, std::function<void()> before);
};

// Scripts the calls on descriptor `fd`, or the calls of thread `thread`, with `steps` in order
// (replacing a script set before for it).
void OsUserScriptDescriptor(int fd, std::vector<OsUserScriptStep> steps);
void OsUserScriptThread(std::thread::id thread, std::vector<OsUserScriptStep> steps);
// Removes every script; the calls pass through again.
void OsUserScriptClear();
// Steps of all scripts not consumed yet.
size_t OsUserScriptLeft();

// What the seam makes of one call: answered (return `result`, errno set) or passed through with
// at most `cap` bytes.
struct OsUserCall {
  bool answered = false;
  ssize_t result = 0;
  size_t cap = SIZE_MAX;
};
bool OsUserCallSlow(OsUserFaultKind kind, int fd, unsigned armed, OsUserCall& call);

// For the calls of the system-call seam: an armed fault of `kind` or a scripted step for `fd`
// or this thread; true when it changes the call (see `call`). Only a relaxed load while nothing
// is armed and no script is set.
inline bool OsUserCallDue(OsUserFaultKind kind, int fd, OsUserCall& call) {
  unsigned armed = gOsUserFaultArmed.load(std::memory_order_relaxed);
  if (__builtin_expect(armed != 0, 0)) return OsUserCallSlow(kind, fd, armed, call);
  return false;
}

// OsUserFaultHit for the hot calls: only a relaxed load while `kind` is not armed.
inline bool OsUserFaultDue(OsUserFaultKind kind) {
  if (__builtin_expect((gOsUserFaultArmed.load(std::memory_order_relaxed) >> kind) & 1u, 0))
    return OsUserFaultHit(kind);
  return false;
}

// Writes all `size` bytes (EINTR retried); false with errno on failure.
[[nodiscard]] bool OsUserWriteAll(int fd, const void* data, size_t size);
// fsync; 0, or -1 with errno.
[[nodiscard]] int OsUserSyncFile(int fd);
// malloc that fails (null) when an allocation failure is due.
void* OsUserFaultMalloc(size_t size);
