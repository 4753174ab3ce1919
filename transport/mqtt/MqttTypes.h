// Records shared by the MQTT codec, the client core and its owners: the flat property records
// through which callers hand properties in and get them out, the received-message record, the
// send entry that carries one outgoing packet through the owner's queues, and result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/OsTypes.h"

#ifndef MV_HRESULT_DEFINED
#define MV_HRESULT_DEFINED
typedef int32_t HRESULT;
#endif

// Result codes of the client (ADS errors in their HRESULT form, and COM codes).
constexpr HRESULT MQTT_E_INVALID_DATA = static_cast<HRESULT>(0x98110706);
constexpr HRESULT MQTT_E_INVALID_PARAM = static_cast<HRESULT>(0x9811070B);
constexpr HRESULT MQTT_E_OUT_OF_MEMORY = static_cast<HRESULT>(0x9811070A);
constexpr HRESULT MQTT_E_NOT_FOUND = static_cast<HRESULT>(0x9811070E);
constexpr HRESULT MQTT_E_NO_MORE_HANDLES = static_cast<HRESULT>(0x98110716);
constexpr HRESULT MQTT_E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT MQTT_E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT MQTT_E_FAIL = static_cast<HRESULT>(0x80004005);

// Packet types.
enum : uint8_t {
  MQTT_CONNECT = 1,
  MQTT_CONNACK = 2,
  MQTT_PUBLISH = 3,
  MQTT_PUBACK = 4,
  MQTT_PUBREC = 5,
  MQTT_PUBREL = 6,
  MQTT_PUBCOMP = 7,
  MQTT_SUBSCRIBE = 8,
  MQTT_SUBACK = 9,
  MQTT_UNSUBSCRIBE = 10,
  MQTT_UNSUBACK = 11,
  MQTT_PINGREQ = 12,
  MQTT_PINGRESP = 13,
  MQTT_DISCONNECT = 14,
  MQTT_AUTH = 15,
};

// Property identifiers (MQTT 5).
enum : uint8_t {
  MQTT_PROP_PAYLOAD_FORMAT = 1,
  MQTT_PROP_MESSAGE_EXPIRY = 2,
  MQTT_PROP_CONTENT_TYPE = 3,
  MQTT_PROP_RESPONSE_TOPIC = 8,
  MQTT_PROP_CORRELATION_DATA = 9,
  MQTT_PROP_SUBSCRIPTION_ID = 11,
  MQTT_PROP_SESSION_EXPIRY = 17,
  MQTT_PROP_ASSIGNED_CLIENT_ID = 18,
  MQTT_PROP_SERVER_KEEP_ALIVE = 19,
  MQTT_PROP_AUTH_METHOD = 21,
  MQTT_PROP_AUTH_DATA = 22,
  MQTT_PROP_REQUEST_PROBLEM_INFO = 23,
  MQTT_PROP_WILL_DELAY = 24,
  MQTT_PROP_REQUEST_RESPONSE_INFO = 25,
  MQTT_PROP_RESPONSE_INFO = 26,
  MQTT_PROP_SERVER_REFERENCE = 28,
  MQTT_PROP_REASON_STRING = 31,
  MQTT_PROP_RECEIVE_MAXIMUM = 33,
  MQTT_PROP_TOPIC_ALIAS_MAXIMUM = 34,
  MQTT_PROP_TOPIC_ALIAS = 35,
  MQTT_PROP_MAXIMUM_QOS = 36,
  MQTT_PROP_RETAIN_AVAILABLE = 37,
  MQTT_PROP_USER_PROPERTY = 38,
  MQTT_PROP_MAXIMUM_PACKET_SIZE = 39,
  MQTT_PROP_WILDCARD_SUB_AVAILABLE = 40,
  MQTT_PROP_SUB_ID_AVAILABLE = 41,
  MQTT_PROP_SHARED_SUB_AVAILABLE = 42,
};

// Largest remaining length a fixed header can carry, and largest length-prefixed text.
constexpr uint32_t MQTT_MAX_REMAINING_LENGTH = 268435455;
constexpr size_t MQTT_MAX_TEXT_LENGTH = 65535;

