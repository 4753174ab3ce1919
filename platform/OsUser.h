// The whole Win32-style platform interface: include this to use the layer.
#pragma once

#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserMutex.h"
#include "platform/OsUserProcess.h"
#include "platform/OsUserSema.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWait.h"
#include "platform/OsUserTime.h"
#include "platform/OsUserTimeZone.h"
#include "platform/CString.h"
