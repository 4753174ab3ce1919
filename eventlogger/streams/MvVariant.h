// The typed value through which both stream readers hand out what they decoded: it holds one
// value of the stream's types and converts it on request to the type the caller asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "eventlogger/base/MvGuid.h"

namespace MvEventLoggerCommon {

class MvVariant {
 public:
  // Type codes. Note double is 10 and float 11, the reverse of the binary stream's value types.
  enum Type : uint32_t {
    Empty = 0,
    Bool = 1,
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Int64 = 5,
    UInt8 = 6,
    UInt16 = 7,
    UInt32 = 8,
    UInt64 = 9,
    Double = 10,
    Float = 11,
    Text = 12,
    Guid = 13,
    Blob = 14,
  };

  uint32_t GetType() const { return m_type; }
  void Clear();
  void Set(bool v);
  void Set(int8_t v);
  void Set(int16_t v);
  void Set(int32_t v);
  void Set(int64_t v);
  void Set(uint8_t v);
  void Set(uint16_t v);
  void Set(uint32_t v);
  void Set(uint64_t v);
  void Set(float v);
  void Set(double v);
  void Set(const _GUID& v);
  void SetText(const char* text, size_t length);
  void SetBlob(const void* data, size_t length);
  // Access to the text and blob storage for readers that fill them in place.
  std::string& TextStorage() { return m_text; }
  std::vector<uint8_t>& BlobStorage() { return m_blob; }
  void SetType(uint32_t type) { m_type = type; }

  // Converts the stored value to T; true and `out` set on success, false otherwise.
  template <class T>
  bool get(T& out) const {
    return Get(out);
  }

 private:
  bool Get(bool& out) const;
  bool Get(int8_t& out) const;
  bool Get(int16_t& out) const;
  bool Get(int32_t& out) const;
  bool Get(int64_t& out) const;
  bool Get(uint8_t& out) const;
  bool Get(uint16_t& out) const;
  bool Get(uint32_t& out) const;
  bool Get(uint64_t& out) const;
  bool Get(float& out) const;
  bool Get(double& out) const;
  bool Get(std::string& out) const;
  bool Get(_GUID& out) const;
  bool Get(std::vector<uint8_t>& out) const;
  template <class T>
  bool GetInteger(T& out) const;
  bool IsInteger() const { return m_type >= Int8 && m_type <= UInt64; }
  // The stored integer widened by its own sign, its width in bits and its signedness.
  void IntegerParts(uint64_t& bits, int& width, bool& isSigned) const;

  uint32_t m_type = Empty;
  union Payload {
    bool b;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint64_t u64;
    float f;
    double d;
    _GUID guid;
    uint8_t raw[16];
  } m_value{};
  std::string m_text;
  std::vector<uint8_t> m_blob;
};

}  // namespace MvEventLoggerCommon
