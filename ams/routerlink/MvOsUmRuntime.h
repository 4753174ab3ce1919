// Whether this process reaches its AMS router through the daemon's local endpoint (a user-mode
// runtime) instead of the driver device, the router's NetId in that case, and the driver
// interface of a port on that endpoint. A process that configured no endpoint address always
// talks to the driver device.
#pragma once

#include "ams/defs/AmsDef.h"

class CDrvIFace;

// True when the router is a user-mode runtime reached over the local endpoint. The argument is
// not used.
bool IsMvOsUmRuntime(bool unused = false);
// The user-mode runtime's router NetId; false when it cannot be had.
bool GetMvOsUmRuntimeNetId(AmsNetId_& netId);
// Forgets the cached router NetId.
void InvalidateMvOsUmRuntimeNetId();
// A new driver interface on the local endpoint (allocated without throwing); null when there is
// none.
CDrvIFace* NewMvOsUmDrvIFace();
