// MQTT 3.1.1 and 5 packet codec: the fixed header with its variable-length remaining length, the
// place of the packet identifier, the MQTT 5 property table with its readers, writers and
// validator, and the topic-filter matcher. Stateless free functions under the client core.
// Readers and writers trust their caller: received property blocks are validated first
// (ValidateMqttProperties) and output buffers are sized before writing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/mqtt/MqttTypes.h"

// Fixed header and lengths.
uint32_t GetMqttSizeLength(uint32_t length);
uint32_t GetMqttHeadLength(uint32_t length);
// Writes the 1-4 byte encoding of `length`; returns the number of bytes written.
uint32_t SetMqttSizeLength(uint32_t length, uint8_t* out);
// Decodes up to 4 bytes without a bound; the continuation bit of a fourth byte is ignored.
uint32_t GetMqttCodedLength(const uint8_t* p);
// Bounded decoding: false when `available` is 0 or the encoding continues past it.
bool GetMqttCodedLength(const uint8_t* p, uint32_t available, uint32_t& length);
// Fixed-header size as far as `available` bytes of a packet start show it (2 to 5).
uint32_t SizeofMqttHeader(const uint8_t* start, uint32_t available);
uint32_t SizeofMqttHeader(const _MqttHeader* h);
uint32_t GetMqttLength(const _MqttHeader* h);
uint8_t* GetMqttVHeader(_MqttHeader* h);
// Packet identifier place: types 4-11 the first two variable-header bytes, PUBLISH the two bytes
// after the topic whatever the QoS (only for packets this system built: a QoS 0 PUBLISH has no
// identifier), null for other types.
uint8_t* GetMqttMsgIdPtr(_MqttHeader* h);
uint16_t GetMqttMsgId(_MqttHeader* h);

// Property kinds: 0 unknown, 1 byte, 2 two-byte integer, 3 four-byte integer, 4 variable-byte
// integer, 5 length-prefixed bytes, 6 string pair.
uint8_t GetMqttPropertyKind(uint8_t id);
bool ValidateMqttProperties(const uint8_t* block, uint32_t length);

// Property readers: the cursor stands on the identifier byte and is left on the next property.
void EvaluateByteProp(const uint8_t*& p, uint8_t& value);
void EvaluateBoolProp(const uint8_t*& p, bool& value);
void EvaluateWordProp(const uint8_t*& p, uint16_t& value);
void EvaluateDwordProp(const uint8_t*& p, uint32_t& value);
void EvaluateCodedLengthProp(const uint8_t*& p, uint32_t& value);
void EvaluateStringProp(const uint8_t*& p, std::string& value);
void EvaluateStringProp(const uint8_t*& p, char* buffer);
void EvaluateStringProp(const uint8_t*& p, const char*& text, uint8_t*& arena);
uint16_t EvaluateByteVectorProp(const uint8_t*& p, void* destination);
void EvaluateByteVectorProp(const uint8_t*& p, const void*& data, uint16_t& length, uint8_t*& arena,
                            bool terminate);
// Copies name and value into the two buffers the record points to; returns both lengths summed.
uint32_t EvaluateStringPairProp(const uint8_t*& p, MqttUserProperty& pair);
void EvaluateStringPairProp(const uint8_t*& p, MqttUserProperty& pair, uint8_t*& arena);
void EvaluateStringPairProp(const uint8_t*& p, SMqttStringPair& pair);
void EvaluateStringPairProp(const uint8_t*& p, std::vector<SMqttStringPair>& pairs);
// Sizing helper: cursor on a two-byte length; false when it or its value runs past `end`; else the
// cursor passes the value and `total` grows by length + 1.
bool EvaluatePropValueSize(const uint8_t*& p, const uint8_t* end, uint32_t& total);

// Property writers: write the identifier and the value, leave the cursor after it.
void AddByteProp(uint8_t*& p, uint8_t id, uint8_t value);
void AddBoolProp(uint8_t*& p, uint8_t id, bool value);
void AddWordProp(uint8_t*& p, uint8_t id, uint16_t value);
void AddDwordProp(uint8_t*& p, uint8_t id, uint32_t value);
void AddCodedLengthProp(uint8_t*& p, uint8_t id, uint32_t value);
// Texts must be at most MQTT_MAX_TEXT_LENGTH bytes; the client refuses longer ones before sizing.
void AddStringProp(uint8_t*& p, uint8_t id, const std::string& text);
void AddStringProp(uint8_t*& p, uint8_t id, const char* text);
void AddByteArrayProp(uint8_t*& p, uint8_t id, const void* data, uint16_t length);
void AddStringPairProp(uint8_t*& p, uint8_t id, const MqttUserProperty& pair);
void AddStringPairProp(uint8_t*& p, uint8_t id, const SMqttStringPair& pair);

// 0 when the topic name matches the filter, MQTT_E_NOT_FOUND when not, MQTT_E_INVALID_PARAM
// when either text is null or empty.
HRESULT MqttTopicMatchesSubscription(const char* filter, const char* topic);
// The levels of a topic after one leading "/": the texts between the slashes (empty ones too).
std::vector<std::string> MqttTopicLevels(const char* topic);

// Big-endian helpers used by the codec and the client.
inline uint16_t MqttGetWord(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void MqttPutWord(uint8_t*& p, uint16_t v) {
  *p++ = uint8_t(v >> 8);
  *p++ = uint8_t(v);
}
inline uint32_t MqttGetDword(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void MqttPutDword(uint8_t*& p, uint32_t v) {
  *p++ = uint8_t(v >> 24);
  *p++ = uint8_t(v >> 16);
  *p++ = uint8_t(v >> 8);
  *p++ = uint8_t(v);
}
