// The records of trusted peers in the route files: when a peer asks in its TLS session header to
// be stored as trusted (and the connection may do so), its certificate becomes a server CA entry,
// or a Route with the certificate or pre-shared key, in StaticRoutes.xml or in a file of its own
// in the Routes folder. The connection goes on with the settings just recorded. The server's TLS
// state (its CA list and pre-shared keys) is the owner's, reached through ITrustedPeerHost.
//
// Locks: one record at a time under the route files' edit lock; the host's TLS-state lock is
// taken inside it, briefly, for each look-up or change.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <string>
#include <vector>

#include "transport/RouteFileSet.h"

class CAmsTcpSocket;

// What the trusted-peer records need of the owner's server TLS state.
class ITrustedPeerHost {
 public:
  // Adds a server CA (DER data) read from file unless the list holds it already; true when
  // added.
  virtual bool AddServerCa(const std::string& data, const std::string& file,
                           const std::string& cn) = 0;
  // The key of a pre-shared-key identity of the server, or empty.
  virtual std::vector<uint8_t> ServerPskKey(const std::string& identity) = 0;

 protected:
  ~ITrustedPeerHost() = default;
};

class CTrustedPeerRecords {
 public:
  CTrustedPeerRecords(CRouteFileSet& files, ITrustedPeerHost& host)
      : m_files(files), m_host(host) {}

  // Records the peer of connection as the session-header flags ask (the certificate, when
  // given, names it "name_netid"; else name and netId do): 0 saved, -1 not saved, -2 no NetId
  // text for a Route.
  int Record(CAmsTcpSocket* connection, const mbedtls_x509_crt* certificate, const char* name,
             AmsNetId_ netId, uint16_t flags, const char* pskIdentity);

 private:
  CRouteFileSet& m_files;
  ITrustedPeerHost& m_host;
};
