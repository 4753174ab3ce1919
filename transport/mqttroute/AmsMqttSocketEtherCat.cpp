// "EtherCAT" mode of the MQTT route: EtherCAT gateways behind an MQTT 5 broker announce
// themselves with JSON info messages; their NetIds are registered through this connection, ADS
// Read and Write requests to them become MQTT 5 requests on topics that name the EtherCAT object
// (the fixed mapping below), and a gateway's answer on "/<own>/response" becomes the ADS
// response. Only answers to requests this connection sent are accepted.
#include <cstdio>
#include <cstring>
#include <vector>

#include "ams/ads/MvRapidJsonStack.h"
#include "transport/mqttroute/AmsMqttSocket.h"

namespace {
// A target port of 0xFFFF selects the "/master/" topics; any other port is used as the slave
// number in the topic.
constexpr uint16_t kMasterPort = 0xFFFF;
constexpr uint32_t kAmsErrorNoTopic = 13;
constexpr uint32_t kAdsInvalidSize = 1797;
constexpr uint32_t kAdsDeviceError = 1792;
// Outstanding requests: how many are kept, and how long an answer may take.
constexpr size_t kMaxOutstanding = 4096;
// Entries older than this, 600000 ms, are removed when the next request is sent; an answer
// arriving after that is ignored.
constexpr uint32_t kOutstandingMs = 10 * 60 * 1000;

// Copying the bytes avoids an unaligned read; the value comes out in host byte order.
uint32_t Le32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

std::string Dec(uint32_t v) { return std::to_string(v); }
std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof(text), "x%x", v);
  return text;
}

// The SoE part of a topic ("soe/S-0-0001/name/1/cmd"), empty for an unmapped element.
std::string SoeText(uint32_t io) {
  // Only the low 16 bits of io form the IDN. Bits 16 to 23 choose the element, bits 24 to 26 a
  // number and bit 27 the command: 0x09020001 gives "soe/S-0-0001/name/1/cmd".
  std::string t = "soe/" + IntToSoeIdn(io);
  // With nothing but the value bit set above the IDN, the element name is left out: 0x00400001
  // gives "soe/S-0-0001", while 0x01400001 gives "soe/S-0-0001/value/1".
  if ((io & 0xFFFF0000u) != 0x400000u) {
    // Exactly one element bit must be set; none or a combination ends in the default case and
    // makes the whole topic unmapped.
    switch (io & 0xFF0000u) {
      case 0x10000: t += "/datastate"; break;
      case 0x20000: t += "/name"; break;
      case 0x40000: t += "/attribute"; break;
      case 0x80000: t += "/unit"; break;
      case 0x100000: t += "/min"; break;
      case 0x200000: t += "/max"; break;
      case 0x400000: t += "/value"; break;
      case 0x800000: t += "/default"; break;
      default: return std::string();
    }
  }
  if (io >= 0x1000000u) {
    t += "/" + Dec((io >> 24) & 7);
    if (io & 0x8000000u) t += "/cmd";
  }
  return t;
}
}  // namespace

std::string IntToSoeIdn(uint32_t idn) {
  char text[32];
  // Bit 15 chooses P or S, bits 12 to 14 the middle digit and the low 12 bits the number, so
  // 0x9FFF becomes "P-1-4095".
  snprintf(text, sizeof(text), "%c-%d-%04d", (idn & 0x8000) ? 'P' : 'S',
           static_cast<int>((idn >> 12) & 7), static_cast<int>(idn & 0xFFF));
  return text;
}

