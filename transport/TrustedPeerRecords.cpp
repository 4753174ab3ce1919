// The records of trusted peers in the route files (see TrustedPeerRecords.h).
#include "transport/TrustedPeerRecords.h"

#include <unistd.h>

#include "transport/connection/AmsTcpSocket.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/tls/MvSslExt.h"

namespace {
// Server/Tls of RemoteConnections, created when missing (Server before the first Mqtt).
pugi::xml_node ServerTls(pugi::xml_node rc) {
  // pugixml returns an empty node for a missing child, so each level is tested before it is
  // created, and a later call finds the same elements.
  pugi::xml_node server = rc.child("Server");
  if (!server) {
    pugi::xml_node mqtt = rc.child("Mqtt");
    server = mqtt ? rc.insert_child_before("Server", mqtt) : rc.append_child("Server");
  }
  pugi::xml_node tls = server.child("Tls");
  return tls ? tls : server.append_child("Tls");
}
}  // namespace

// Settles the name and NetId, loads or starts the document, then adds a server CA or replaces the
// peer's Route. Edits stay in memory until the save in the last line, so the early return of -2
// leaves the file untouched.
int CTrustedPeerRecords::Record(CAmsTcpSocket* connection, const mbedtls_x509_crt* certificate,
                                const char* name, AmsNetId_ netId, uint16_t flags,
                                const char* pskIdentity) {
  if (!connection) return -1;
  std::string cn = certificate ? mv_mbedtls_get_cn(certificate) : std::string();
  std::string routeName = name ? name : "";
  std::string netIdText;
  // The last underscore splits the name, so "PLC_1_5.12.34.56.1.1" gives the route name "PLC_1"
  // and the NetId "5.12.34.56.1.1". If the tail is no valid NetId, the name and netId arguments
  // are used instead.
  size_t pos = cn.rfind('_');
  AmsNetId_ fromCn;
  if (pos != std::string::npos && CAmsNetId::Convert(cn.c_str() + pos + 1, fromCn) &&
      fromCn.IsValid()) {
    netIdText = cn.substr(pos + 1);
    routeName = cn.substr(0, pos);
  } else if (netId.IsValid()) {
    netIdText = AmsNetIdToString(netId);
  }
  std::string der =
      certificate ? Bytes2HexString(certificate->raw.p, certificate->raw.len, false) : "";

  // Held from loading to saving; otherwise two records could load the same file and the later save
  // would drop the earlier one's entry.
  std::lock_guard<CRouteFileSet> fileLock(m_files);
  pugi::xml_document doc;
  std::string path;
  if (flags & MV_TSH_REQ_OWNFILE) {
    std::string dir = m_files.StaticRoutesPath(true);
    std::string file = SafeRouteFileName(cn);
    // With a base folder "/x" and the file name "peer" the path becomes "/x/Routes/peer.xml". It
    // stays empty when the folder or the name cannot be had.
    if (!dir.empty() && !file.empty()) {
      if (dir.back() != '/') dir += '/';
      dir += "Routes";
      if (EnsureRouteDirectory(dir)) path = dir + "/" + file + ".xml";
    }
    doc.append_child("MvConfig").append_child("RemoteConnections");
  } else {
    path = m_files.StaticRoutesPath(false);
    // A missing file starts a new one; a file that does not parse is not overwritten.
    if (!path.empty() && access(path.c_str(), F_OK) == 0 && !m_files.Load(doc, path)) path.clear();
    // Completes a new or partly filled document, so that the look-up of rc below finds an element
    // to edit.
    pugi::xml_node config = doc.child("MvConfig");
    if (!config) config = doc.append_child("MvConfig");
    if (!config.child("RemoteConnections")) config.append_child("RemoteConnections");
  }
  pugi::xml_node rc = doc.child("MvConfig").child("RemoteConnections");

  connection->SetHostname(routeName.c_str(), flags);

  if (flags & MV_TSH_REQ_TRUSTED) {
    std::vector<uint8_t> bytes;
    // The host's list compares raw DER bytes while the file holds hex text, so the text is turned
    // back into bytes here.
    if (!der.empty() && HexString2ByteVector(der, bytes)) {
      std::string data(bytes.begin(), bytes.end());
      // Trusted at once, and written to the file only when it was new.
      if (m_host.AddServerCa(data, path, cn)) {
        pugi::xml_node tls = ServerTls(rc);
        pugi::xml_node psk = tls.child("Psk");
        // A new Ca goes in front of the first Psk, or at the end of Tls when there is none.
        pugi::xml_node ca = psk ? tls.insert_child_before("Ca", psk) : tls.append_child("Ca");
        ca.text().set(der.c_str());
      }
    }
  } else {
    if (netIdText.empty()) return -2;
    // The NetId is bound as an XPath variable rather than pasted into the query, so its characters
    // cannot change the expression. The match is by text, not by number.
    pugi::xpath_variable_set vars;
    vars.set("id", netIdText.c_str());
    pugi::xpath_node first = rc.select_node(pugi::xpath_query("Route[NetId=string($id)]", &vars));
    if (first) rc.remove_child(first.node());
    std::string numeric = connection->GetAddressText();
    std::string host = connection->GetHostNameText();
    for (pugi::xml_node r = rc.child("Route"); r;) {
      // The next Route is fetched before r may be removed, because a removed node can no longer
      // lead to its sibling. Routes at the peer's numeric address or host name go, even if they
      // carry another NetId.
      pugi::xml_node next = r.next_sibling("Route");
      std::string address = r.child("Address").text().as_string();
      if (address == numeric || address == host) rc.remove_child(r);
      r = next;
    }
    pugi::xml_node route = InsertRouteElement(rc);
    route.append_child("Name").text().set(routeName.c_str());
    route.append_child("Address").text().set((flags & MV_TSH_BY_ADDRESS) ? numeric.c_str()
                                                                         : host.c_str());
    route.append_child("NetId").text().set(netIdText.c_str());
    route.append_child("Type").text().set("TCP_IP");
    pugi::xml_node tls = route.append_child("Tls");
    if (flags & MV_TSH_USERPWD_FIELDS) tls.append_attribute("SelfSigned").set_value("true");
    if (connection->IsTlsIgnoreCn()) tls.append_attribute("IgnoreCn").set_value("true");
    // A certificate takes precedence; the pre-shared key is considered only without one. An
    // identity unknown to the host gives an empty key, and the Route is then written without Psk.
    if (!der.empty()) {
      tls.append_child("Ca").text().set(der.c_str());
      std::vector<uint8_t> bytes;
      HexString2ByteVector(der, bytes);
      // The live connection gets the same certificate as bytes, so it need not wait for the route
      // file to be read again.
      connection->AddCa(std::string(bytes.begin(), bytes.end()));
    } else if (pskIdentity && *pskIdentity) {
      std::vector<uint8_t> key = m_host.ServerPskKey(pskIdentity);
      if (!key.empty()) {
        pugi::xml_node psk = tls.append_child("Psk");
        psk.append_child("Identity").text().set(pskIdentity);
        psk.append_child("Key").text().set(Bytes2HexString(key, false).c_str());
        connection->SetPsk(pskIdentity, key);
      }
    }
    // This happens before the save, so a result of -1 does not undo the settings already given to
    // the connection.
    connection->StoreTrustPending(0);
    connection->ClearSocketTlsOpt(MV_TLS_OPT_TLS_ONLY);
  }
  return SaveRouteDocument(doc, path) ? 0 : -1;
}
