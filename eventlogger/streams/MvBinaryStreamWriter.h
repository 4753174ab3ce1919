// Writer of the binary key/value stream: item bytes, 64-bit key hashes and typed little-endian
// values, appended to its buffer through AddType. Each item is reserved in one piece, so an item
// that does not fit leaves nothing behind.
#pragma once

#include <cstring>

#include "eventlogger/streams/MvBinaryStreamHelper.h"
#include "eventlogger/streams/MvStreamBuffer.h"
#include "eventlogger/streams/MvStreamInterfaces.h"

namespace MvEventLoggerCommon {

// Encodes each call as one item directly in the caller's buffer: structure calls write a single
// byte, keys a byte and a hash, values an item byte, a type byte and the payload. All of them get
// their space from Reserve and return false when there is none. The writer keeps no nesting state
// and does not check the order of calls, so the caller must pair starts with ends and put each key
// before its value.
template <class TBuffer>
class MvBinaryStreamWriter : public MvSingleInterfaceObject<IMvStreamWriter, IID_IMvStreamWriter> {
 public:
  // The buffer must outlive the writer; no reference is held.
  explicit MvBinaryStreamWriter(TBuffer* buffer) : m_buffer(buffer) {}

  bool StartObject() override { return Item(MvBinaryStreamHelper::ItemStartObject); }
  bool StartArray() override { return Item(MvBinaryStreamHelper::ItemStartArray); }
  bool EndArray() override { return Item(MvBinaryStreamHelper::ItemEndArray); }
  bool EndObject() override { return Item(MvBinaryStreamHelper::ItemEndObject); }
  bool Key(const char* name) override {
    // One item byte and eight hash bytes; the name itself is not stored, so a reader can only
    // compare hashes.
    char* p = Reserve(9);
    if (p == nullptr) return false;
    p[0] = MvBinaryStreamHelper::ItemKey;
    uint64_t h = MvBinaryStreamHelper::hash(name);
    std::memcpy(p + 1, &h, 8);
    return true;
  }
  bool Value(bool v) override {
    uint8_t b = v ? 1 : 0;
    return Fixed(MvBinaryStreamHelper::TypeBool, &b, 1);
  }
  bool Value(int8_t v) override { return Fixed(MvBinaryStreamHelper::TypeInt8, &v, 1); }
  bool Value(int16_t v) override { return Fixed(MvBinaryStreamHelper::TypeInt16, &v, 2); }
  // The argument's C++ type picks the type byte: an int32_t of 5 becomes the six bytes 4, 4, 5, 0,
  // 0, 0.
  bool Value(int32_t v) override { return Fixed(MvBinaryStreamHelper::TypeInt32, &v, 4); }
  bool Value(int64_t v) override { return Fixed(MvBinaryStreamHelper::TypeInt64, &v, 8); }
  bool Value(uint8_t v) override { return Fixed(MvBinaryStreamHelper::TypeUInt8, &v, 1); }
  bool Value(uint16_t v) override { return Fixed(MvBinaryStreamHelper::TypeUInt16, &v, 2); }
  bool Value(uint32_t v) override { return Fixed(MvBinaryStreamHelper::TypeUInt32, &v, 4); }
  bool Value(uint64_t v) override { return Fixed(MvBinaryStreamHelper::TypeUInt64, &v, 8); }
  bool Value(float v) override { return Fixed(MvBinaryStreamHelper::TypeFloat, &v, 4); }
  bool Value(double v) override { return Fixed(MvBinaryStreamHelper::TypeDouble, &v, 8); }
  bool Value(const _GUID& v) override { return Fixed(MvBinaryStreamHelper::TypeGuid, &v, 16); }
  // Text and its 0 byte; a null text writes only the 0 byte.
  bool Value(const char* text) override {
    size_t n = text != nullptr ? std::strlen(text) : 0;
    // The 3 covers the item byte, the type byte and the closing 0, so the text "ab" takes 5 bytes.
    char* p = Reserve(n + 3);
    if (p == nullptr) return false;
    p[0] = MvBinaryStreamHelper::ItemValue;
    p[1] = MvBinaryStreamHelper::TypeText;
    if (n != 0) std::memcpy(p + 2, text, n);
    p[2 + n] = 0;
    return true;
  }
  bool Value(const void* data, size_t length) override {
    // The 10 bytes before the data are item byte, type byte and 64-bit length; without this test
    // the sum could wrap to a tiny reservation.
    if (length > SIZE_MAX - 10) return false;
    char* p = Reserve(length + 10);
    if (p == nullptr) return false;
    p[0] = MvBinaryStreamHelper::ItemValue;
    p[1] = MvBinaryStreamHelper::TypeBlob;
    uint64_t n = length;
    std::memcpy(p + 2, &n, 8);
    if (length != 0) std::memcpy(p + 10, data, length);
    return true;
  }

 private:
  // Without a buffer, every writing method returns false.
  char* Reserve(size_t n) { return m_buffer != nullptr ? m_buffer->AddType(n) : nullptr; }
  bool Item(uint8_t item) {
    char* p = Reserve(1);
    if (p == nullptr) return false;
    p[0] = static_cast<char>(item);
    return true;
  }
  bool Fixed(uint8_t type, const void* v, size_t n) {
    char* p = Reserve(n + 2);
    if (p == nullptr) return false;
    p[0] = MvBinaryStreamHelper::ItemValue;
    p[1] = static_cast<char>(type);
    // Copies in the host's byte order, so the stream is little-endian only on a little-endian
    // host.
    std::memcpy(p + 2, v, n);
    return true;
  }

  TBuffer* m_buffer;
};

}  // namespace MvEventLoggerCommon
