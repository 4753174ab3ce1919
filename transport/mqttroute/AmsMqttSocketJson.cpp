// "Json" mode of the MQTT route: a PUBLISH on "/req/<target>/..." carries a JSON text for an ADS
// server; it becomes an ADS ReadWrite of index group 0xF070 to the target, and the server's
// answer (or a small JSON error object) is published on "/res/<target>/..." or, for MQTT 5
// requests, on the response topic the requester gave.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ams/ads/MvRapidJsonStack.h"
#include "sysutil/adslogtext/ErrorStrings.h"
#include "transport/mqttroute/AmsMqttSocket.h"

namespace {
constexpr uint32_t kJsonIndexGroup = 0xF070;
constexpr uint32_t kJsonReadLength = 1000000;

uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
}  // namespace

bool JsonParseTarget(const std::string& text, bool mqtt5, const AmsNetId_& own, AmsAddr_& out) {
  const char* t = text.c_str();
  out.netId = own;
  int port = 0;
  if (mqtt5) {
    unsigned char b[6];
    unsigned short p;
    if (sscanf(t, "%hhu.%hhu.%hhu.%hhu.%hhu.%hhu:%hu", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
               &p) == 7) {
      memcpy(out.netId.b, b, 6);
      port = p;
    } else if (text == "PLC") {
      port = 851;
    } else if (sscanf(t, "PLC%hu", &p) == 1) {
      port = 850 + p;
    } else if (sscanf(t, "%hu", &p) == 1) {
      port = p;
    } else {
      return false;
    }
  } else {
    int b[6], p;
    if (sscanf(t, "%d.%d.%d.%d.%d.%d:%d", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &p) == 7) {
      for (int i = 0; i < 6; i++) out.netId.b[i] = uint8_t(b[i] & 0xFF);
      port = p;
    } else if (sscanf(t, "%d", &p) == 1) {
      port = p;
    } else if (text == "PLC") {
      port = 851;
    } else if (sscanf(t, "PLC%d", &p) == 1) {
      port = 850 + p;
    } else {
      return false;
    }
  }
  out.port = uint16_t(port & 0xFFFF);
  return out.port != 0;
}

bool JsonAnswerPayload(const AmsCmd* frame, std::string& payload) {
  const AmsHead& h = frame->head;
  // An AMS error (the router's answer for an unknown port) may come without data.
  if (h.cbData < 8 && h.errCode == 0) return false;
  const uint8_t* d = frame->Data();
  uint32_t e = h.errCode ? h.errCode : Le32(d);
  payload.clear();
  if (e != 0) {
    char text[32];
    snprintf(text, sizeof(text), "{\"error\":%d", static_cast<int>(e));
    payload = text;
    if (const char* hint = GetErrorString(e)) {
      MvJsonStringBuffer sb;
      MvJsonWriter<MvJsonStringBuffer> w(sb);
      w.String(hint);
      payload += ", \"hint\":";
      payload += sb.GetString();
    }
    payload += "}";
    return true;
  }
  // Never more than the frame holds, whatever the length field says.
  uint32_t n = Le32(d + 4);
  if (n > h.cbData - 8) n = h.cbData - 8;
  while (n > 0 && d[8 + n - 1] == 0) n--;
  payload.assign(reinterpret_cast<const char*>(d + 8), n);
  return true;
}

void CAmsMqttSocket::MqttConnectedJson() {
  MqttSubscribeInternal("/req/#", SubscribeQos(), nullptr, true);
}

