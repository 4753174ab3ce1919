// The key of an event: its class, event id and object id (the first 24 bytes of a record). An
// alarm is found by the matching rule (class and event id equal, object ids equal or either one
// 0); lists of alarms are put in a real total order, since matching is not an equivalence and
// cannot serve as a sorted container's order.
#pragma once

#include <cstdint>
#include <cstring>

#include "eventlogger/base/MvGuid.h"

struct MvEventKey {
  _GUID eventClass;
  uint32_t eventId;
  uint32_t objectId;
};
static_assert(sizeof(MvEventKey) == 24);

// Class and event id equal, and the object ids equal or either of them 0.
inline bool MvEventKeyMatches(const MvEventKey& a, const MvEventKey& b) {
  return a.eventId == b.eventId &&
         (a.objectId == b.objectId || a.objectId == 0 || b.objectId == 0) &&
         std::memcmp(&a.eventClass, &b.eventClass, sizeof(_GUID)) == 0;
}

// Object id, then event id (both unsigned), then the class bytes in memory order.
inline bool MvEventKeyOrder(const MvEventKey& a, const MvEventKey& b) {
  if (a.objectId != b.objectId) return a.objectId < b.objectId;
  if (a.eventId != b.eventId) return a.eventId < b.eventId;
  return std::memcmp(&a.eventClass, &b.eventClass, sizeof(_GUID)) < 0;
}
