// The key of an event: its class, event id and object id (the first 24 bytes of a record).
#pragma once

#include <cstdint>

#include "eventlogger/MvGuid.h"

struct MvEventKey {
  _GUID eventClass;
  uint32_t eventId;
  uint32_t objectId;
};
static_assert(sizeof(MvEventKey) == 24);
