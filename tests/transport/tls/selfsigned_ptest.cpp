// The self-signed device certificate: creation into "MvSelfSigned.xml" with mode 0600, checked
// with openssl x509; the fingerprint restored; the archive when the host name changes and back;
// the subjectAltName option and its DER lengths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <pugixml.hpp>

#include "tests/transport/TlsTestPeer.h"
#include "transport/tls/SelfSignedCert.h"

namespace {

std::string Child(const std::string& path, const char* name) {
  pugi::xml_document doc;
  if (!doc.load_file(path.c_str())) return "<none>";
  pugi::xml_node n = doc.child("MvCertificate").child(name);
  return n ? n.text().get() : "<none>";
}

std::string OpensslText(TlsTempDir& dir, const std::string& pem, const char* what) {
  std::ofstream(dir / "x.pem") << pem;
  std::string out;
  RunProgram({"openssl", "x509", "-noout", what, "-in", dir / "x.pem"}, &out, dir.path());
  return out;
}

TEST(SelfSignedCert, CreatedStoredAndCheckedByOpenssl) {
  TlsTempDir dir;
  std::string d = dir.path() + "/";
  TlsOwnCert cert;
  ASSERT_EQ(0, VerifySelfSignedCertForHost("devhost", d.c_str(), cert, true));
  std::string rec = d + "MvSelfSigned.xml";
  struct stat st;
  ASSERT_EQ(0, stat(rec.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("devhost", Child(rec, "Cn"));
  std::string pem = Child(rec, "Cert");
  EXPECT_NE(Child(rec, "Key").find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);

  std::string text = OpensslText(dir, pem, "-text");
  EXPECT_NE(text.find("Subject: CN = devhost, O = Dranholm Morvane, C = DE"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Issuer: CN = devhost, O = Dranholm Morvane, C = DE"), std::string::npos);
  EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 2000 GMT"), std::string::npos);
  EXPECT_NE(text.find("Not After : Dec 31 23:59:59 2060 GMT"), std::string::npos);
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text.find("Exponent: 65537"), std::string::npos);
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(text.find("sha256WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos);
  EXPECT_NE(text.find("Authority Key Identifier"), std::string::npos);
  EXPECT_NE(text.find("DNS:devhost"), std::string::npos);
  std::string serial = OpensslText(dir, pem, "-serial");
  // "1" and 32 hex digits, which openssl pads to an even count.
  EXPECT_EQ(0u, serial.find("serial=01"));
  EXPECT_EQ(strlen("serial=") + 34, serial.find_first_of("\n"));

  // Fingerprint: the record's (upper case), the loaded one and openssl's agree.
  std::string fp = Child(rec, "Fingerprint");
  ASSERT_EQ(64u, fp.size());
  std::string want;
  {
    std::string out;
    std::ofstream(dir / "y.pem") << pem;
    RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", dir / "y.pem"}, &out,
               dir.path());
    for (size_t i = out.find('=') + 1; i < out.size(); ++i)
      if (isxdigit(static_cast<unsigned char>(out[i]))) want.push_back(out[i]);
  }
  EXPECT_EQ(want, fp);
  EXPECT_EQ(want, Bytes2HexString(cert.fingerprint, true));
  EXPECT_TRUE(IsPemFile(cert.cert, PEM_CERTIFICATE));
  EXPECT_EQ('\0', cert.cert.back());
  EXPECT_TRUE(IsPemFile(cert.key, PEM_PRIVATE_KEY));
  EXPECT_TRUE(cert.keyPassword.empty());

  // Deleted fingerprint comes back with the same certificate; a widened mode is restricted.
  {
    pugi::xml_document doc;
    doc.load_file(rec.c_str());
    doc.child("MvCertificate").remove_child("Fingerprint");
    doc.save_file(rec.c_str(), "\t");
    chmod(rec.c_str(), 0644);
  }
  TlsOwnCert again;
  ASSERT_EQ(0, VerifySelfSignedCertForHost("devhost", d.c_str(), again, true));
  EXPECT_EQ(fp, Child(rec, "Fingerprint"));
  EXPECT_EQ(pem, Child(rec, "Cert"));
  ASSERT_EQ(0, stat(rec.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST(SelfSignedCert, HostRenameArchivesAndRestores) {
  TlsTempDir dir;
  std::string d = dir.path() + "/";
  std::string rec = d + "MvSelfSigned.xml";
  TlsOwnCert a1, b1, a2;
  ASSERT_EQ(0, VerifySelfSignedCertForHost("hosta", d.c_str(), a1, false));
  std::string certA = Child(rec, "Cert");
  EXPECT_EQ(std::string::npos, OpensslText(dir, certA, "-text").find("Subject Alternative Name"));

  ASSERT_EQ(0, VerifySelfSignedCertForHost("hostb", d.c_str(), b1, false));
  EXPECT_EQ(certA, Child(d + "SelfSigned/hosta/MvSelfSigned.xml", "Cert"));
  EXPECT_NE(certA, Child(rec, "Cert"));
  EXPECT_NE(OpensslText(dir, Child(rec, "Cert"), "-subject").find("CN = hostb"), std::string::npos);
  EXPECT_NE(a1.fingerprint, b1.fingerprint);

  ASSERT_EQ(0, VerifySelfSignedCertForHost("hosta", d.c_str(), a2, false));
  EXPECT_EQ(certA, Child(rec, "Cert"));
  EXPECT_FALSE(std::filesystem::exists(d + "SelfSigned/hosta"));
  EXPECT_TRUE(std::filesystem::exists(d + "SelfSigned/hostb/MvSelfSigned.xml"));
  EXPECT_EQ(a1.fingerprint, a2.fingerprint);
  EXPECT_EQ(a1.cert, a2.cert);
}

TEST(SelfSignedCert, SubjectAltNameLengths) {
  std::vector<uint8_t> v = mvselfsigned_create_dns_san("ab");
  EXPECT_EQ((std::vector<uint8_t>{0x30, 0x04, 0x82, 0x02, 'a', 'b'}), v);
  std::string longName(200, 'h');
  v = mvselfsigned_create_dns_san(longName);
  ASSERT_GE(v.size(), 6u);
  EXPECT_EQ((std::vector<uint8_t>{0x30, 0x81, 0xCB, 0x82, 0x81, 0xC8}),
            std::vector<uint8_t>(v.begin(), v.begin() + 6));
  EXPECT_EQ(206u, v.size());
  std::vector<uint8_t> len;
  mvselfsigned_encode_asn_length(0x1234, len);
  EXPECT_EQ((std::vector<uint8_t>{0x82, 0x12, 0x34}), len);
}

}  // namespace
