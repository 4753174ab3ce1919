// The self-signed device certificate: generation with mbedTLS, the XML record and its archive.
#include "transport/tls/SelfSignedCert.h"

#include <fcntl.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/x509_csr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <pugixml.hpp>
#include <sstream>

#include "platform/OsUserSysCall.h"
#include "transport/tls/MvSslExt.h"

namespace {
// One buffer of this size takes the PEM text of the key and then that of the certificate; if
// either did not fit, the mbedTLS writer would return an error and the generation would fail.
constexpr size_t kPemBuffer = 4096;
const char kPersonalisation[] = "MvSelfSignedCert";

std::string mvselfsigned_join(const std::string& base, const std::string& name) {
  return base + "/" + name;
}

// Reads exactly 32 bytes, the length of a SHA-256 digest, and gives 64 digits.
std::string mvselfsigned_bytes_to_hex_upper(const unsigned char* bytes) {
  return Bytes2HexString(bytes, 32, true);
}

// A host or common name as a folder name: only letters, digits, '.', '-' and '_' stay.
std::string SafeName(const std::string& name) {
  // "a/b" becomes "a_b" and ".." becomes "_..", so the result stays a single folder name below the
  // archive. Two names can share a folder ("a b" and "a_b"), which is why the CN inside an
  // archived record is compared before it is used.
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Initialises crt before anything can fail, so callers free it whatever the result. Only 0 is
// success: a positive result, the number of PEM certificates that did not parse, is a failure too.
bool ParseCert(const std::string& pem, mbedtls_x509_crt& crt) {
  mbedtls_x509_crt_init(&crt);
  // PEM input is parsed with its terminating 0.
  return mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.c_str()),
                                pem.size() + 1) == 0;
}

// Writes the document with tab indentation to a file of mode 0600 (replacing the old one).
bool SaveRecord(const pugi::xml_document& doc, const std::string& path) {
  std::ostringstream s;
  doc.save(s, "\t");
  std::string data = s.str();
  // The text goes to a file beside the target and is renamed over it only when complete and
  // synced, so a failure on the way leaves the old record in place.
  std::string tmp = path + ".tmp";
  int fd = OsSys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // The mode given to open applies only to a file it creates, so a leftover .tmp would keep its
  // own mode; fchmod sets it before the private key is written. A short write counts as a failure.
  bool ok = OsSys::fchmod(fd, 0600) == 0 &&
            OsSys::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // The calls stand left of the && so that fsync and close run even after an earlier step has
  // failed; otherwise the descriptor would leak.
  ok = OsSys::fsync(fd) == 0 && ok;
  ok = OsSys::close(fd) == 0 && ok;
  if (ok && OsSys::rename(tmp.c_str(), path.c_str()) == 0) return true;
  OsSys::unlink(tmp.c_str());
  return false;
}

// Loads a record; a record readable by others than its owner is restricted to 0600 first.
bool LoadRecord(pugi::xml_document& doc, const std::string& path) {
  struct stat st;
  if (OsSys::stat(path.c_str(), &st) != 0) return false;
  // Any group or other bit triggers the change: 0644 & 077 is 044, while 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) OsSys::chmod(path.c_str(), 0600);
  return doc.load_file(path.c_str());
}

// Takes the name from the certificate itself, not from the record's Cn element. A missing file, a
// missing Cert and a certificate that does not parse all give an empty name, which the caller
// treats as "no usable record".
std::string mvselfsigned_cn_from_xml(const std::string& path) {
  pugi::xml_document doc;
  if (!LoadRecord(doc, path)) return {};
  pugi::xml_node cert = doc.child("MvCertificate").child("Cert");
  if (!cert) return {};
  mbedtls_x509_crt crt;
  std::string cn;
  if (ParseCert(cert.text().get(), crt)) cn = mv_mbedtls_get_cn(&crt);
  mbedtls_x509_crt_free(&crt);
  return cn;
}

// Does nothing when the fingerprint is already there, so it can be called after every way of
// obtaining a record. Failures are not reported; the record then simply stays without the element.
void mvselfsigned_ensure_fingerprint(const std::string& path) {
  pugi::xml_document doc;
  if (!LoadRecord(doc, path)) return;
  pugi::xml_node root = doc.child("MvCertificate");
  if (!root || root.child("Fingerprint")) return;
  mbedtls_x509_crt crt;
  unsigned char fp[32];
  // The digest covers the DER bytes (raw), not the PEM text, so line breaks in the record do not
  // change it.
  bool ok = ParseCert(root.child("Cert").text().get(), crt) &&
            mv_mbedtls_sha256(crt.raw.p, crt.raw.len, fp) == 0;
  mbedtls_x509_crt_free(&crt);
  if (!ok) return;
  root.append_child("Fingerprint").text().set(mvselfsigned_bytes_to_hex_upper(fp).c_str());
  SaveRecord(doc, path);
}

