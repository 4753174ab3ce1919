// Certificate and key loading, the PEM type check, the hexadecimal helpers and the glue's
// accessors and PSA reference count.
#include "transport/tls/TlsCert.h"

#include <gtest/gtest.h>
#include <mbedtls/x509_crt.h>

#include <fstream>

#include "tests/transport/TlsTestPeer.h"
#include "transport/tls/MvSslExt.h"

namespace {

const char kPem[] = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

TEST(TlsHex, ConversionsBothWays) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(HexString2ByteVector("00FF10", b));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0xFF, 0x10}), b);
  b.clear();
  EXPECT_TRUE(HexString2ByteVector("aBc", b));  // odd length: the last byte keeps its high digit
  EXPECT_EQ((std::vector<uint8_t>{0xAB, 0xC0}), b);
  b.clear();
  EXPECT_FALSE(HexString2ByteVector("0G", b));
  EXPECT_TRUE(b.empty());
  EXPECT_TRUE(HexString2ByteVector("", b));
  EXPECT_TRUE(b.empty());
  EXPECT_EQ("0AFF", Bytes2HexString(std::vector<uint8_t>{0x0A, 0xFF}, true));
  EXPECT_EQ("0aff", Bytes2HexString(std::vector<uint8_t>{0x0A, 0xFF}, false));
}

TEST(TlsPem, TypesAndBeginLines) {
  EXPECT_TRUE(IsPemFile(kPem, PEM_CERTIFICATE));
  EXPECT_FALSE(IsPemFile(kPem, PEM_PRIVATE_KEY));
  EXPECT_TRUE(IsPemFile("x-----BEGIN EC PRIVATE KEY-----", PEM_PRIVATE_KEY));
  EXPECT_TRUE(IsPemFile("-----BEGIN ENCRYPTED PRIVATE KEY-----", PEM_PRIVATE_KEY));
  EXPECT_TRUE(IsPemFile("-----BEGIN X509 CRL-----", PEM_CRL));
  EXPECT_FALSE(IsPemFile("-----BEGIN CERTIFICATE", PEM_CERTIFICATE));  // incomplete line
  EXPECT_FALSE(IsPemFile(kPem, 3));
}

TEST(TlsEncodedData, HexPemAndFiles) {
  TlsTempDir dir;
  std::string t;
  EXPECT_FALSE(TlsGetEncodedData(nullptr, t, PEM_CERTIFICATE, nullptr));
  EXPECT_FALSE(TlsGetEncodedData("", t, PEM_CERTIFICATE, nullptr));
  ASSERT_TRUE(TlsGetEncodedData("3082a", t, PEM_CERTIFICATE, nullptr));
  EXPECT_EQ(std::string("\x30\x82", 2), t);  // trailing single digit ignored
  ASSERT_TRUE(TlsGetEncodedData(kPem, t, PEM_CERTIFICATE, nullptr));
  EXPECT_EQ(sizeof(kPem), t.size());  // the 0 is counted
  ASSERT_TRUE(TlsGetEncodedData(kPem, t, PEM_PRIVATE_KEY, nullptr));
  EXPECT_EQ(sizeof(kPem) - 1, t.size());  // PEM of another type: no 0

  std::ofstream(dir / "c.pem") << kPem;
  std::ofstream(dir / "c.der", std::ios::binary) << std::string("\x30\x03\x02\x01\x00", 5);
  std::string d = dir.path() + "/";
  ASSERT_TRUE(TlsGetEncodedData("c.pem", t, PEM_CERTIFICATE, d.c_str()));
  EXPECT_EQ(sizeof(kPem), t.size());
  ASSERT_TRUE(TlsGetEncodedData("c.der", t, PEM_CERTIFICATE, dir.path().c_str()));
  EXPECT_EQ(std::string("\x30\x03\x02\x01\x00", 5), t);
  // An absolute name is used as given; a relative one falls back to the name itself.
  ASSERT_TRUE(TlsGetEncodedData((dir / "c.der").c_str(), t, PEM_CERTIFICATE, "/nonexistent"));
  EXPECT_FALSE(TlsGetEncodedData("missing.pem", t, PEM_CERTIFICATE, d.c_str()));
  EXPECT_TRUE(t.empty());

  EXPECT_EQ(-2, TlsLoadFile(dir / "none", t, PEM_CERTIFICATE));
  EXPECT_EQ(0, TlsLoadFile(dir / "c.der", t, PEM_CRL));
  EXPECT_EQ(5u, t.size());
}

TEST(TlsGlue, CommonNamePsaCountAndFingerprint) {
  TlsTestCerts certs;
  ASSERT_TRUE(certs.ok);
  std::string pem = certs.Load("leaf.pem");
  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(0, mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(pem.data()),
                                      pem.size()));
  EXPECT_EQ("localhost", mv_mbedtls_get_cn(&crt));
  mv_mbedtls_x509_crt view(&crt);
  unsigned char fp[32];
  ASSERT_EQ(0, mv_mbedtls_sha256(view.GetData(), view.GetLength(), fp));
  EXPECT_EQ(certs.OpensslFingerprint("leaf.pem"), Bytes2HexString(fp, 32, false));
  mbedtls_x509_crt_free(&crt);

  // A certificate without a common name.
  ASSERT_EQ(0, RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                           certs.Path("o.key"), "-out", certs.Path("o.pem"), "-subj", "/O=NoCn"},
                          nullptr, certs.dir.path()));
  std::string o = certs.Load("o.pem");
  mbedtls_x509_crt_init(&crt);
  ASSERT_EQ(
      0, mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char*>(o.data()), o.size()));
  EXPECT_EQ("", mv_mbedtls_get_cn(&crt));
  mbedtls_x509_crt_free(&crt);
  EXPECT_EQ("", mv_mbedtls_get_cn(nullptr));
  EXPECT_EQ(nullptr, mv_mbedtls_x509_crt().GetData());

  uint32_t before = CTlsInit::Instance().GetPsaUsers();
  EXPECT_EQ(0, mv_mbedtls_psa_init());
  EXPECT_EQ(0, mv_mbedtls_psa_init());
  EXPECT_EQ(before + 2, CTlsInit::Instance().GetPsaUsers());
  mv_mbedtls_psa_free();
  EXPECT_EQ(before + 1, CTlsInit::Instance().GetPsaUsers());
  mv_mbedtls_psa_free();
  EXPECT_EQ(before, CTlsInit::Instance().GetPsaUsers());
}

TEST(TlsGlue, VersionRangesClampToTls12) {
  mbedtls_ssl_config conf;
  mbedtls_ssl_config_init(&conf);
  ASSERT_EQ(0,
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT));
  EXPECT_TRUE(mv_mbedtls_conf_versions(&conf, MV_TLS_MINOR_1_2, MV_TLS_MINOR_1_3));
  EXPECT_EQ(MV_TLS_MINOR_1_2, conf.max_minor_ver);
  EXPECT_FALSE(mv_mbedtls_conf_versions(&conf, MV_TLS_MINOR_1_3, MV_TLS_MINOR_1_3));
  mbedtls_ssl_config_free(&conf);
}

}  // namespace
