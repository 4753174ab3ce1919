// The AMS NetIds kept in the registry: the local one ("AmsNetId" of the system key) and the
// target one ("TargetAmsNetId" of the product key), each a 6-byte BIN value.
#pragma once

#include "ams/defs/AmsDef.h"

bool MorvRegReadLocalMachineId(AmsNetId_& id);
bool MorvRegWriteLocalMachineId(AmsNetId_ id);
bool MorvRegReadTargetMachineId(AmsNetId_& id);
// Kept for callers of the older interface: they do nothing and return false.
bool MorvRegWriteIEC1131MachineId(AmsNetId_ id);
bool MorvRegReadIEC1131MachineId(AmsNetId_& id);
