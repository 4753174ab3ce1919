// The key/value stream interfaces of the event logger: the byte sink under the writers, the
// writer and pull reader that every payload goes through (JSON and binary forms alike), and the
// interface of objects that write and read themselves. Virtual operations are declared in the
// slot order the event logger's objects share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvStreamWriter{
    0x0ce05b06, 0x7004, 0x4b2e, {0x98, 0x49, 0xa9, 0xde, 0x40, 0xb0, 0x3e, 0xaa}};
inline constexpr _GUID IID_IMvStreamReader{
    0x49c2be96, 0x95fc, 0x4f97, {0xa9, 0x22, 0x38, 0xc9, 0xc5, 0xfb, 0x9f, 0x69}};
inline constexpr _GUID IID_IMvStreamSerializable{
    0x615d1575, 0x8f58, 0x406c, {0xa1, 0xb1, 0x0c, 0x7f, 0xad, 0xe5, 0xa8, 0xbf}};
inline constexpr _GUID IID_IMvStreamBuffer{
    0xecc20e71, 0xcb34, 0x4b2a, {0x88, 0x84, 0xb5, 0x89, 0x43, 0x22, 0xd2, 0x65}};

// Byte sink of the writers.
class IMvStreamBuffer : public IMvUnknown {
 public:
  virtual void PutUnsafe(IMvStreamBuffer& buffer, uint8_t c) = 0;
  virtual void Put(char c) = 0;
  // Called by the JSON writer when a complete top-level value has been written.
  virtual void Flush() = 0;
  virtual ~IMvStreamBuffer() = default;
};

// Key/value writer. Callers write a tree in document order; the writers do not check it.
// A false result means the buffer could not take the bytes (binary form only).
class IMvStreamWriter : public IMvUnknown {
 public:
  virtual bool StartObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool Key(const char* name) = 0;
  virtual bool Value(bool v) = 0;
  virtual bool Value(int8_t v) = 0;
  virtual bool Value(int16_t v) = 0;
  virtual bool Value(int32_t v) = 0;
  virtual bool Value(int64_t v) = 0;
  virtual bool Value(uint8_t v) = 0;
  virtual bool Value(uint16_t v) = 0;
  virtual bool Value(uint32_t v) = 0;
  virtual bool Value(uint64_t v) = 0;
  virtual bool Value(float v) = 0;
  virtual bool Value(double v) = 0;
  virtual bool Value(const char* text) = 0;
  virtual bool Value(const _GUID& v) = 0;
  virtual bool Value(const void* data, size_t length) = 0;
  virtual bool EndArray() = 0;
  virtual bool EndObject() = 0;
  virtual ~IMvStreamWriter() = default;
};

// Key/value pull reader. Each operation names the item it expects next; a mismatch leaves the
// item pending, asking the same failing question twice at one position is an error, and once
// HasError() is true every operation fails. Readers never throw.
class IMvStreamReader : public IMvUnknown {
 public:
  virtual ~IMvStreamReader() = default;
  virtual bool StartObject() = 0;
  virtual bool EndObject() = 0;
  virtual bool ReadUntilEndObject() = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray() = 0;
  virtual bool ReadKey() = 0;
  virtual bool IsKey(const char* name) = 0;
  virtual bool IsNextKey(const char* name) = 0;
  virtual bool SkipValue() = 0;
  virtual bool Value(bool& v) = 0;
  virtual bool Value(int8_t& v) = 0;
  virtual bool Value(int16_t& v) = 0;
  virtual bool Value(int32_t& v) = 0;
  virtual bool Value(int64_t& v) = 0;
  virtual bool Value(uint8_t& v) = 0;
  virtual bool Value(uint16_t& v) = 0;
  virtual bool Value(uint32_t& v) = 0;
  virtual bool Value(uint64_t& v) = 0;
  virtual bool Value(float& v) = 0;
  virtual bool Value(double& v) = 0;
  virtual bool Value(std::string& v) = 0;
  virtual bool Value(_GUID& v) = 0;
  // A blob: on success *data is a new malloc block that the caller frees.
  virtual bool Value(void** data, size_t& length) = 0;
  virtual bool HasError() = 0;
};

// Objects that write and read themselves through the stream interfaces.
class IMvStreamSerializable : public IMvUnknown {
 public:
  virtual bool Serialize(IMvStreamWriter* writer) const = 0;
  virtual bool Serialize(IMvStreamReader* reader) = 0;

 protected:
  ~IMvStreamSerializable() = default;
};

}  // namespace MvEventLoggerCommon
