// MQTT route configuration: a route element of a route file ("Mqtt", "Json" or "EtherCAT" below
// RemoteConnections) turned into a configured CAmsMqttSocket in the owner's route list, with its
// defaults (broker port 1883, or 8883 with TLS; keep-alive 60; QoS 0; clean session) and the
// client id derived from the name and the base topic when the element gives none.
#include <mbedtls/sha256.h>
#include <unistd.h>

#include <cstring>

#include "transport/AmsMqttSocket.h"
#include "transport/TcpSocketOwner.h"

namespace {
bool XmlBool(const char* text) { return text && text[0] && strchr("1tTyY", text[0]); }

// A child's text: its own value or that of its first text or CDATA child.
std::string ChildText(pugi::xml_node parent, const char* name) {
  pugi::xml_node c = parent.child(name);
  if (!c) return std::string();
  if (c.value()[0]) return c.value();
  for (pugi::xml_node t : c.children())
    if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) return t.value();
  return std::string();
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return std::string();
  return name;
}
}  // namespace

// The client id of a route without one: the name, and with a base topic "_" and four
// hexadecimal digits of the topic's SHA-256 digest, so that routes with different topics differ.
std::string MqttDeriveClientId(const std::string& name, const std::string& topic) {
  if (topic.empty()) return name;
  unsigned char digest[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(topic.data()), topic.size(), digest, 0);
  char hex[8];
  snprintf(hex, sizeof(hex), "%02x%02x", digest[0], digest[1]);
  return name + "_" + hex;
}

int CTcpSocketOwner::AddMqttRouteInternal(pugi::xml_node route, const char* directory,
                                          const char* modeName) {
  const CAmsMqttSocket_SMqttMode* mode = MqttModeOfElement(modeName);
  if (!mode || XmlBool(route.attribute("Disabled").value())) return 0;
  pugi::xml_attribute nameAttr =
      route.attribute(mode->displayName ? "DisplayName" : "ComputerName");
  std::string name;
  if (!nameAttr)
    name = HostName();
  else if (nameAttr.value()[0] || !mode->displayName)
    name = nameAttr.value();
  else
    name = HostName();
  std::string clientId = route.attribute("ClientId").value();
  const bool clean =
      route.attribute("CleanSession") ? XmlBool(route.attribute("CleanSession").value()) : true;
  const bool unidirectional = XmlBool(route.attribute("Unidirectional").value());
  const bool noRetain = XmlBool(route.attribute("NoRetain").value());
  const bool wildcard = XmlBool(route.attribute("WildcardWorkaround").value());
  const uint32_t keepAlive = static_cast<uint32_t>(route.attribute("KeepAlive").as_int(60));
  pugi::xml_node address = route.child("Address");
  const std::string addressText = ChildText(route, "Address");
  std::string routeName = ChildText(route, "Name");
  if (routeName.empty()) routeName = addressText;
  const std::string topic = ChildText(route, "Topic");
  int qos = route.child("Qos") ? atoi(ChildText(route, "Qos").c_str()) : 0;
  if (qos < 0 || qos > 2) qos = 0;
  const std::string user = ChildText(route, "User");
  const std::string password = ChildText(route, "Pwd");
  pugi::xml_node tls = route.child("Tls");
  pugi::xml_node psk = route.child("Psk");
  const bool secure = tls || psk;
  uint16_t port = secure ? 8883 : 1883;
  if (address.attribute("Port")) port = static_cast<uint16_t>(address.attribute("Port").as_int());
  if (clientId.empty()) clientId = MqttDeriveClientId(name, topic);

  auto* c = new (std::nothrow) CAmsMqttSocket(this, secure, GetLocalNetId(), addressText.c_str());
  if (!c) return 0;
  if (tls) {
    c->InitTls(tls, directory);
  } else if (psk) {
    c->SetTlsVersion("tlsv1.2");
    if (ChildText(psk, "Identity").empty()) {
      // A key without identity is offered under the client id.
      pugi::xml_document copy;
      pugi::xml_node p = copy.append_copy(psk);
      p.remove_child("Identity");
      p.append_child("Identity").text() = clientId.c_str();
      c->InitPsk(p);
    } else {
      c->InitPsk(psk);
    }
  }
  c->InitMqtt(name, topic, clientId, clean, unidirectional, noRetain, wildcard, port, keepAlive,
              static_cast<uint32_t>(qos), user, password, mode->mode);
  if (route.child("Mqtt5"))
    c->InitMqtt5(route.child("Mqtt5"));
  else if (route.attribute("Version").as_int() == 5)
    c->InitMqtt5(route);
  if (pugi::xml_node sdo = route.child("Sdo")) c->InitSdo(sdo);
  c->SetRouteName(routeName);
  if (!AddSocket(c, false)) {
    c->SocketRelease();
    return 0;
  }
  c->Start();
  return 1;
}
