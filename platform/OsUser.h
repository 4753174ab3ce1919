// The whole Win32-style platform interface: include this to use the layer.
#pragma once

#include "platform/MvDrvDevice.h"
#include "platform/MvTrace.h"
#include "platform/OsFileTime.h"
#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserGuid.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserSysInfo.h"
