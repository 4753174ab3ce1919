// No driver interface on the local endpoint exists yet: a process told to use a user-mode
// runtime gets no router channel (its ports fail to connect with error 12).
#include "ams/UmDrvIFaceFactory.h"

CDrvIFace* NewUmDrvIFace() { return nullptr; }
