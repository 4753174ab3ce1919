// "Mqtt" mode of the MQTT route: nodes that share one broker and base topic announce themselves
// with a retained info record on "/<NetId>/info" (the offline record is their last will), learn
// each other's NetIds from those records and exchange AMS frames unchanged as PUBLISH payloads on
// "/<NetId>/ams" (requests) and "/<NetId>/ams/res" (responses and device notifications).
#include <cstring>
#include <sstream>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserSysInfo.h"
#include "transport/mqttroute/AmsMqttSocket.h"

namespace {
constexpr DWORD kKeyRead = 0x20019;

// Leaves out untouched on failure, so callers must look at the result before using it. A value
// that does not fit the buffer counts as missing if the query reports an error for it.
bool ReadRegText(const char* path, const char* name, std::string& out) {
  HKEY key = nullptr;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, kKeyRead, &key) != 0) return false;
  char buffer[1024] = {};
  // One byte is held back, so the zeroed buffer still ends in a zero when a value fills the rest.
  DWORD size = sizeof(buffer) - 1, type = 0;
  bool ok =
      OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == 0;
  OsRegCloseKey(key);
  // The stored size may include a terminating zero: "3.1" stored with size 4 becomes three
  // characters.
  if (ok) out.assign(buffer, strnlen(buffer, size));
  return ok;
}

// Only the first character decides: "true", "Yes" and "1" are true, "false" and "0" are not. Empty
// text is ruled out first because strchr would also find the set's own terminating zero.
bool XmlBool(const char* text) { return text && text[0] && strchr("1tTyY", text[0]); }

// True for an AMS response or an ADS device notification.
bool IsAnswer(const AmsHead& h) {
  // A device notification is sent without being asked for, so the response flag alone would class
  // it as a request.
  return (h.stateFlags & AMSCMDSF_RESPONSE) || ((h.stateFlags & AMSCMDSF_ADSCMD) && h.cmdId == 8);
}
}  // namespace

std::string CreateServerInfo(bool online, const std::string& name, bool unidirectional) {
  pugi::xml_document doc;
  pugi::xml_node o = doc.append_child("info").append_child("online");
  o.append_attribute("name") = name.c_str();
  if (unidirectional) o.append_attribute("unidirectional") = "true";
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (OsUserGetVersionInfo(&v)) {
    char text[64];
    snprintf(text, sizeof(text), "%lu.%lu.%lu", static_cast<unsigned long>(v.dwMajorVersion),
             static_cast<unsigned long>(v.dwMinorVersion),
             static_cast<unsigned long>(v.dwBuildNumber));
    o.append_attribute("osVersion") = text;
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(v.dwPlatformId));
    o.append_attribute("osPlatform") = text;
  }
  // Shared by all the lookups below; pugixml copies each text into the document, so reusing it is
  // harmless.
  std::string value;
  if (ReadRegText("Software\\Dranholm\\Morvane3\\System", "MvVersion", value))
    o.append_attribute("mvVersion") = value.c_str();
  const char* bios = "Hardware\\Description\\System\\Bios";
  if (ReadRegText(bios, "SystemManufacturer", value))
    o.append_attribute("systemManufacturer") = value.c_str();
  if (ReadRegText(bios, "SystemFamily", value)) o.append_attribute("systemFamily") = value.c_str();
  if (ReadRegText(bios, "SystemProductName", value))
    o.append_attribute("systemProductName") = value.c_str();
  o.text() = online ? "true" : "false";
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw | pugi::format_no_declaration);
  return out.str();
}

// Accepts exactly "/a.b.c.d.e.f/info". On false, netId may already be partly overwritten and must
// not be used.
bool MqttParseInfoTopic(const char* rest, AmsNetId_& netId) {
  if (!rest || *rest != '/') return false;
  const char* p = rest + 1;
  for (int i = 0; i < 6; i++) {
    if (*p < '0' || *p > '9') return false;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return false;  // leading zero
    uint64_t n = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      // Ten digits at most keep n far from overflowing 64 bits; the range check after the loop
      // then sees the true value.
      if (++digits > 10) return false;
      n = n * 10 + uint64_t(*p++ - '0');
    }
    if (n > 0x7FFFFFFF) return false;
    // Larger numbers wrap instead of being refused: 261 is stored as 5.
    netId.b[i] = uint8_t(n % 256);
    // No dot is consumed after the sixth number, so p is left at the slash of "/info".
    if (i < 5 && *p++ != '.') return false;
  }
  return strcmp(p, "/info") == 0;
}

// An empty payload has no online element and returns false. A missing name attribute still returns
// true, with an empty name.
bool MqttParseInfoRecord(const char* payload, size_t length, std::string& name, bool& online) {
  pugi::xml_document doc;
  if (!doc.load_buffer(payload, length)) return false;
  pugi::xml_node o = doc.child("info").child("online");
  if (!o) return false;
  name = o.attribute("name").value();
  online = XmlBool(o.text().get());
  return true;
}

// Must run before CONNECT, which carries the will. It uses the same topic as PublishInfo, so a
// retained will replaces the online record. An orderly DISCONNECT discards the will, which is why
// CloseSocket publishes the offline record itself.
void CAmsMqttSocket::PrepareLastWill() {
  m_willTopic = std::string("/") + m_ownNetId + "/info";
  m_willMessage = CreateServerInfo(false, m_name, false);
  m_willQos = SubscribeQos();
  m_willRetain = !m_noRetain;
}