std::string EtherCatTopic(const std::string& gw, uint16_t port, uint16_t command, uint32_t group,
                          uint32_t io, uint32_t length) {
  const bool read = command == 2;
  const bool master = port == kMasterPort;
  const std::string prefix =
      "/" + gw + (master ? std::string("/master/") : "/slave/" + Dec(port) + "/");
  const std::string base = "/" + gw;
  // These groups work for the master and for slaves alike. Where a topic can only be read, a write
  // gets the empty string, which SendEtherCat turns into kAmsErrorNoTopic.
  switch (group) {
    case 0xF302: {
      // The high 16 bits are the index, the low byte the subindex. A nonzero second byte adds the
      // ca level: 0x1C120000 gives "sdo/x1c12", 0x1C120100 "sdo/x1c12/ca0" and 0x1C120101
      // "sdo/x1c12/ca1/1".
      std::string t = prefix + "sdo/" + Hex(io >> 16);
      if (io & 0xFF00) t += (io & 0xFF) ? "/ca1" : "/ca0";
      if (io & 0xFF) t += "/" + Dec(io & 0xFF);
      return t;
    }
    case 0xF3FB: return prefix + "eni";
    case 0xF3FC: {
      if (!read) return std::string();
      static const char* const lists[] = {"",          "/all",    "/rxpdomap",
                                          "/txpdomap", "/backup", "/settings"};
      // The high half of io picks the list; 0 and values above 5 fall back to the plain "list"
      // topic, which also keeps the array index in range.
      uint32_t k = io >> 16;
      return prefix + "sdoinfo/list" + (k >= 1 && k <= 5 ? lists[k] : "");
    }
    case 0xF3FD: return read ? prefix + "sdoinfo/object/" + Hex(io >> 16) : std::string();
    case 0xF3FE:
      return read ? prefix + "sdoinfo/entry/" + Hex(io >> 16) + "/" + Dec(io & 0xFF)
                  : std::string();
    case 0xF420: {
      std::string soe = SoeText(io);
      return soe.empty() ? soe : prefix + soe;
    }
    default: break;
  }
  // The groups below exist only on the master port, even those whose topic names a slave taken
  // from io.
  if (!master) return std::string();
  switch (group) {
    case 3: return prefix + "masterstatus";
    case 6: return prefix + "slavecount";
    case 8:
    case 51: return prefix + "sendcmd";
    case 9:
      // A length of 3 or more addresses the status topic of the master; a shorter one takes io as
      // the slave, so length 2 with io 1001 ends in "/slave/1001/slavestatus".
      return length >= 3 ? prefix + "slavestatus" : base + "/slave/" + Dec(io) + "/slavestatus";
    case 17: return base + "/slave/" + Dec(io) + "/identity";
    case 26: return base + "/slave/" + Dec(io) + "/autoinc";
    case 0x80:
    case 0x81: {
      std::string t = base + (group == 0x80 ? "/input" : "/output") + "s";
      if (io) t += "/" + Dec(io);
      return t;
    }
    case 0x82:
    case 0x83:
      // The low 24 bits come first and the high byte last: io 0x03000010 in group 0x82 gives
      // "/inputbits/16/3".
      return base + (group == 0x82 ? "/input" : "/output") + "bits/" + Dec(io & 0xFFFFFF) + "/" +
             Dec(io >> 24);
    case 0x90:
    case 0x91: {
      // The low half of io is the frame number; a nonzero high half is appended, so 0x00040001 in
      // group 0x90 gives "/frame/1/input/4".
      std::string t = base + "/frame/" + Dec(io & 0xFFFF) + (group == 0x90 ? "/input" : "/output");
      if (io >= 0x10000) t += "/" + Dec(io >> 16);
      return t;
    }
    default: return std::string();
  }
}

bool EtherCatParseInfo(const char* payload, size_t length, std::string& name, bool& online,
                       AmsNetId_& netId) {
  // Iterative parsing: a deeply nested payload costs heap, not stack.
  MvJsonDocument doc;
  doc.Parse<rapidjson::kParseIterativeFlag>(payload, length);
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("info")) return false;
  const rapidjson::Value& info = doc["info"];
  if (!info.IsObject() || !info.HasMember("name") || !info.HasMember("online")) return false;
  const rapidjson::Value& n = info["name"];
  if (!n.IsString()) return false;
  name.assign(n.GetString(), n.GetStringLength());
  // Anything but a JSON true, including a value of another type, counts as offline.
  online = info["online"].IsTrue();
  // This default stays when "netid" is absent, is not a string or does not yield six numbers; a
  // partial match changes nothing.
  netId = "127.0.0.2.2.1";
  int b[6];
  if (info.HasMember("netid") && info["netid"].IsString() &&
      sscanf(info["netid"].GetString(), "%d.%d.%d.%d.%d.%d", &b[0], &b[1], &b[2], &b[3], &b[4],
             &b[5]) == 6)
    for (int i = 0; i < 6; i++) netId.b[i] = uint8_t(b[i] & 0xFF);
  return true;
}

