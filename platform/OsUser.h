// The whole Win32-style platform interface: include this to use the layer.
#pragma once

#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserTime.h"
#include "platform/OsUserTimeZone.h"
#include "platform/CString.h"
