// Waits on any kind of waitable handle (thread, event, mutex, semaphore): the wait for one
// handle and the wait for any or all of several handles. Waits that involve only threads and
// events block on a waiter record; those that involve a mutex or semaphore, and every wait for
// all, poll in rounds of 1 ms.
#pragma once

#include "platform/OsTypes.h"

// 0, OS_WAIT_TIMEOUT or OS_WAIT_FAILED; NULL and handles that cannot be waited on fail (an
// unknown type code sets errno EINVAL).
DWORD OsUserWaitForSingleObject(HANDLE handle, DWORD ms);
// The same; the alertable flag is ignored.
DWORD OsUserWaitForSingleObjectEx(HANDLE handle, DWORD ms, BOOL alertable);
// Wait for any: the index of the handle obtained. Wait for all: 0 once every handle has been
// obtained; handles obtained before a time-out stay taken (a mutex stays locked, a semaphore
// count used, an auto-reset event clear). OS_WAIT_TIMEOUT or OS_WAIT_FAILED otherwise. NULL
// entries are skipped and never signalled; the array must stay valid during the wait.
DWORD OsUserWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
