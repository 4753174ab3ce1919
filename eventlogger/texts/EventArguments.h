// Decoding of an event's packed argument block into typed arguments and their texts: plain,
// printf-style (for %n placeholders) and .NET-style (for {n,format} placeholders). The block is
// read only within its type-code and data lengths and within the record that holds it; the list
// ends before the first argument that does not fit. Printf formats from message files are never
// handed to the C library as they are: one conversion is checked against the argument's kind
// and applied on its own (BoundedPrintf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvEventKey.h"

namespace MvEventLoggerCommon {
class MvXmlFormatterBase;
}

namespace MvEventArgDeserialization {

enum FormatSyntax { PrintfStyle = 0, DotNetStyle = 1 };

enum MvEventArgumentType : uint16_t {
  ArgBool = 1,
  ArgInt8,
  ArgInt16,
  ArgInt32,
  ArgInt64,
  ArgUInt8,
  ArgUInt16,
  ArgUInt32,
  ArgUInt64,
  ArgFloat,
  ArgDouble,
  ArgChar,
  ArgWChar,
  ArgString,
  ArgWString,
  ArgEventReference,
  ArgStringAnsi,
  ArgUInt64Alt,
  ArgBlob,
  ArgAdsLog,
  ArgUtf8String,
  ArgUtf16String,
  ArgUtf32String
};

// The class GUID that stands for the class of the event being formatted.
inline constexpr _GUID kOwnClassMarker{
    0xE7A4B1E0, 0xF4CF, 0x4733, {0x95, 0xD5, 0x73, 0xDF, 0x08, 0x4B, 0x60, 0xF8}};

class EventArgument {
 public:
  virtual ~EventArgument() = default;
  virtual std::string GetString(int64_t lcid, const std::string& format,
                                FormatSyntax syntax) const = 0;
};

using EventArgumentList = std::vector<std::unique_ptr<EventArgument>>;

// .NET-style text of a number or boolean (format letters C, D, E, F, X).
template <class T>
std::string ToString(const T& value, const std::string& format, int64_t lcid);

// Kind of value a printf conversion may receive.
enum class PrintfKind { Integer, Floating, Text };
// Applies a printf format with exactly one conversion that fits the kind (no %n, no "*"), cut to
// 19 bytes; false when the format does not qualify.
bool BoundedPrintf(const std::string& format, PrintfKind kind, long long i, double d,
                   const char* text, std::string& out);

// `base` holds `baseSize` bytes; the block's offsets count from it.
EventArgumentList DeserializeEventArguments(MvEventLoggerCommon::MvXmlFormatterBase* formatter,
                                            const MvEventKey& key, const MvEventArguments& args,
                                            const void* base, size_t baseSize);

}  // namespace MvEventArgDeserialization
