// Fuzz target of the MQTT receive parser and the packet decoders. The first byte chooses the
// protocol version, the maximum message size and the topic alias maximum; the rest is a byte
// stream handed to the parser in pieces whose sizes come from the input itself. After a refused
// packet the parser is reset as for a new connection and reading goes on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/transport/MqttRecordingClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  data++;
  size--;

  // The decoders on their own.
  ValidateMqttProperties(data, uint32_t(size));
  uint32_t value;
  GetMqttCodedLength(data, uint32_t(size), value);
  SizeofMqttHeader(data, uint32_t(size));
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  if (cut != std::string::npos) {
    std::string filter = text.substr(0, cut), topic = text.substr(cut + 1);
    MqttTopicMatchesSubscription(filter.c_str(), topic.c_str());
  }

  CMqttRecordingClient client;
  client.m_protocolLevel = (mode & 1) ? 5 : 4;
  client.m_maxMessageSize = (mode & 2) ? 0 : 4096;
  client.m_connectProps.topicAliasMaximum = (mode >> 2) & 7;
  client.MqttInitReceive();
  // Pieces: one length byte, then that many bytes (at least one).
  size_t i = 0;
  while (i < size) {
    size_t n = data[i++] % 64 + 1;
    if (n > size - i) n = size - i;
    if (!n) break;
    std::string piece(reinterpret_cast<const char*>(data + i), n);
    if (client.OnReceive(piece.data(), uint32_t(n), 0) < 0) client.MqttInitReceive();
    i += n;
  }
  // The whole stream in one piece as well.
  client.MqttInitReceive();
  std::string all(reinterpret_cast<const char*>(data), size);
  client.OnReceive(all.data(), uint32_t(size), 0);
  return 0;
}