// A complete packet as it is on the wire; only the first byte is declared, the rest follows.
struct _MqttHeader {
  uint8_t bType;
};

struct MqttUserProperty {
  const char* name;
  const char* value;
};

struct SMqttStringPair {
  std::string name;
  std::string value;
};

struct MqttPublishProperties {
  const char* contentType;
  MqttUserProperty* userProperties;
  uint32_t* subscriptionIds;
  uint32_t messageExpiryInterval;
  uint16_t userPropertyCount;
  uint16_t subscriptionIdCount;
  bool payloadFormatIndicator;
  bool topicAlias;
};

struct MqttRequestProperties {
  const char* responseTopic;
  const void* correlationData;
  uint16_t correlationDataLength;
};

struct MqttSubscribeProperties {
  MqttUserProperty* userProperties;
  uint32_t subscriptionId;
  uint16_t userPropertyCount;
  bool noLocal;
  bool retainAsPublished;
  uint8_t retainHandling;
};

struct MqttUnsubscribeProperties {
  MqttUserProperty* userProperties;
  uint16_t userPropertyCount;
};

// Filled on receipt of AUTH; one array-new block of bytes, freed with MqttFreeBlock.
struct MqttAuthProperties {
  const char* reasonString;
  const char* authenticationMethod;
  const void* authenticationData;
  MqttUserProperty* userProperties;
  uint16_t authenticationDataLength;
  uint16_t userPropertyCount;
  uint8_t reasonCode;
};

struct SMqttConnectProperties {
  std::string authenticationMethod;
  std::string authenticationData;
  std::vector<SMqttStringPair> userProperties;
  uint32_t willDelayInterval = 0;
  uint8_t willPayloadFormatIndicator = 0;
  uint32_t willMessageExpiryInterval = 0;
  std::string willContentType;
  std::string willResponseTopic;
  std::string willCorrelationData;
  std::vector<SMqttStringPair> willUserProperties;
  uint32_t sessionExpiryInterval = 0;
  uint32_t maximumPacketSize = 0;
  uint16_t receiveMaximum = 0;
  uint16_t topicAliasMaximum = 0;
  uint8_t requestResponseInformation = 0;
  bool suppressProblemInformation = false;
};

struct SMqttConnAckProperties {
  std::string responseInformation;
  std::string serverReference;
  std::string authenticationMethod;
  std::string assignedClientIdentifier;
  std::string reasonString;
  std::string authenticationData;
  std::vector<SMqttStringPair> userProperties;
  uint32_t sessionExpiryInterval = 0;
  uint32_t maximumPacketSize = 0;
  uint16_t receiveMaximum = 65535;
  uint16_t topicAliasMaximum = 0;
  uint8_t maximumQos = 2;
  bool retainAvailable = true;
  bool wildcardSubscriptionAvailable = true;
  bool subscriptionIdentifiersAvailable = true;
  bool sharedSubscriptionAvailable = true;
  bool serverKeepAliveReceived = false;
};

struct SMqttDisconnectProperties {
  std::string reasonString;
  std::string serverReference;
  std::vector<SMqttStringPair> userProperties;
  uint32_t sessionExpiryInterval = 0;
  uint8_t reasonCode = 0;
};

// A received PUBLISH: one zero-filled array-new block of bytes. The 8 header bytes are followed by
// the payload and its NUL, the topic and its NUL, then (8-byte aligned) the publish properties,
// the request properties and the storage they point to. Use the accessors below.
struct MqttMessage {
  uint16_t packetId;
  uint16_t topicInfo;      // bits 0-12 topic length, bit 13 publish properties, bits 14-15 QoS
  uint32_t payloadLength;  // bits 0-30 payload length, bit 31 request properties
};

