// The file handle object (type code 1): holds the descriptor of an open file or device. It takes
// no waiters and is never signalled; closing it closes the descriptor, which also drops the
// descriptor's share lock.
#pragma once

#include "platform/OsUserHandle.h"

struct _OsUserFileHandle : _OsUserHandle {
  int fd;

  explicit _OsUserFileHandle(int descriptor) : _OsUserHandle(OS_HANDLE_FILE), fd(descriptor) {}
  // Closes the descriptor and deletes the handle; 1 if close succeeded.
  BOOL CloseHandleObject() override;
};

// The file handle behind a handle value, or NULL (errno EINVAL) for NULL, -1 and handles of
// other kinds.
_OsUserFileHandle* OsUserFileHandleOf(void* handle);
