// Wake-up descriptors: a descriptor that a thread blocked in a wait on a socket can be woken
// with (closing, stopping), so that socket threads block without polling rounds. It reads as
// ready from its signal until it is drained.
#pragma once

// A new wake-up descriptor, not signalled; -1 with errno when none can be made.
int OsUserWakeFdCreate();
void OsUserWakeFdSignal(int wakeFd);
void OsUserWakeFdDrain(int wakeFd);
void OsUserWakeFdClose(int wakeFd);

// Results of OsUserWaitDescriptor.
constexpr int OS_WAIT_FD_READY = 1;
constexpr int OS_WAIT_FD_TIMEOUT = 0;
constexpr int OS_WAIT_FD_ERROR = -1;  // errno tells why
constexpr int OS_WAIT_FD_WOKEN = 2;

// Waits until fd is ready for reading (forWrite false) or writing (forWrite true), shows an
// error or hang-up (also ready: the next call on it tells what happened), wakeFd (-1: none) is
// signalled, or ms milliseconds have passed (ms < 0: no limit). Interrupted waits go on with the
// time that is left. A signalled wake-up descriptor wins over a ready fd.
int OsUserWaitDescriptor(int fd, int wakeFd, int ms, bool forWrite = false);
// OsUserWaitDescriptor for a wait whose `ms` is taken from the clock of deadlines (OsUserClock.h):
// while a test runs the test clock, it waits in real slices of kOsUserTestClockLook and times
// out once the test clock has passed its deadline; otherwise it is OsUserWaitDescriptor.
int OsUserWaitDescriptorOnClock(int fd, int wakeFd, int ms, bool forWrite = false);
