// The records of peer certificates that nobody trusts yet, for an administrator to look at and
// move where they count: one route file per common name in the folder Untrusted of the Routes
// folder. A certificate met on the server side of a handshake becomes a server CA entry named
// after the common name; one met while dialling becomes a Route named and numbered after the
// common name "name_netid" (a common name without a NetId gives nothing to record then). A record
// that would not change is not written again, and no new file is made once the folder holds as
// many records as the cap. Safe to call from several handshake threads at once.
#pragma once

#include <mbedtls/x509_crt.h>

#include <cstdint>
#include <mutex>
#include <string>

class CTlsSocket;

class CUntrustedCertRecords {
 public:
  enum class Result { Written, Unchanged, NothingToRecord, Full, NotSaved };

  // Records certificate under routesDir (the folder of the route files; nothing is saved without
  // one). socket, when given, names the peer's host in a Route record.
  Result Record(CTlsSocket* socket, const mbedtls_x509_crt& certificate, bool serverSide,
                std::string routesDir, uint32_t cap);

 private:
  std::mutex m_lock;  // one load-compare-save at a time
};