void CAmsMqttSocket::ReceivedJson(MqttMessage* message, const char* rest) {
  const uint8_t* payload = MqttMessagePayload(message);
  const uint32_t length = MqttMessagePayloadLength(message);
  if (uint64_t(length) + 1 + 16 + sizeof(AmsHead) > AMS_MAX_FRAME_SIZE) return;
  AmsNetId_ own = AmsGetAddr().netId;
  AmsAddr_ target;
  uint32_t invoke;
  if (MqttRequestProperties* rp = MqttMessageRequestProperties(message)) {
    // The answer is published on the response topic as it is: one with a wildcard is a filter, and
    // a broker drops the connection that publishes on it (with QoS 1 again on every new one).
    if (!rp->responseTopic || !*rp->responseTopic || strpbrk(rp->responseTopic, "+#")) return;
    std::vector<std::string> levels = MqttTopicLevels(rest);
    if (levels.size() < 2 || levels[0] != "req") return;
    if (!JsonParseTarget(levels[1], true, own, target)) return;
    m_invokeCounter = uint8_t(m_invokeCounter == 255 ? 1 : m_invokeCounter + 1);
    invoke = 0x100u + m_invokeCounter;
    SJsonResponse r;
    r.topic = rp->responseTopic;
    if (rp->correlationData)
      r.correlation.assign(static_cast<const char*>(rp->correlationData),
                           rp->correlationDataLength);
    std::lock_guard<std::mutex> lk(m_tableLock);
    m_responses[invoke] = std::move(r);
  } else {
    if (strncmp(rest, "/req/", 5) != 0) return;
    const char* t = rest + 5;
    const char* slash = strchr(t, '/');
    if (!slash) return;
    if (!JsonParseTarget(std::string(t, slash), false, own, target)) return;
    m_invokeCounter = uint8_t(m_invokeCounter == 255 ? 1 : m_invokeCounter + 1);
    invoke = m_invokeCounter;
    std::lock_guard<std::mutex> lk(m_tableLock);
    m_requests[invoke] = t;
  }
  std::vector<uint8_t> buffer(sizeof(AmsHead) + 16 + length + 1, 0);
  auto* frame = reinterpret_cast<AmsCmd*>(buffer.data());
  CAmsPort::AmsMakeHead(frame->head, 9, static_cast<int>(16 + length + 1), target, AmsGetAddr(),
                        static_cast<int>(invoke), 0, AMSCMDSF_ADSCMD);
  uint32_t fields[4] = {kJsonIndexGroup, 0, kJsonReadLength, length + 1};
  memcpy(frame->Data(), fields, sizeof(fields));
  if (length) memcpy(frame->Data() + 16, payload, length);
  // A request the router does not take (the port is closing) is lost, as one on the broker.
  (void)CAmsR3Port::AmsSend(frame);
}

uint32_t CAmsMqttSocket::SendJson(AmsCmd* frame) {
  const AmsHead& h = frame->head;
  if (h.cmdId != 9 || (h.stateFlags & (AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD)) !=
                          (AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD))
    return 0;
  if (h.cbData < 8 && h.errCode == 0) return 0;
  std::string topic, correlation;
  bool absolute = false;
  {
    std::lock_guard<std::mutex> lk(m_tableLock);
    if (h.invokeId < 256) {
      auto it = m_requests.find(h.invokeId);
      if (it == m_requests.end()) return 0;
      topic = "/res/" + it->second;
      m_requests.erase(it);
    } else {
      auto it = m_responses.find(h.invokeId);
      if (it == m_responses.end()) return 0;
      topic = it->second.topic;
      correlation = it->second.correlation;
      absolute = true;
      m_responses.erase(it);
    }
  }
  std::string payload;
  JsonAnswerPayload(frame, payload);
  if (!IsMqttConnected()) return 0;
  if (absolute) {
    MqttRequestProperties rp{topic.c_str(), correlation.data(),
                             static_cast<uint16_t>(correlation.size())};
    MqttPublishInternal(topic.c_str(), payload.data(), static_cast<uint32_t>(payload.size()),
                        static_cast<uint8_t>(m_qos), false, false, nullptr, &rp, true);
  } else {
    MqttPublishInternal(topic.c_str(), payload.data(), static_cast<uint32_t>(payload.size()),
                        static_cast<uint8_t>(m_qos), false, false, nullptr, nullptr, false);
  }
  return 0;
}
