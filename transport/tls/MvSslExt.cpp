// mv_ssl_ext: PSA reference count and the mbedTLS 2.28 accessors and API differences.
#include "transport/tls/MvSslExt.h"

#include <mbedtls/error.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <psa/crypto.h>

#include <cstring>
#include <list>
#include <mutex>

#include "platform/OsUser.h"

struct CTlsInit::Impl {
  OS_USER_CRITICAL_SECTION lock;  // guards count and the library setup it counts
  uint32_t count = 0;
};

CTlsInit::CTlsInit() : m_impl(new Impl) { OsUserInitializeCriticalSection(&m_impl->lock); }

CTlsInit::~CTlsInit() {
  OsUserDeleteCriticalSection(&m_impl->lock);
  delete m_impl;
}

CTlsInit& CTlsInit::Instance() {
  // C++ runs this initialisation once even when several threads arrive together, so the lock
  // inside exists before anyone enters it.
  static CTlsInit instance;
  return instance;
}

// Each call that returns 0 needs one FreePsa: after two successful calls the count is 2, and only
// the second FreePsa releases the library. A failed psa_crypto_init leaves the count at 0, so the
// caller owes no FreePsa and the next call tries again.
int CTlsInit::InitPsa() {
  OsUserEnterCriticalSection(&m_impl->lock);
  int rc = 0;
  if (m_impl->count > 0) {
    m_impl->count++;
  } else {
    rc = static_cast<int>(psa_crypto_init());
    if (rc == 0) m_impl->count = 1;
  }
  OsUserLeaveCriticalSection(&m_impl->lock);
  return rc;
}

void CTlsInit::FreePsa() {
  OsUserEnterCriticalSection(&m_impl->lock);
  // The test for 0 comes first, so a surplus call does nothing instead of wrapping the unsigned
  // count.
  if (m_impl->count > 0 && --m_impl->count == 0) mbedtls_psa_crypto_free();
  OsUserLeaveCriticalSection(&m_impl->lock);
}

uint32_t CTlsInit::GetPsaUsers() {
  // The lock gives a consistent value, but other threads may change the count as soon as it is
  // released.
  OsUserEnterCriticalSection(&m_impl->lock);
  uint32_t n = m_impl->count;
  OsUserLeaveCriticalSection(&m_impl->lock);
  return n;
}

int mv_mbedtls_psa_init() { return CTlsInit::Instance().InitPsa(); }
void mv_mbedtls_psa_free() { CTlsInit::Instance().FreePsa(); }

std::string mv_mbedtls_get_cn(const mbedtls_x509_crt* crt) {
  if (!crt) return {};
  // The first name entry is embedded in the certificate, the others are linked behind it. The
  // value is copied by its length, so a NUL inside it does not cut it short.
  for (const mbedtls_x509_name* n = &crt->subject; n; n = n->next) {
    if (n->oid.p && MBEDTLS_OID_CMP(MBEDTLS_OID_AT_CN, &n->oid) == 0)
      return std::string(reinterpret_cast<const char*>(n->val.p), n->val.len);
  }
  return {};
}

const mbedtls_x509_crt* mv_mbedtls_get_peer_crt(const mbedtls_ssl_context* ctx) {
  // mbedTLS 2.28 sets session when a handshake completes, so during the first handshake the result
  // is null.
  if (!ctx || !ctx->session) return nullptr;
  return mbedtls_ssl_get_peer_cert(ctx);
}

int mv_mbedtls_ssl_ciphersuite_id(const mbedtls_ssl_ciphersuite_t* suite) {
  return suite ? suite->id : 0;
}

int mv_mbedtls_set_rsa_min_bitlen(mbedtls_ssl_config* conf, int bits) {
  // 1024 is the smallest length accepted. The profile must be set already, because its other
  // fields are copied from it.
  if (!conf || bits <= 1023 || !conf->cert_profile) return -1;
  mbedtls_x509_crt_profile want = *conf->cert_profile;
  want.rsa_min_bitlen = static_cast<uint32_t>(bits);
  // A configuration only points at its profile, so the copies are kept here, each made once.
  static std::mutex lock;  // guards copies
  // A list, because its elements stay put when another is added; a vector could move them and
  // leave earlier configurations with dangling pointers.
  static std::list<mbedtls_x509_crt_profile> copies;
  std::lock_guard<std::mutex> guard(lock);
  // Configurations with equal settings share one copy, so repeated calls with the same values do
  // not make the list grow.
  for (const mbedtls_x509_crt_profile& p : copies)
    if (p.allowed_mds == want.allowed_mds && p.allowed_pks == want.allowed_pks &&
        p.allowed_curves == want.allowed_curves && p.rsa_min_bitlen == want.rsa_min_bitlen) {
      mbedtls_ssl_conf_cert_profile(conf, &p);
      return 0;
    }
  copies.push_back(want);
  mbedtls_ssl_conf_cert_profile(conf, &copies.back());
  return 0;
}

bool mv_mbedtls_conf_versions(mbedtls_ssl_config* conf, int minMinor, int maxMinor) {
  // Clamping comes before the comparison: the range 3 to 4 becomes 3 to 3 and is installed, while
  // 4 to 4 becomes 4 to 3 and is refused before conf is touched.
  if (maxMinor > MV_TLS_MINOR_MAX) maxMinor = MV_TLS_MINOR_MAX;
  if (minMinor > maxMinor) return false;
  mbedtls_ssl_conf_min_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, minMinor);
  mbedtls_ssl_conf_max_version(conf, MBEDTLS_SSL_MAJOR_VERSION_3, maxMinor);
  return true;
}

int mv_mbedtls_pk_parse_key(mbedtls_pk_context* key, const unsigned char* data, size_t length,
                            const std::string& password) {
  // An empty password is passed as a null pointer with length 0, which mbedTLS takes as no
  // password given.
  return mbedtls_pk_parse_key(
      key, data, length,
      password.empty() ? nullptr : reinterpret_cast<const unsigned char*>(password.data()),
      password.size());
}

int mv_mbedtls_sha256(const unsigned char* data, size_t length, unsigned char out[32]) {
  // The final 0 selects SHA-256; 1 would give SHA-224.
  return mbedtls_sha256_ret(data, length, out, 0);
}

std::string mv_mbedtls_strerror(int error) {
  // mbedtls_strerror cuts the text to fit and terminates it, so at most 199 characters come back.
  char buf[200] = {};
  mbedtls_strerror(error, buf, sizeof(buf));
  return buf;
}
