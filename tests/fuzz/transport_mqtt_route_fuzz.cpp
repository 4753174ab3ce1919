// Fuzz target of what an MQTT route reads from the broker and the router: a received PUBLISH
// (topic, payload and, when asked, MQTT 5 request properties and a user property) handed to a
// route connection of each mode, an ADS answer turned into a "Json" reply, and the info-record,
// info-topic, target and gateway-info parsers on their own.
// Input: byte 0 the mode (bit 6: request properties, bit 5: the user property "hresult"), byte 1
// the topic length, then the topic (after the base topic "b") and the payload. With request
// properties the payload begins with the lengths of the response topic (modulo 64) and of the
// correlation data (modulo 64) and those bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/mqttroute/AmsMqttSocket.h"

namespace {
CAmsMqttSocket* Route(uint32_t mode) {
  static std::unique_ptr<CAmsMqttSocket> routes[3];
  if (!routes[mode]) {
    AmsNetId_ own;
    own = "5.1.2.3.1.1";
    routes[mode] = std::make_unique<CAmsMqttSocket>(nullptr, false, own, "127.0.0.1");
    routes[mode]->InitMqtt("n", "b", "c", true, false, false, false, 1883, 60, 1, "", "",
                           static_cast<CAmsMqttSocket_EMqttModes>(mode));
    pugi::xml_node none;
    if (mode == MqttModeEtherCat) routes[mode]->InitMqtt5(none);
  }
  return routes[mode].get();
}

// A received-message record as the client core builds it; the texts and bytes the properties
// point to stay with the caller.
MqttMessage* Message(const std::string& topic, const uint8_t* payload, size_t length,
                     const MqttPublishProperties* pp, const MqttRequestProperties* rp) {
  size_t total = MqttAlign8(sizeof(MqttMessage) + length + 1 + topic.size() + 1) +
                 MqttAlign8(sizeof(MqttPublishProperties)) +
                 MqttAlign8(sizeof(MqttRequestProperties));
  auto* block = new uint8_t[total]();
  auto* m = reinterpret_cast<MqttMessage*>(block);
  m->topicInfo = static_cast<uint16_t>(topic.size() | (pp ? MQTT_MSG_HAS_PUBLISH_PROPS : 0));
  m->payloadLength = static_cast<uint32_t>(length) | (rp ? MQTT_MSG_HAS_REQUEST_PROPS : 0);
  if (length) memcpy(MqttMessagePayload(m), payload, length);
  memcpy(MqttMessageTopic(m), topic.data(), topic.size());
  if (pp) *MqttMessagePublishProperties(m) = *pp;
  if (rp) *MqttMessageRequestProperties(m) = *rp;
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t mode = data[0] % 3;
  size_t k = data[1];
  if (k > size - 2) k = size - 2;
  std::string rest(reinterpret_cast<const char*>(data + 2), k);
  for (char& c : rest)
    if (c == 0) c = '/';
  const uint8_t* payload = data + 2 + k;
  const size_t length = size - 2 - k;
  if (length > 0x40000) return 0;

  MqttRequestProperties request{};
  MqttPublishProperties publish{};
  MqttUserProperty hresult{"hresult", "0x1"};
  std::string responseTopic, correlation;
  const MqttRequestProperties* rp = nullptr;
  const MqttPublishProperties* pp = nullptr;
  const uint8_t* body = payload;
  size_t bodyLength = length;
  if ((data[0] & 0x40) && bodyLength >= 2) {
    size_t t = body[0] % 64, c = body[1] % 64;
    body += 2;
    bodyLength -= 2;
    if (t > bodyLength) t = bodyLength;
    responseTopic.assign(reinterpret_cast<const char*>(body), t);
    body += t;
    bodyLength -= t;
    if (c > bodyLength) c = bodyLength;
    correlation.assign(reinterpret_cast<const char*>(body), c);
    body += c;
    bodyLength -= c;
    request.responseTopic = t ? responseTopic.c_str() : nullptr;
    request.correlationData = c ? correlation.data() : nullptr;
    request.correlationDataLength = static_cast<uint16_t>(c);
    rp = &request;
  }
  if (data[0] & 0x20) {
    publish.userProperties = &hresult;
    publish.userPropertyCount = 1;
    pp = &publish;
  }
  Route(mode)->MqttMessageReceived(Message("b" + rest, body, bodyLength, pp, rp));

  std::string name;
  bool online = false;
  AmsNetId_ id;
  MqttParseInfoTopic(rest.c_str(), id);
  MqttParseInfoRecord(reinterpret_cast<const char*>(payload), length, name, online);
  EtherCatParseInfo(reinterpret_cast<const char*>(payload), length, name, online, id);
  AmsAddr_ target;
  JsonParseTarget(rest, (data[0] & 0x80) != 0, id, target);
  MqttAddRemoteSection section;
  MqttParseAddRemoteSection(std::vector<uint8_t>(payload, payload + length), section);

  // The payload as a frame from the router.
  if (length >= sizeof(AmsHead)) {
    std::vector<uint8_t> frame(payload, payload + length);
    auto* f = reinterpret_cast<AmsCmd*>(frame.data());
    f->head.cbData = static_cast<uint32_t>(length - sizeof(AmsHead));
    std::string answer;
    JsonAnswerPayload(f, answer);
    if (answer.size() > f->head.cbData && answer[0] != '{') __builtin_trap();
    Route(mode)->Send(f);
  }
  return 0;
}
