// Pull reader of the binary key/value stream over the caller's bytes (not copied, not owned).
// It peeks one item at a time, decodes values into an MvVariant and hands them out converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "eventlogger/streams/MvStreamInterfaces.h"
#include "eventlogger/streams/MvVariant.h"

namespace MvEventLoggerCommon {

// Read-only cursor over [data, data + length). Reads past the end deliver zeros and put the
// stream into its failed state, which stays.
class MvBinaryStream {
 public:
  MvBinaryStream(const char* data, size_t length) : m_data(data), m_size(data ? length : 0) {}
  bool Get(uint8_t& b);
  // Copies n bytes; missing bytes read as 0 and fail the stream.
  void Read(void* out, size_t n);
  // Steps over n bytes; beyond the end fails the stream without moving.
  void Skip(uint64_t n);
  // Bytes up to and including the next 0 byte (the 0 byte is not stored), or to the end of the
  // data, which fails the stream.
  void ReadText(std::string& out);
  size_t Remaining() const { return m_size - m_pos; }
  bool Failed() const { return m_failed; }

 private:
  const char* m_data;
  size_t m_size;
  size_t m_pos = 0;
  bool m_failed = false;
};

class MvBinaryStreamReader : public MvSingleInterfaceObject<IMvStreamReader, IID_IMvStreamReader> {
 public:
  MvBinaryStreamReader(const char* data, size_t length);

  bool StartObject() override;
  bool EndObject() override;
  bool ReadUntilEndObject() override;
  bool StartArray() override;
  bool EndArray() override;
  bool ReadKey() override;
  bool IsKey(const char* name) override;
  bool IsNextKey(const char* name) override;
  bool SkipValue() override;
  bool Value(bool& v) override;
  bool Value(int8_t& v) override;
  bool Value(int16_t& v) override;
  bool Value(int32_t& v) override;
  bool Value(int64_t& v) override;
  bool Value(uint8_t& v) override;
  bool Value(uint16_t& v) override;
  bool Value(uint32_t& v) override;
  bool Value(uint64_t& v) override;
  bool Value(float& v) override;
  bool Value(double& v) override;
  bool Value(std::string& v) override;
  bool Value(_GUID& v) override;
  bool Value(void** data, size_t& length) override;
  bool HasError() override { return m_noInput || m_error; }

 private:
  void Peek();
  void Consume();
  bool Mismatch(uint8_t kind);
  bool ReadBaseItem(uint8_t kind);
  // Brings the pending value (type byte and payload) into m_value; false on an error.
  bool LoadValue();
  // Steps over the payload of a value whose type byte has just been read.
  bool SkipPayload(uint8_t type);
  // Skips what follows the item byte `kind` (a key's hash; a value's type and payload, the payload
  // alone where `typeRead`) and counts the starts and ends of objects, and of arrays where
  // `arrays`, in `depth`. False, with the error set, on an unknown type or a short stream.
  bool SkipItem(uint8_t kind, bool typeRead, bool arrays, int64_t& depth);
  template <class T>
  bool ReadValue(T& out);

  MvBinaryStream m_stream;
  bool m_noInput;
  uint8_t m_pendingKind = 0;
  uint8_t m_pendingType = 0;
  MvVariant m_value;
  uint64_t m_keyHash = 0;
  uint8_t m_kindSet = 0;   // item kinds expected and not found here (bit per kind)
  uint16_t m_typeSet = 0;  // value types that failed to convert here (bit per type)
  bool m_error = false;
};

}  // namespace MvEventLoggerCommon