constexpr uint16_t MQTT_MSG_TOPIC_LENGTH_MASK = 0x1FFF;
constexpr uint16_t MQTT_MSG_HAS_PUBLISH_PROPS = 0x2000;
constexpr uint32_t MQTT_MSG_PAYLOAD_LENGTH_MASK = 0x7FFFFFFF;
constexpr uint32_t MQTT_MSG_HAS_REQUEST_PROPS = 0x80000000u;
// A topic whose length does not fit the 13-bit field has the field's largest value there; its
// length is then that of the NUL-terminated topic, which the parser cuts at a first NUL so that
// the two always agree.
constexpr uint32_t MQTT_MSG_LONG_TOPIC = MQTT_MSG_TOPIC_LENGTH_MASK;

inline uint8_t* MqttMessagePayload(MqttMessage* m) { return reinterpret_cast<uint8_t*>(m + 1); }
inline uint32_t MqttMessagePayloadLength(const MqttMessage* m) {
  return m->payloadLength & MQTT_MSG_PAYLOAD_LENGTH_MASK;
}
inline uint8_t MqttMessageQos(const MqttMessage* m) { return m->topicInfo >> 14; }
inline char* MqttMessageTopic(MqttMessage* m) {
  return reinterpret_cast<char*>(MqttMessagePayload(m) + MqttMessagePayloadLength(m) + 1);
}
inline uint32_t MqttMessageTopicLength(MqttMessage* m) {
  const uint32_t n = m->topicInfo & MQTT_MSG_TOPIC_LENGTH_MASK;
  return n < MQTT_MSG_LONG_TOPIC ? n : uint32_t(strlen(MqttMessageTopic(m)));
}
inline size_t MqttAlign8(size_t n) { return (n + 7) & ~size_t(7); }
// Offset of the first property block from the start of the record.
inline size_t MqttMessagePropsOffset(MqttMessage* m) {
  return MqttAlign8(sizeof(MqttMessage) + MqttMessagePayloadLength(m) + 1 +
                    MqttMessageTopicLength(m) + 1);
}
inline MqttPublishProperties* MqttMessagePublishProperties(MqttMessage* m) {
  if (!(m->topicInfo & MQTT_MSG_HAS_PUBLISH_PROPS)) return nullptr;
  return reinterpret_cast<MqttPublishProperties*>(reinterpret_cast<uint8_t*>(m) +
                                                  MqttMessagePropsOffset(m));
}
inline MqttRequestProperties* MqttMessageRequestProperties(MqttMessage* m) {
  if (!(m->payloadLength & MQTT_MSG_HAS_REQUEST_PROPS)) return nullptr;
  size_t off = MqttMessagePropsOffset(m);
  if (m->topicInfo & MQTT_MSG_HAS_PUBLISH_PROPS) off += MqttAlign8(sizeof(MqttPublishProperties));
  return reinterpret_cast<MqttRequestProperties*>(reinterpret_cast<uint8_t*>(m) + off);
}

// Frees a record the client allocated as an array of bytes (MqttMessage, MqttAuthProperties).
template <class T>
inline void MqttFreeBlock(T* p) {
  delete[] reinterpret_cast<uint8_t*>(p);
}

// One outgoing packet on its way through the owner's queues: an array-new block holding this
// header and, directly behind it, the complete packet. Reference counted with the interlocked
// operations; whoever drops the count to 0 frees it (MqttReleaseEntry).
struct _MqttSendEntry {
  _MqttSendEntry* pNext;
  _MqttSendEntry* pPrev;
  volatile LONG refCount;
  uint8_t flags;
};

constexpr uint8_t MQTT_ENTRY_FLAG_TRACKED = 0x01;

inline uint8_t* MqttEntryPacket(_MqttSendEntry* e) { return reinterpret_cast<uint8_t*>(e + 1); }
// Allocates an entry with room for a packet of `size` bytes (zero-filled); null when out of memory.
_MqttSendEntry* MqttAllocEntry(size_t size);
// Size of the packet in the entry, from its fixed header.
uint32_t MqttEntryPacketSize(_MqttSendEntry* e);
void MqttAddRefEntry(_MqttSendEntry* e);
// Drops one reference; frees the entry when it was the last.
void MqttReleaseEntry(_MqttSendEntry* e);
