// mv_ssl_ext: the glue between the daemon and mbedTLS 2.28. It counts the users of the PSA
// crypto layer so that it is initialised once and freed with its last user, keeps the few
// differences of the 2.x line (key parsing without a random generator, protocol versions as
// minor numbers) in one place, and offers small accessors that keep mbedTLS structures out of
// the TLS socket and the route code.
//
// mbedTLS 2.28 speaks TLS 1.2 only: TLS 1.3 settings are refused or clamped here. The library's
// own pthread mutexes guard its shared objects; no mutex callbacks are installed.
#pragma once

#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Protocol versions as mbedTLS minor numbers (major 3).
constexpr int MV_TLS_MINOR_1_2 = 3;
constexpr int MV_TLS_MINOR_1_3 = 4;
// The highest version this build speaks.
constexpr int MV_TLS_MINOR_MAX = MV_TLS_MINOR_1_2;

// The process-wide count of PSA users; one instance, created on first use.
class CTlsInit {
 public:
  CTlsInit();
  virtual ~CTlsInit();
  CTlsInit(const CTlsInit&) = delete;
  CTlsInit& operator=(const CTlsInit&) = delete;
  virtual int InitPsa();
  virtual void FreePsa();
  uint32_t GetPsaUsers();

  static CTlsInit& Instance();

 private:
  struct Impl;
  Impl* m_impl;
};

// Takes one reference of the PSA layer (psa_crypto_init on the first): 0 or the PSA error.
int mv_mbedtls_psa_init();
// Gives one reference back; the last one frees the PSA layer.
void mv_mbedtls_psa_free();

// The first commonName (2.5.4.3) of the certificate's subject, byte for byte; "" without one.
std::string mv_mbedtls_get_cn(const mbedtls_x509_crt* certificate);
// The peer certificate of the context's current session, or null.
const mbedtls_x509_crt* mv_mbedtls_get_peer_crt(const mbedtls_ssl_context* context);
// The IANA id of a cipher suite.
int mv_mbedtls_ssl_ciphersuite_id(const mbedtls_ssl_ciphersuite_t* suite);

// Raises the minimum RSA key length of the configuration's certificate profile: the
// configuration gets a copy of its profile (same hash, key and curve sets) with `bits` as the
// minimum. -1 when bits <= 1023 or the configuration has no profile; else 0. The copies live for
// the whole process (one per distinct profile), so they outlive every configuration.
int mv_mbedtls_set_rsa_min_bitlen(mbedtls_ssl_config* conf, int bits);

// Installs a version range (minor numbers) on a configuration, clamped to what this build
// speaks. False when nothing of the range can be spoken (a TLS 1.3-only range); the
// configuration is then left unchanged.
bool mv_mbedtls_conf_versions(mbedtls_ssl_config* conf, int minMinor, int maxMinor);
// Parses a private key (PEM with its terminating 0, or DER) with an optional password.
int mv_mbedtls_pk_parse_key(mbedtls_pk_context* key, const unsigned char* data, size_t length,
                            const std::string& password);
// SHA-256 of the bytes into out (32 bytes): 0 or the mbedTLS error.
int mv_mbedtls_sha256(const unsigned char* data, size_t length, unsigned char out[32]);
// The mbedTLS error text of a (negative) error code.
std::string mv_mbedtls_strerror(int error);

// A non-owning view of an mbedTLS certificate.
class mv_mbedtls_x509_crt {
 public:
  explicit mv_mbedtls_x509_crt(const mbedtls_x509_crt* crt = nullptr) : m_crt(crt) {}
  const unsigned char* GetData() const { return m_crt ? m_crt->raw.p : nullptr; }
  size_t GetLength() const { return m_crt ? m_crt->raw.len : 0; }
  const mbedtls_x509_crt* Get() const { return m_crt; }

 private:
  const mbedtls_x509_crt* m_crt;
};
