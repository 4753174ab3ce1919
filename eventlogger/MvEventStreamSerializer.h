// Turns an ADS log message into an event record of the class AdsLogMessage: the sending port as
// source id, the device name as source name, and the whole message as one argument of type 20.
#pragma once

#include <cstdint>

#include "eventlogger/MvEventEntity.h"

struct AdsLogHeader;

namespace MvEvents::AdsLogMessage {
inline constexpr _GUID EventClass{
    0x97933333, 0xe672, 0x4590, {0xae, 0x31, 0x3f, 0x2c, 0x0f, 0x1f, 0xc3, 0x91}};
}

namespace MvEventLoggerUm {

struct MvEventStreamSerializer {
  // The message record of `length` bytes of ADS log message (header, text, packed arguments),
  // in a block of the C allocator; null when the message is shorter than its header, or
  // without memory.
  static MvEventEntityPtr CreateSendMessageStream(uint16_t port, const AdsLogHeader* message,
                                                  uint32_t length);
};

}  // namespace MvEventLoggerUm