// Creates one level only, so the archive folder has to be made before the folder inside it.
bool MakeDir(const std::string& path) { return OsSys::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

// Generates key and certificate into the document's Key and Cert; 0 or the mbedTLS error.
int Generate(const std::string& host, bool san, pugi::xml_node root) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  std::vector<unsigned char> buf(kPemBuffer);
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy,
                                 reinterpret_cast<const unsigned char*>(kPersonalisation),
                                 sizeof(kPersonalisation) - 1);
  if (rc == 0) rc = mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
  if (rc == 0)
    rc = mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, 2048, 65537);
  if (rc == 0) rc = mbedtls_pk_write_key_pem(&key, buf.data(), buf.size());
  if (rc == 0) root.child("Key").text().set(reinterpret_cast<const char*>(buf.data()));
  // Wiped on success and on failure, because the buffer held the private key and is used again for
  // the certificate.
  mbedtls_platform_zeroize(buf.data(), buf.size());

  unsigned char random[16];
  if (rc == 0) rc = mbedtls_ctr_drbg_random(&drbg, random, sizeof(random));
  if (rc == 0) {
    // The leading "1" makes the serial number non-zero and fixes its length: 33 hex digits, thus
    // 17 bytes beginning with 01, whatever the random bytes are. The value therefore also stays
    // positive in DER.
    std::string hex = "1" + Bytes2HexString(random, sizeof(random), false);
    rc = mbedtls_mpi_read_string(&serial, 16, hex.c_str());
  }
  char name[512];
  snprintf(name, sizeof(name), "CN=%s,O=Dranholm Morvane,C=DE", host.c_str());
  if (rc == 0) {
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &key);
    // Subject and issuer get the same key and the same name, which makes the certificate
    // self-signed. The two key identifiers further down are computed from these keys, so the keys
    // have to be set first.
    mbedtls_x509write_crt_set_issuer_key(&crt, &key);
    rc = mbedtls_x509write_crt_set_subject_name(&crt, name);
  }
  if (rc == 0) rc = mbedtls_x509write_crt_set_issuer_name(&crt, name);
  if (rc == 0) rc = mbedtls_x509write_crt_set_serial(&crt, &serial);
  // The period is fixed and does not depend on the device's clock.
  if (rc == 0) rc = mbedtls_x509write_crt_set_validity(&crt, "20000101000000", "20601231235959");
  if (rc == 0 && san) {
    std::vector<uint8_t> value = mvselfsigned_create_dns_san(host);
    rc = mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_SUBJECT_ALT_NAME,
                                             MBEDTLS_OID_SIZE(MBEDTLS_OID_SUBJECT_ALT_NAME), 0,
                                             value.data(), value.size());
  }
  // Marks the certificate as a CA; -1 means no limit on the path length.
  if (rc == 0) rc = mbedtls_x509write_crt_set_basic_constraints(&crt, 1, -1);
  if (rc == 0) rc = mbedtls_x509write_crt_set_subject_key_identifier(&crt);
  if (rc == 0) rc = mbedtls_x509write_crt_set_authority_key_identifier(&crt);
  if (rc == 0)
    rc = mbedtls_x509write_crt_pem(&crt, buf.data(), buf.size(), mbedtls_ctr_drbg_random, &drbg);
  if (rc == 0) root.child("Cert").text().set(reinterpret_cast<const char*>(buf.data()));

  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return rc;
}
}  // namespace

