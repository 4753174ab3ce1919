// Tick deadlines of the MQTT route connection's threads: tick counts that are never 0 once set,
// so that 0 can mean "none".
#pragma once

#include <cstdint>

#include "platform/OsUserBase.h"

namespace mqtt_link {
inline uint32_t Deadline(uint32_t at) { return at == 0 ? 1 : at; }
inline bool Passed(uint32_t deadline) {
  return static_cast<int32_t>(OsUserGetTickCount() - deadline) >= 0;
}
// Milliseconds from the tick `now` until a deadline, 0 once it has passed.
inline int Until(uint32_t deadline, uint32_t now) {
  int32_t left = static_cast<int32_t>(deadline - now);
  return left > 0 ? left : 0;
}
}  // namespace mqtt_link
