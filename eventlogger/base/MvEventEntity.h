// One event of the event logger, a message or one state of an alarm: a fixed 120-byte
// little-endian header followed by the source part, the JSON attribute and the message arguments,
// each located by an offset (from the start of the record) and a length in the header. The same
// bytes travel from the real-time logger to subscribers, the history and the filters. Records
// from outside are checked with MvEventEntityCheck before any field is trusted; copies live in
// blocks of the C allocator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "eventlogger/base/MvGuid.h"

// Source information: number of table entries, offset of the table, size of table and values.
struct MvSerializedSourceInfo {
  uint32_t count;
  uint32_t offset;
  uint32_t size;
};

// One 12-byte entry of the source table.
struct MvSerializedSourceEntry {
  uint32_t kind;    // MvSourceKind
  uint32_t offset;  // of the value, from the start of the record
  uint32_t length;  // of the value in bytes
};

enum MvSourceKind : uint32_t { MvSourceId = 1, MvSourceGuid = 2, MvSourceName = 4 };

// A text in the variable part: offset and length including the terminating 0 byte (0: none).
struct MvSerializedString {
  uint32_t offset;
  uint32_t length;
};

// Message arguments: count, the 16-bit type codes and the argument data.
struct MvEventArguments {
  uint32_t count;
  uint32_t typesOffset;
  uint32_t typesLength;
  uint32_t dataOffset;
  uint32_t dataLength;
};

enum MvEventSeverity : int16_t {
  MvSeverityVerbose = 0,
  MvSeverityInfo = 1,
  MvSeverityWarning = 2,
  MvSeverityError = 3,
  MvSeverityCritical = 4,
};
enum MvEventType : uint16_t { MvEventMessage = 0, MvEventAlarm = 1 };
// 2 waits for confirmation; 3 and 4 count as confirmed; other values are passed through.
enum MvEventConfirmationState : uint16_t { MvWaitForConfirmation = 2 };

struct MvEventEntity {
  _GUID eventClass;                   // 0
  uint32_t eventId;                   // 16
  uint32_t objectId;                  // 20: 0 means none
  int16_t severity;                   // 24: MvEventSeverity
  uint16_t padding1;                  // 26
  MvSerializedSourceInfo sourceInfo;  // 28
  uint8_t raised;                     // 40: 1 while the alarm is raised
  uint8_t marker;                     // 41: 2 in records rebuilt from the history
  uint16_t eventType;                 // 42: MvEventType
  uint32_t uniqueId;                  // 44
  uint64_t timeRaised;                // 48: FILETIME; the time of a message
  uint64_t timeCleared;               // 56
  uint64_t timeDisposed;              // 64: 0 when the alarm was not disposed
  uint16_t confirmationState;         // 72: MvEventConfirmationState
  uint8_t padding2[6];                // 74
  uint64_t timeConfirmed;             // 80
  MvSerializedString jsonAttribute;   // 88
  MvEventArguments arguments;         // 96
  uint32_t padding3;                  // 116

  // 120 + source size + JSON length + type-code length + argument-data length.
  static uint64_t RecordSize(const MvEventEntity& e) {
    return uint64_t{sizeof(MvEventEntity)} + e.sourceInfo.size + e.jsonAttribute.length +
           e.arguments.typesLength + e.arguments.dataLength;
  }
};

static_assert(sizeof(MvEventEntity) == 120);
static_assert(offsetof(MvEventEntity, severity) == 24);
static_assert(offsetof(MvEventEntity, sourceInfo) == 28);
static_assert(offsetof(MvEventEntity, raised) == 40);
static_assert(offsetof(MvEventEntity, eventType) == 42);
static_assert(offsetof(MvEventEntity, timeRaised) == 48);
static_assert(offsetof(MvEventEntity, confirmationState) == 72);
static_assert(offsetof(MvEventEntity, timeConfirmed) == 80);
static_assert(offsetof(MvEventEntity, jsonAttribute) == 88);
static_assert(offsetof(MvEventEntity, arguments) == 96);

// Releases a record block of the C allocator.
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
using MvEventEntityPtr = std::unique_ptr<MvEventEntity, free_deleter>;

// Whether `length` bytes at `data` (any alignment) hold one whole record: the header, a computed
// size within the bytes, and every source entry and value, the JSON text (with a NUL inside),
// the type codes (two bytes per argument) and the argument data inside the record behind the
// header. A source id must be 4 bytes, a source GUID 16, a source name must hold its NUL;
// entries of other kinds are not looked at. On success *size (if given) is the record size.
bool MvEventEntityCheck(const void* data, size_t length, uint64_t* size = nullptr);

// A copy of the record's RecordSize bytes in a block of the C allocator; null without memory.
// The source must be a checked record.
MvEventEntity* MvEventEntityCopy(const MvEventEntity* event);
// The same, for `size` bytes read from any alignment (a record checked with MvEventEntityCheck).
MvEventEntity* MvEventEntityCopyBytes(const void* data, uint64_t size);
// A shared copy released with free; empty without memory.
std::shared_ptr<MvEventEntity> MvEventEntityShare(const MvEventEntity* event);
