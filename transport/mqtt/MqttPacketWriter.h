// Two-pass packet building for the client core: the same build function runs once with a
// counting writer (no buffer) to size the packet exactly, and once with a buffer to write it.
// Texts longer than a two-byte length can carry mark the writer as failed instead of being cut.
#pragma once

#include <cstring>

#include "transport/mqtt/MqttCodec.h"

class CMqttPacketWriter {
 public:
  explicit CMqttPacketWriter(uint8_t* out = nullptr) : m_p(out) {}

  uint64_t Size() const { return m_size; }
  bool Ok() const { return m_ok; }

  void Byte(uint8_t v) {
    if (m_p) *m_p++ = v;
    m_size += 1;
  }
  void Word(uint16_t v) {
    if (m_p) MqttPutWord(m_p, v);
    m_size += 2;
  }
  void Varint(uint32_t v) {
    if (m_p) m_p += SetMqttSizeLength(v, m_p);
    m_size += GetMqttSizeLength(v);
  }
  void Bytes(const void* data, size_t n) {
    if (m_p && n) {
      memcpy(m_p, data, n);
      m_p += n;
    }
    m_size += n;
  }
  // Two-byte length, then the bytes.
  void Text(const void* data, size_t n) { Text2(nullptr, 0, data, n); }
  void Text(const std::string& s) { Text(s.data(), s.size()); }
  // One two-byte length over two pieces written back to back (base topic + topic).
  void Text2(const void* a, size_t na, const void* b, size_t nb) {
    if (na + nb > MQTT_MAX_TEXT_LENGTH) m_ok = false;
    Word(uint16_t(na + nb));
    Bytes(a, na);
    Bytes(b, nb);
  }

  void PropByte(uint8_t id, uint8_t v) {
    if (m_p) AddByteProp(m_p, id, v);
    m_size += 2;
  }
  void PropWord(uint8_t id, uint16_t v) {
    if (m_p) AddWordProp(m_p, id, v);
    m_size += 3;
  }
  void PropDword(uint8_t id, uint32_t v) {
    if (m_p) AddDwordProp(m_p, id, v);
    m_size += 5;
  }
  void PropVarint(uint8_t id, uint32_t v) {
    if (m_p) AddCodedLengthProp(m_p, id, v);
    m_size += 1 + GetMqttSizeLength(v);
  }
  void PropText(uint8_t id, const std::string& s) {
    Check(s.size());
    if (m_p) AddStringProp(m_p, id, s);
    m_size += 3 + s.size();
  }
  void PropText(uint8_t id, const char* s) {
    size_t n = strlen(s);
    Check(n);
    if (m_p) AddStringProp(m_p, id, s);
    m_size += 3 + n;
  }
  void PropBinary(uint8_t id, const void* data, uint16_t n) {
    if (m_p) AddByteArrayProp(m_p, id, data, n);
    m_size += 3 + n;
  }
  void PropPair(uint8_t id, const MqttUserProperty& pair) {
    size_t n1 = strlen(pair.name), n2 = strlen(pair.value);
    Check(n1);
    Check(n2);
    if (m_p) AddStringPairProp(m_p, id, pair);
    m_size += 5 + n1 + n2;
  }
  void PropPair(uint8_t id, const SMqttStringPair& pair) {
    Check(pair.name.size());
    Check(pair.value.size());
    if (m_p) AddStringPairProp(m_p, id, pair);
    m_size += 5 + pair.name.size() + pair.value.size();
  }

 private:
  void Check(size_t n) {
    if (n > MQTT_MAX_TEXT_LENGTH) m_ok = false;
  }

  uint8_t* m_p;
  uint64_t m_size = 0;
  bool m_ok = true;
};

// Size of what `build(writer)` writes, and whether all its texts were representable.
template <class F>
inline uint64_t MqttCountBytes(F&& build, bool* ok = nullptr) {
  CMqttPacketWriter w;
  build(w);
  if (ok && !w.Ok()) *ok = false;
  return w.Size();
}
