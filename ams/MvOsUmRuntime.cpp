// The driver interface of a port on the local endpoint. Whether this process is a user-mode
// runtime and its NetId come from the local router link (AmsRouterLink.cpp); until the link
// offers a driver interface of its own, ports talk to the driver device.
#include "ams/MvOsUmRuntime.h"

CDrvIFace* NewMvOsUmDrvIFace() { return nullptr; }
