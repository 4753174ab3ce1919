// COsUserLock: one platform critical section with the object's lifetime; the COM-like objects
// and the socket class enter and leave it directly.
#pragma once

#include "platform/OsUserBase.h"

class COsUserLock {
 public:
  COsUserLock() { OsUserInitializeCriticalSection(&m_cs); }
  virtual ~COsUserLock() { OsUserDeleteCriticalSection(&m_cs); }
  COsUserLock(const COsUserLock&) = delete;
  COsUserLock& operator=(const COsUserLock&) = delete;

  OS_USER_CRITICAL_SECTION m_cs;  // guards the members of the object that holds this lock
};
