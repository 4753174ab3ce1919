// Child processes: the launcher, the Win32-style process calls on top of it, and the reaping of
// ended children. The launcher runs a command line through "/bin/sh -c": the program (the line up
// to its first blank) is resolved to a real path first (a name without '/' is taken relative to
// the working directory, never from a search path), and the shell gets that path, quoted as one
// word, followed by the rest of the line as given, with an empty environment and every descriptor
// from 3 up closed. A program that cannot be started is reported to the caller as a failure: the
// error of entering the working directory or of executing the shell reaches the launcher through
// posix_spawn. Programs the system starts for its own purposes get an argument vector instead
// (OsUserSpawnProcess), which no shell sees.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/OsTypes.h"

struct _OS_USER_PROC_INFO {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Results of the launcher.
enum : int {
  OS_LAUNCH_OK = 0,
  OS_LAUNCH_FAILED = 1,      // not an executable file, could not be started (working directory,
                             // exec), not ended within the wait, or ended by a signal
  OS_LAUNCH_NOT_FOUND = 2,   // program not found
  OS_LAUNCH_NO_FORK = 1168,  // the process could not be created
};

// Starts `commandLine` in `workDir` (NULL or empty: the caller's). With waitMs > 0 it waits up
// to waitMs milliseconds for the child: 0 when it ended normally (its exit status goes to
// exitCode), 1 when it did not end in time or ended by a signal. Without waiting the result is 0
// and exitCode receives 0. `pid` receives the child's id whenever a child was started. The
// integer `unused` is not used.
int OsUserLaunchProcessInternal(LPCSTR commandLine, LPCSTR workDir, int unused, LONG waitMs,
                                LPDWORD exitCode, pid_t* pid);
int OsUserLaunchProcess(LPCSTR commandLine, LONG waitMs, LPDWORD exitCode);
// Backslashes in `program` become slashes and runs of slashes fold to one; the program is
// taken as one word (blanks in its path are kept), followed by a blank and `arguments` (shell
// text) when not NULL.
int OsUserLaunchProcessEx(LPCSTR program, LPCSTR workDir, LPCSTR arguments, int unused, LONG waitMs,
                          LPDWORD exitCode);

// Starts without waiting and stores the child's id in the zeroed record; 2 for a NULL record.
int OsUserCreateProcess(LPCSTR commandLine, LPCSTR workDir, _OS_USER_PROC_INFO* procInfo);
// Ends the recorded child: SIGTERM, and SIGKILL when it has not ended within the grace time;
// 0 once it ended and was reaped, 1 when it is not an unreaped child of this process (nothing
// is signalled then: its id may belong to another process by now) or did not end, 2 for a
// NULL record. The exit code is not used.
int OsUserTerminateProcess(_OS_USER_PROC_INFO* procInfo, DWORD exitCode);
int OsUserReleaseProcessHandle(_OS_USER_PROC_INFO* procInfo);
// Grace time between SIGTERM and SIGKILL in OsUserTerminateProcess (default 5000 ms); a seam
// for tests.
void OsUserSetTerminateGraceMs(DWORD ms);

// Starts `path` with exactly the argument vector `argv` (null-terminated; argv[0] need not be the
// path), an empty environment, every descriptor from 3 up closed and `workDir` (NULL or empty:
// the caller's) as working directory. Does not wait. OS_LAUNCH_OK with *pid set; when the child
// could not be made OS_LAUNCH_NO_FORK, when it could not enter the directory or execute the
// program OS_LAUNCH_FAILED, with errno set in both cases.
int OsUserSpawnProcess(LPCSTR path, const char* const* argv, LPCSTR workDir, pid_t* pid);
// Non-blocking test of a child started by this process: true when it has ended (it is reaped
// then) or is no unreaped child of this process any more (reaped elsewhere); false while it runs.
bool OsUserChildHasEnded(pid_t pid);
// Sends `sig` to the child `pid` only while it is an unreaped child of this process, so that a
// signal never reaches a process that took over a reaped child's id. True when it was sent.
bool OsUserSignalChild(pid_t pid, int sig);

// Reaps every ended child, or marks the reaping as pending while a launch or a terminate waits
// for its own child.
void OsUserRemoveProcessZombies();
void OsUserBlockRemoveProcessZombies();
// Lowering the block counter to 0 runs a pending reap.
void OsUserUnblockRemoveProcessZombies();

// Raises this process's soft limit of open descriptors to its hard limit (a server holds a
// descriptor for every connection, open file and socket of its clients; the usual soft limit of
// 1024 is meant for programs that still use select). The soft limit in force afterwards, 0 when
// it cannot be read.
uint64_t OsUserRaiseDescriptorLimit();
// Descriptors this process has open now; UINT64_MAX when they cannot be counted (no descriptor
// is left to count them with).
uint64_t OsUserDescriptorsInUse();
// Whether a request of an outside client may take one more descriptor, or must leave it to the
// reserve kept for accepting and serving new clients (an eighth of the soft limit, 32 to 512).
// A client that holds `heldByClient` descriptors already: below 4 it may use all of the reserve
// but its last quarter, which stays for accepting connections; any other only what lies above
// the reserve.
bool OsUserDescriptorRoomForClient(size_t heldByClient);
