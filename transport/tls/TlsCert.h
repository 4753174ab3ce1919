// Certificate, key and CRL loading for the TLS connections: a route or listener setting holds
// inline hexadecimal DER, inline PEM, or a file name; TlsGetEncodedData turns it into the bytes
// mbedTLS parses (PEM with its terminating 0 counted). Also the own-certificate record and the
// byte <-> hexadecimal text conversions of fingerprints and pre-shared keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The own certificate of a connection or listener. The texts are PEM (terminating 0 counted)
// or DER bytes; the fingerprint is the 32-byte SHA-256 of the certificate where one is known.
// The key and its password are wiped when the record goes.
struct TlsOwnCert {
  std::string cert;
  std::string key;
  std::string keyPassword;
  std::vector<uint8_t> fingerprint;

  TlsOwnCert() = default;
  TlsOwnCert(const TlsOwnCert&) = default;
  TlsOwnCert& operator=(const TlsOwnCert&) = default;
  ~TlsOwnCert();
};

// The CA and CRL texts of an owner, copied out under the owner's lock.
struct TlsCaCrlEntries {
  std::vector<std::string> ca;
  std::vector<std::string> crl;
};

enum EPemType : uint32_t { PEM_CERTIFICATE = 0, PEM_PRIVATE_KEY = 1, PEM_CRL = 2 };

// True when the text holds a PEM begin line of the type.
bool IsPemFile(const std::string& text, uint32_t type);
// 0 loaded, -2 cannot open, -1 read error. PEM data get their terminating 0 counted.
int TlsLoadFile(const std::string& path, std::string& text, uint32_t type);
// True when text holds usable data from a hexadecimal, PEM or file-name source.
bool TlsGetEncodedData(const char* source, std::string& text, uint32_t type, const char* directory);

std::string Bytes2HexString(const uint8_t* data, size_t length, bool upper);
std::string Bytes2HexString(const std::vector<uint8_t>& bytes, bool upper);
// True when the whole text converted; any other character than a hex digit empties bytes.
bool HexString2ByteVector(const std::string& text, std::vector<uint8_t>& bytes);
