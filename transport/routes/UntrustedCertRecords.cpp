/*
 * Turns a peer certificate into a small route document and saves it under a file name made from
 * its common name. The document is built first, without the lock; then, under the lock, it is
 * compared with the record already on disk, the folder is counted if no such record loads, and the
 * document is saved. The path is local to each call, so the mutex is the only state that calls on
 * one object share.
 */
#include "transport/routes/UntrustedCertRecords.h"

#include <dirent.h>
#include <sys/stat.h>

#include <pugixml.hpp>
#include <sstream>

#include "platform/OsUserSysCall.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/routes/RouteFileLoad.h"
#include "transport/tls/MvSslExt.h"
#include "transport/tls/TlsCert.h"
#include "transport/tls/TlsSocket.h"

namespace {
// Raw output carries no indentation, so a record reloaded from its tab-indented file can be
// compared as text with a freshly built one.
std::string Serialise(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw);
  return out.str();
}

// Splits a common name "name_netid" at its last '_'.
void SplitCommonName(const std::string& cn, std::string& name, std::string& netId) {
  // The last '_' counts because the name part may contain some itself: "plc_1_10.0.0.1.1.1" gives
  // "plc_1" and "10.0.0.1.1.1".
  size_t pos = cn.rfind('_');
  if (pos == std::string::npos) {
    name = cn;
    netId.clear();
  } else {
    name = cn.substr(0, pos);
    netId = cn.substr(pos + 1);
  }
}

// The record files in dir (folders named *.xml aside), counted up to cap.
uint32_t CountRecords(const std::string& dir, uint32_t cap) {
  uint32_t count = 0;
  if (DIR* d = OsSys::opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() < 4 || n.compare(n.size() - 4, 4, ".xml") != 0) continue;
      struct stat st;
      if (OsSys::stat((dir + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      // The caller only asks whether cap is reached, so a very full folder is not read to its end.
      if (++count >= cap) break;
    }
    closedir(d);
  }
  return count;
}
}  // namespace

CUntrustedCertRecords::Result CUntrustedCertRecords::Record(CTlsSocket* socket,
                                                            const mbedtls_x509_crt& certificate,
                                                            bool serverSide, std::string dir,
                                                            uint32_t cap) {
  std::string cn = mv_mbedtls_get_cn(&certificate);
  std::string name, netId;
  SplitCommonName(cn, name, netId);
  std::string der = Bytes2HexString(certificate.raw.p, certificate.raw.len, false);
  // A Route record needs a NetId; a server CA entry does not, so it is recorded without one.
  if (!serverSide && netId.empty()) return Result::NothingToRecord;

  if (dir.empty()) return Result::NotSaved;
  if (dir.back() != '/') dir += '/';
  dir += "Routes/";
  // Folders that exist already are fine; one that cannot be made fails the record's save.
  (void)OsSys::mkdir(dir.c_str(), 0755);
  dir += "Untrusted/";
  (void)OsSys::mkdir(dir.c_str(), 0755);
  // Only letters, digits, '.', '_' and '-' of the common name make the file name.
  std::string fileName = SafeRouteFileName(cn);
  if (fileName.empty()) return Result::NothingToRecord;
  std::string path = dir + fileName + ".xml";

  pugi::xml_document doc;
  pugi::xml_node rc = doc.append_child("MvConfig").append_child("RemoteConnections");
  if (serverSide) {
    pugi::xml_node tls = rc.append_child("Server").append_child("Tls");
    tls.append_child("Name").text().set(name.c_str());
    tls.append_child("Ca").text().set(der.c_str());
  } else {
    std::string host;
    if (socket) socket->GetHostName(host);
    pugi::xml_node route = rc.append_child("Route");
    route.append_child("Name").text().set(name.c_str());
    // An empty text is left out, so that a reloaded record compares equal to a new one.
    pugi::xml_node address = route.append_child("Address");
    if (!host.empty()) address.text().set(host.c_str());
    route.append_child("NetId").text().set(netId.c_str());
    route.append_child("Type").text().set("TCP_IP");
    route.append_child("Tls").append_child("Ca").text().set(der.c_str());
  }

  // Held until the save is done: two handshakes could otherwise both count cap - 1 records and
  // both add one, or write the same temporary file together.
  std::lock_guard<std::mutex> lk(m_lock);
  pugi::xml_document old;
  // The cap is checked only when no record loads from this path, so a changed record is rewritten
  // even in a full folder. A file that exists but does not load is included in the count itself.
  if (LoadRouteDocument(old, path)) {
    if (Serialise(old) == Serialise(doc)) return Result::Unchanged;
  } else if (CountRecords(dir, cap) >= cap) {
    return Result::Full;
  }
  return SaveRouteDocument(doc, path) ? Result::Written : Result::NotSaved;
}