void CAmsMqttSocket::MqttConnectedEtherCat() {
  MqttSubscribeInternal("/+/info", SubscribeQos(), nullptr, true);
  // Must stay the same topic that SendEtherCat names as its response topic, or no answer arrives.
  MqttSubscribeInternal((std::string("/") + m_ownNetId + "/response").c_str(), SubscribeQos(),
                        nullptr, true);
}

// Returns 0 when the request was handed on or silently dropped, and an error code when it cannot
// be mapped or its size is wrong.
uint32_t CAmsMqttSocket::SendEtherCat(AmsCmd* frame) {
  // The response topic, correlation data and user properties used below need MQTT 5.
  if (!IsMqtt5()) return 0;
  const AmsHead& h = frame->head;
  std::string gw;
  {
    // The lock covers only the lookup; the gateway name is copied so that nothing refers to the
    // map afterwards.
    CRouteListLock lock(m_owner);
    auto it = SubRoutes().find(CAmsNetId(h.target.netId));
    if (it == SubRoutes().end()) return 0;
    gw = it->second.topic;
  }
  if (!IsMqttConnected()) return 0;
  const bool request = (h.stateFlags & (AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE)) == AMSCMDSF_ADSCMD;
  const uint8_t* d = frame->Data();
  if (request && h.cmdId == 2 && h.target.port == 10000 && h.cbData >= 12 && Le32(d) == 0xF0 &&
      Le32(d + 8) == 16) {
    // The gateway's ADS state is always RUN.
    std::vector<uint8_t> buffer(sizeof(AmsHead) + 24, 0);
    auto* answer = reinterpret_cast<AmsCmd*>(buffer.data());
    answer->head = h;
    AmsSwitchTarget(answer);
    answer->head.stateFlags |= AMSCMDSF_RESPONSE;
    answer->head.cbData = 24;
    answer->head.errCode = 0;
    uint32_t fields[2] = {0, 16};
    memcpy(answer->Data(), fields, 8);
    answer->Data()[8] = 5;
    // If the router refuses the local answer, control falls through; group 0xF0 has no topic, so
    // the caller then gets kAmsErrorNoTopic.
    if (CAmsR3Port::AmsSend(answer)) return 0;
  }
  if (!request || (h.cmdId != 2 && h.cmdId != 3) || h.cbData < 12) return kAmsErrorNoTopic;
  const uint32_t group = Le32(d), io = Le32(d + 4), length = Le32(d + 8);
  const bool read = h.cmdId == 2;
  // The sum is taken in 64 bits: in 32 bits a length of 0xFFFFFFF8 plus 12 would wrap to 4 and
  // pass the check.
  if (!read && uint64_t(length) + 12 > h.cbData) return kAdsInvalidSize;
  std::string topic = EtherCatTopic(gw, h.target.port, h.cmdId, group, io, length);
  if (topic.empty()) return kAmsErrorNoTopic;
  const void* data = nullptr;
  uint32_t dataLength = 0;
  uint8_t low[2] = {uint8_t(io), uint8_t(io >> 8)};
  if (!read) {
    if (length == 0) {
      // An empty write to group 3 carries its value in the offset, so the low 16 bits of io become
      // the payload, low byte first. Other empty writes publish nothing.
      if (group != 3) return 0;
      data = low;
      dataLength = 2;
    } else {
      data = d + 12;
      dataLength = length;
    }
  }
  // The raw header serves as table key and as correlation data, so the gateway's echo identifies
  // the request byte for byte.
  const std::string header(reinterpret_cast<const char*>(&h), sizeof(AmsHead));
  {
    std::lock_guard<std::mutex> lk(m_tableLock);
    const uint32_t now = OsUserGetTickCount();
    // The unsigned difference stays right when the tick counter wraps: now 5 and stored 0xFFFFFFFB
    // give 10 ms.
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();)
      it = now - it->second > kOutstandingMs ? m_outstanding.erase(it) : std::next(it);
    // When the table is full, the entry removed is the first in byte order of the headers, not the
    // oldest.
    if (m_outstanding.size() >= kMaxOutstanding) m_outstanding.erase(m_outstanding.begin());
    // Recorded before the publish, since the answer may be processed on the receive thread before
    // the publish call returns.
    m_outstanding[header] = now;
  }
  std::string responseTopic = m_topic + "/" + m_ownNetId + "/response";
  // The property structures only point to responseTopic, h and readLength, which must therefore
  // outlive the publish call.
  MqttRequestProperties rp{responseTopic.c_str(), &h, static_cast<uint16_t>(sizeof(AmsHead))};
  std::string readLength = Dec(length);
  // The topic has no place for the number of bytes wanted, so a read passes it as a user property;
  // a write's payload shows its own length.
  MqttUserProperty up{"readlength", readLength.c_str()};
  MqttPublishProperties pp{};
  pp.userProperties = &up;
  pp.userPropertyCount = 1;
  MqttPublishInternal(topic.c_str(), data, dataLength, static_cast<uint8_t>(m_qos), false, false,
                      read ? &pp : nullptr, &rp, false);
  return 0;
}

