// Reading of the requests that clients write to port 132: the 12-byte request head {u32, u16
// command, u16 data format, u32 payload length} and the payload, and the text requests with
// their common head (tag, LCID), event key and argument block. Everything is checked against
// the bytes the client sent before it is used.
#pragma once

#include <cstdint>
#include <string>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvEventKey.h"

namespace MvEventLoggerUm {

// Commands of the request head.
enum MvPublisherCommand : uint16_t {
  kCmdConfirmAlarm = 3,
  kCmdConfirmAllAlarms = 8,
  kCmdClearAllAlarms = 9,
  kCmdMessageString = 100,
  kCmdClassName = 102,
  kCmdCauseRemedy = 104,
  kCmdClassDetails = 106,
  kCmdEventDetails = 108,
  kCmdTranslation = 110,
  kCmdLoggedEventsCount = 200,
  kCmdExport = 210,
  kCmdLoggedEvents = 214,
  kCmdConfirmRelay = 216,
  kCmdClearRelay = 218,
  kCmdRelayRead = 400,
  kCmdRelayRead2 = 405,
  kCmdSendMessage = 800,
};

struct MvPublisherRequest {
  uint16_t command = 0;
  uint16_t format = 0;
  const uint8_t* payload = nullptr;
  uint32_t payloadLength = 0;  // as the head declares it
  uint32_t available = 0;      // bytes the client sent after the head
};

struct MvTextRequest {
  uint16_t tag = 0;
  uint32_t lcid = 0;
  MvEventKey key{};
  MvEventArguments arguments{};
  std::string text;  // command 110: the text to translate
};

// 0, or the ADS error of a request too short for its head (1798) or whose declared payload
// length exceeds what was sent (1797).
uint32_t ParsePublisherRequest(const void* data, uint32_t length, MvPublisherRequest& out);
// 0, or 1797 when the payload is too short for the text command (or, for 110, the text's offset
// and size leave it).
uint32_t ParseTextRequest(const MvPublisherRequest& request, MvTextRequest& out);

}  // namespace MvEventLoggerUm
