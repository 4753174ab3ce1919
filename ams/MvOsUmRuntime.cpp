// The user-mode runtime answers while this process has no local router link: no runtime, no
// NetId, no interface.
#include "ams/MvOsUmRuntime.h"

bool IsMvOsUmRuntime(bool) { return false; }

bool GetMvOsUmRuntimeNetId(AmsNetId_&) { return false; }

CDrvIFace* NewMvOsUmDrvIFace() { return nullptr; }