void CAmsMqttSocket::ReceivedEtherCat(MqttMessage* message, const char* rest) {
  std::vector<std::string> levels = MqttTopicLevels(rest);
  if (levels.size() < 2) return;
  const char* payload = reinterpret_cast<const char*>(MqttMessagePayload(message));
  const uint32_t length = MqttMessagePayloadLength(message);
  if (levels[1] == "info") {
    std::string name;
    bool online = false;
    AmsNetId_ id;
    if (EtherCatParseInfo(payload, length, name, online, id))
      AnnouncePeer(id, name, online, levels[0], 12, false);
    return;
  }
  if (levels[0] != m_ownNetId || levels[1] != "response") return;
  MqttRequestProperties* rp = MqttMessageRequestProperties(message);
  // The exact size is required because these bytes are the table key and are later copied into an
  // AmsHead.
  if (!rp || !rp->correlationData || rp->correlationDataLength != sizeof(AmsHead)) return;
  const std::string header(static_cast<const char*>(rp->correlationData), sizeof(AmsHead));
  {
    std::lock_guard<std::mutex> lk(m_tableLock);
    auto it = m_outstanding.find(header);
    if (it == m_outstanding.end()) return;  // not a request of this connection
    // Removing the entry under the same lock as the lookup means a repeated delivery of the answer
    // is dropped.
    m_outstanding.erase(it);
  }
  uint32_t result = 0;
  if (MqttPublishProperties* pp = MqttMessagePublishProperties(message))
    for (uint16_t i = 0; i < pp->userPropertyCount; i++)
      if (pp->userProperties[i].name && strcmp(pp->userProperties[i].name, "hresult") == 0)
        result = kAdsDeviceError;
  // The bytes equal a header this connection sent, so the command and addresses of the response
  // come from the original request.
  AmsHead h;
  memcpy(&h, header.data(), sizeof(h));
  const bool read = h.cmdId == 2;
  // A read response holds result, length and payload, so 2 payload bytes make 10; a write response
  // holds only the 4-byte result.
  const uint32_t dataLength = read ? length + 8 : 4;
  if (uint64_t(dataLength) + sizeof(AmsHead) > AMS_MAX_FRAME_SIZE) return;
  std::vector<uint8_t> buffer(sizeof(AmsHead) + dataLength, 0);
  auto* frame = reinterpret_cast<AmsCmd*>(buffer.data());
  frame->head = h;
  AmsSwitchTarget(frame);
  frame->head.stateFlags |= AMSCMDSF_RESPONSE;
  frame->head.cbData = dataLength;
  memcpy(frame->Data(), &result, 4);
  if (read) {
    memcpy(frame->Data() + 4, &length, 4);
    if (length) memcpy(frame->Data() + 8, payload, length);
  }
  // An answer the router does not take (the port is closing) is lost; its requester times out.
  (void)CAmsR3Port::AmsSend(frame);
}