// Below 128 the length is a single byte; above, a byte 0x80 + count is followed by the length
// bytes, highest first. 127 gives 7F, 200 gives 81 C8, 300 gives 82 01 2C. tmp collects the bytes
// lowest first, hence the backward loop.
void mvselfsigned_encode_asn_length(size_t n, std::vector<uint8_t>& bytes) {
  if (n < 128) {
    bytes.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[sizeof(size_t)];
  int k = 0;
  for (size_t v = n; v; v >>= 8) tmp[k++] = static_cast<uint8_t>(v & 0xFF);
  bytes.push_back(static_cast<uint8_t>(0x80 + k));
  while (k) bytes.push_back(tmp[--k]);
}

// The inner element is built first because the outer length depends on its encoded size: "abc"
// gives 82 03 61 62 63, and wrapped in the sequence 30 05 82 03 61 62 63.
std::vector<uint8_t> mvselfsigned_create_dns_san(const std::string& name) {
  std::vector<uint8_t> inner;
  inner.push_back(0x82);
  mvselfsigned_encode_asn_length(name.size(), inner);
  inner.insert(inner.end(), name.begin(), name.end());
  std::vector<uint8_t> out;
  out.push_back(0x30);
  mvselfsigned_encode_asn_length(inner.size(), out);
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

// Tries three sources in turn: the current record, the archived record of this host, a new
// certificate. Whichever succeeds ends up as the current file, which is then read back into cert.
int VerifySelfSignedCertForHost(const std::string& host, const char* dirText, TlsOwnCert& cert,
                                bool addSubjectAltName) {
  std::string dir = dirText ? dirText : "";
  std::string current = dir + MV_SELFSIGNED_FILE;
  std::string archive = dir + MV_SELFSIGNED_ARCHIVE;
  int result = 0;
  bool done = false;

  std::string cn = mvselfsigned_cn_from_xml(current);
  if (!cn.empty() && cn == host) {
    mvselfsigned_ensure_fingerprint(current);
    done = true;
  } else if (!cn.empty()) {
    // Filed under the old certificate's name, not under the new host's, so that it is found again
    // when that name returns.
    std::string folder = mvselfsigned_join(archive, SafeName(cn));
    // A record that cannot be archived is replaced all the same: the host needs its own
    // certificate, and the other host's comes back by generation when it is that host again.
    if (MakeDir(archive) && MakeDir(folder))
      (void)OsSys::rename(current.c_str(), mvselfsigned_join(folder, MV_SELFSIGNED_FILE).c_str());
  }
  if (!done) {
    std::string folder = mvselfsigned_join(archive, SafeName(host));
    std::string old = mvselfsigned_join(folder, MV_SELFSIGNED_FILE);
    // A missing archive record yields an empty name, which would equal an empty host; the extra
    // test keeps that from counting as a match.
    if (mvselfsigned_cn_from_xml(old) == host && !host.empty() &&
        OsSys::rename(old.c_str(), current.c_str()) == 0) {
      // Removes the folder only if nothing else is left in it; the result does not matter.
      OsSys::rmdir(folder.c_str());
      mvselfsigned_ensure_fingerprint(current);
      done = true;
    }
  }
  if (!done) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("MvCertificate");
    root.append_child("Cn").text().set(host.c_str());
    root.append_child("Cert");
    root.append_child("Key");
    result = Generate(host, addSubjectAltName, root);
    if (result == 0) {
      if (SaveRecord(doc, current))
        mvselfsigned_ensure_fingerprint(current);
      else
        result = MBEDTLS_ERR_X509_FILE_IO_ERROR;
    }
  }
  if (result != 0) return result;
  // With a null directory the record is still checked or created, relative to the working
  // directory, but cert is not filled.
  if (!dirText) return 0;

  pugi::xml_document doc;
  if (!LoadRecord(doc, current)) return 0;
  pugi::xml_node root = doc.child("MvCertificate");
  pugi::xml_node certNode = root.child("Cert");
  pugi::xml_node keyNode = root.child("Key");
  if (!certNode || !keyNode) return 0;
  // Filled separately and assigned at the end, so cert is never left half changed. The returns of
  // 0 before that leave it as it was: 0 alone does not tell that a certificate was loaded.
  TlsOwnCert loaded;
  if (!TlsGetEncodedData(certNode.text().get(), loaded.cert, PEM_CERTIFICATE, nullptr) ||
      !TlsGetEncodedData(keyNode.text().get(), loaded.key, PEM_PRIVATE_KEY, nullptr))
    return 0;
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  unsigned char fp[32];
  // The size already counts the terminating 0 that TlsGetEncodedData appended, so no + 1 here,
  // unlike in ParseCert. The fingerprint is computed afresh and not read from the record.
  if (mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(loaded.cert.data()),
                             loaded.cert.size()) == 0 &&
      mv_mbedtls_sha256(crt.raw.p, crt.raw.len, fp) == 0)
    loaded.fingerprint.assign(fp, fp + 32);
  mbedtls_x509_crt_free(&crt);
  cert = loaded;
  return 0;
}

int VerifySelfSignedCert(const char* dir, const char*, TlsOwnCert& cert, bool addSubjectAltName) {
  char host[256] = {};
  // The last byte stays 0 because a truncated name need not be terminated. On failure the host
  // name is empty and the work goes on with that.
  if (gethostname(host, sizeof(host) - 1) != 0) host[0] = 0;
  return VerifySelfSignedCertForHost(host, dir, cert, addSubjectAltName);
}
