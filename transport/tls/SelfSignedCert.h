// The device's self-signed TLS certificate. VerifySelfSignedCert keeps it in "MvSelfSigned.xml"
// of the target directory: creates it on first use, keeps it while the host name stays, sets it
// aside under SelfSigned/<name>/ when the host name changes (and brings it back when the name
// returns), makes sure the record carries the certificate's fingerprint, and loads certificate,
// key and fingerprint into the owner's record. The record holds the private key: it is written
// with mode 0600 (folders 0700) and its mode is checked on every load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/tls/TlsCert.h"

constexpr const char* MV_SELFSIGNED_FILE = "MvSelfSigned.xml";
constexpr const char* MV_SELFSIGNED_ARCHIVE = "SelfSigned";

// dir ends with a separator (names are appended to it directly). 0, or the mbedTLS error of the
// step of the generation that failed. netIdText is not used.
int VerifySelfSignedCert(const char* dir, const char* netIdText, TlsOwnCert& cert,
                         bool addSubjectAltName);
// The same for a given host name (VerifySelfSignedCert passes this machine's).
int VerifySelfSignedCertForHost(const std::string& hostName, const char* dir, TlsOwnCert& cert,
                                bool addSubjectAltName);

// The subjectAltName value with one dNSName, and the DER length encoding it uses.
std::vector<uint8_t> mvselfsigned_create_dns_san(const std::string& name);
void mvselfsigned_encode_asn_length(size_t n, std::vector<uint8_t>& bytes);
