// Fuzz target of what an MQTT route reads from the broker and the router: a received PUBLISH
// (topic and payload) handed to a route connection of each mode, an ADS answer turned into a
// "Json" reply, and the info-record, info-topic, target and gateway-info parsers on their own.
// Input: byte 0 the mode, byte 1 the topic length, then the topic (after the base topic "b") and
// the payload.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "transport/AmsMqttSocket.h"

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

// A received-message record as the client core builds it, without properties.
MqttMessage* Message(const std::string& topic, const uint8_t* payload, size_t length) {
  size_t total = sizeof(MqttMessage) + length + 1 + topic.size() + 1;
  auto* block = new uint8_t[total]();
  auto* m = reinterpret_cast<MqttMessage*>(block);
  m->topicInfo = static_cast<uint16_t>(topic.size());
  m->payloadLength = static_cast<uint32_t>(length);
  if (length) memcpy(MqttMessagePayload(m), payload, length);
  memcpy(MqttMessageTopic(m), topic.data(), topic.size());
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

  Route(mode)->MqttMessageReceived(Message("b" + rest, payload, length));

  std::string name;
  bool online = false;
  AmsNetId_ id;
  MqttParseInfoTopic(rest.c_str(), id);
  MqttParseInfoRecord(reinterpret_cast<const char*>(payload), length, name, online);
  EtherCatParseInfo(reinterpret_cast<const char*>(payload), length, name, online, id);
  AmsAddr_ target;
  JsonParseTarget(rest, (data[0] & 0x80) != 0, id, target);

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