void CAmsMqttSocket::PublishInfo(bool retained) {
  std::string info = CreateServerInfo(true, m_name, IsUnidirectional());
  std::string topic = std::string("/") + m_ownNetId + "/info";
  MqttPublishInternal(topic.c_str(), info.data(), static_cast<uint32_t>(info.size()),
                      SubscribeQos(), retained, false, nullptr, nullptr, false);
}

void CAmsMqttSocket::MqttConnectedMqtt() {
  const std::string own = std::string("/") + m_ownNetId;
  MqttSubscribeInternal("/+/info", SubscribeQos(), nullptr, true);
  MqttSubscribeInternal((own + "/ams/#").c_str(), SubscribeQos(), nullptr, true);
  if (m_wildcardWorkaround)
    MqttSubscribeInternal((own + "/ams").c_str(), SubscribeQos(), nullptr, true);
  // The subscriptions go out before the info record, so that no answer to it is missed.
  MqttExecuteInternal();
  // When retained, the record also reaches nodes that subscribe later; otherwise only those
  // subscribed at this moment see it.
  PublishInfo(!m_noRetain);
}

// Tries the exact NetId, then the same one ending in 1.1 (5.1.2.3.4.5 falls back to 5.1.2.3.1.1),
// then the default transport NetId, which must itself be among the sub-routes. The lock covers the
// lookup and the copy of the result.
bool CAmsMqttSocket::FindMqttPeer(const AmsNetId_& netId, std::string* peerNetId) {
  CRouteListLock lock(m_owner);
  auto& peers = SubRoutes();
  auto it = peers.find(CAmsNetId(netId));
  if (it == peers.end()) {
    AmsNetId_ id = netId;
    id.b[4] = 1;
    id.b[5] = 1;
    it = peers.find(CAmsNetId(id));
  }
  if (it == peers.end() && m_defaultTransportNetId.IsValid())
    it = peers.find(CAmsNetId(m_defaultTransportNetId));
  if (it == peers.end()) return false;
  if (peerNetId) *peerNetId = it->second.netId;
  return true;
}

// The topic names the peer that was found, which may differ from the frame's target. The result is
// 0 even when no peer is found or the link is down; the frame is then dropped, not kept for later.
uint32_t CAmsMqttSocket::SendMqtt(AmsCmd* frame) {
  const AmsHead& h = frame->head;
  std::string peer;
  if (!FindMqttPeer(h.target.netId, &peer)) return 0;
  std::string topic = "/" + peer + "/ams";
  if (IsAnswer(h)) topic += "/res";
  if (IsMqttConnected())
    MqttPublishInternal(topic.c_str(), frame, static_cast<uint32_t>(sizeof(AmsHead) + h.cbData),
                        static_cast<uint8_t>(m_qos), false, false, nullptr, nullptr, false);
  return 0;
}

// The node's own info record comes back through the "/+/info" subscription; the branch for own
// topics returns on it, so the node never announces itself as a peer.
void CAmsMqttSocket::ReceivedMqtt(MqttMessage* message, const char* rest) {
  const std::string own = std::string("/") + m_ownNetId + "/";
  const uint8_t* payload = MqttMessagePayload(message);
  const uint32_t length = MqttMessagePayloadLength(message);
  if (strncmp(rest, own.c_str(), own.size()) == 0) {
    // Steps back onto the slash, so that sub starts with "/ams".
    const char* sub = rest + own.size() - 1;
    bool resTopic;
    if (strcmp(sub, "/ams") == 0)
      resTopic = false;
    else if (strcmp(sub, "/ams/res") == 0)
      resTopic = true;
    else
      return;
    if (length < sizeof(AmsHead)) return;
    auto* frame = reinterpret_cast<AmsCmd*>(const_cast<uint8_t*>(payload));
    // Added in 64 bits: in 32 bits a cbData near the maximum would wrap to a small sum and could
    // match a short payload.
    if (uint64_t(frame->head.cbData) + sizeof(AmsHead) != length) return;
    // The response topic carries answers only, and a unidirectional route takes no requests on
    // either topic.
    if ((resTopic || IsUnidirectional()) && !IsAnswer(frame->head)) return;
    // Frames are taken from the systems that this route reaches: announced nodes, the systems
    // behind them and, with a default transport NetId, everything behind that node.
    if (!FindMqttPeer(frame->head.source.netId, nullptr)) return;
    // A frame the router does not take (the port is closing) is lost, as one on the broker.
    (void)CAmsR3Port::AmsSend(frame);
    return;
  }
  AmsNetId_ id;
  std::string name;
  bool online = false;
  // The order matters: id is used only after the whole topic has parsed. An online record without
  // a name is passed on as offline.
  if (MqttParseInfoTopic(rest, id) &&
      MqttParseInfoRecord(reinterpret_cast<const char*>(payload), length, name, online))
    AnnouncePeer(id, name, online && !name.empty(), std::string(), AMSPORT_TYPE_TRANSPORT,
                 m_noRetain);
}
