// Builders of the binary records of the event logger: the message record of an ADS log message
// (port 130), and the answer and broadcast records of the client port 132. Every port-132 record
// begins with the 12-byte head {u32 1, u16 code, u16 data format, u32 body size}; the filled
// length of the returned stream is what is sent, and a stream whose bytes could not be
// allocated has a null buffer (the caller answers 1802 or drops the broadcast).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "eventlogger/base/MvClassTexts.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/streams/SerializedStream.h"

struct AdsLogHeader;

namespace MvEvents::AdsLogMessage {
inline constexpr _GUID EventClass{
    0x97933333, 0xe672, 0x4590, {0xae, 0x31, 0x3f, 0x2c, 0x0f, 0x1f, 0xc3, 0x91}};
}

namespace MvEventLoggerUm {

// Record codes of port 132.
enum MvResponseCode : uint16_t {
  kRecordResetEventList = 4,
  kRecordShutdown = 5,
  kRecordPing = 10,
  kRecordDatabaseChanged = 12,
  kRecordMessageString = 101,
  kRecordClassName = 103,
  kRecordCauseRemedy = 105,
  kRecordClassDetails = 107,
  kRecordEventDetails = 109,
  kRecordLoggedEvents = 201,
  kRecordExport = 211,
  kRecordConfirmAlarms = 217,
  kRecordClearAlarms = 219,
  kRecordFeatures = 221,
};

struct MvEventStreamSerializer {
  using SerializedStream = MvEventLoggerCommon::SerializedStream;

  // The message record of `length` bytes of ADS log message (header, text, packed arguments),
  // in a block of the C allocator; null when the message is shorter than its header, or
  // without memory.
  static MvEventEntityPtr CreateSendMessageStream(uint16_t port, const AdsLogHeader* message,
                                                  uint32_t length);

  // Text record 101: tag, status, offset 16, size with NUL, the text.
  static SerializedStream CreateResponseMessageStringStream(uint16_t tag, uint32_t status,
                                                            const std::string& text);
  // The same layout under another code (103 for a class name).
  static SerializedStream CreateTextStream(uint16_t code, uint16_t tag, uint32_t status,
                                           const std::string& text);
  // List record 105 of causes and remedies.
  static SerializedStream CreateResponseCauseRemedyStream(
      uint16_t tag, uint32_t status, const std::vector<MvEventLoggerCommon::CauseRemedy>& list);
  // List record 107 or 109 of details.
  static SerializedStream CreateResponseDetailsStream(
      uint16_t tag, uint32_t status, uint16_t code,
      const std::vector<MvEventLoggerCommon::Detail>& list);
  // Result records 217 and 219: the worker's code and error, then its data.
  static SerializedStream CreateResponseConfirmAlarmsStream(uint16_t code, uint32_t error,
                                                            uint64_t size, const void* data);
  static SerializedStream CreateResponseClearAlarmsStream(uint16_t code, uint32_t error,
                                                          uint64_t size, const void* data);
  // A result record under any code (211 for an export).
  static SerializedStream CreateResultStream(uint16_t recordCode, uint16_t code, uint32_t error,
                                             uint64_t size, const void* data);
  // Feature record 221: the map written with the binary (format other than 1) or JSON writer.
  static SerializedStream CreateResponseFeatureStream(const std::map<std::string, bool>& features,
                                                      uint16_t format);
  // Read answer record 201: status, count, offset 16, total size, then the event records back
  // to back (each a complete record of its own size).
  static SerializedStream CreateResponseLoggedEventsStream(
      uint32_t status, const std::vector<MvEventEntity*>& records);
  // A broadcast record: the head, `bodySize` bytes of body and 4 zero bytes (a record without
  // body, shutdown or ping, carries one zero byte in them).
  static SerializedStream CreateBroadcastStream(uint16_t code, const void* body, uint32_t bodySize);
};

}  // namespace MvEventLoggerUm
