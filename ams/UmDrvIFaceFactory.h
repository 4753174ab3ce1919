// The driver interface of a port on the local endpoint of a user-mode runtime, as CDrvControl
// asks for it when IsMvOsUmRuntime (the router link) says the router is reached that way.
#pragma once

class CDrvIFace;

// A new interface on the local endpoint, allocated without throwing; null when there is none
// (this process has no such interface yet).
CDrvIFace* NewUmDrvIFace();
