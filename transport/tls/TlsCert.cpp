// Certificate, key and CRL loading and the hexadecimal helpers.
#include "transport/tls/TlsCert.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

#include "platform/OsUserSysCall.h"

namespace {
// Upper bound of a single fread: a file of 3000 bytes is read as 1411, 1411 and 178.
constexpr size_t kReadPiece = 1411;

const char* const kCertLabels[] = {"CERTIFICATE", nullptr};
const char* const kKeyLabels[] = {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY",
                                  "ENCRYPTED PRIVATE KEY", nullptr};
const char* const kCrlLabels[] = {"X509 CRL", nullptr};

// Gives a list ended by nullptr, or nullptr for an unknown type, which IsPemFile answers with
// false.
const char* const* LabelsOf(uint32_t type) {
  switch (type) {
    case PEM_CERTIFICATE: return kCertLabels;
    case PEM_PRIVATE_KEY: return kKeyLabels;
    case PEM_CRL: return kCrlLabels;
    default: return nullptr;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Uses the mbedTLS function because a plain memset before destruction may be optimised away. The
// length stays the same.
void Wipe(std::string& s) {
  if (!s.empty()) mbedtls_platform_zeroize(s.data(), s.size());
}
}  // namespace

// Each copy of the record wipes its own strings, so a temporary copy leaves no key behind when it
// goes out of scope.
TlsOwnCert::~TlsOwnCert() {
  Wipe(key);
  Wipe(keyPassword);
}

bool IsPemFile(const std::string& text, uint32_t type) {
  const char* const* labels = LabelsOf(type);
  if (!labels) return false;
  for (; *labels; ++labels) {
    // The complete begin line: "-----BEGIN " label "-----".
    std::string line = std::string("-----BEGIN ") + *labels + "-----";
    // The line may stand anywhere, so text in front of the PEM block does no harm.
    if (text.find(line) != std::string::npos) return true;
  }
  return false;
}

int TlsLoadFile(const std::string& path, std::string& text, uint32_t type) {
  FILE* f = OsSys::fopen(path.c_str(), "rb");
  if (!f) return -2;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return -1;
  }
  text.assign(static_cast<size_t>(size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    size_t want = text.size() - done < kReadPiece ? text.size() - done : kReadPiece;
    size_t got = OsSys::fread(&text[done], 1, want, f);
    // A file that shrank after its size was taken counts as a read error, and the part already
    // read is dropped. An empty file never enters the loop and loads as empty text.
    if (got != want) {
      fclose(f);
      text.clear();
      return -1;
    }
    done += got;
  }
  fclose(f);
  // mbedTLS takes a buffer for PEM only if its counted length includes the 0; DER must stay
  // without it. The order of the comparison skips the search for types beyond PEM_CRL.
  if (type <= PEM_CRL && IsPemFile(text, type)) text.push_back('\0');
  return 0;
}

bool TlsGetEncodedData(const char* source, std::string& text, uint32_t type,
                       const char* directory) {
  if (!source || !*source) return false;
  // The output is cleared before source is copied, so source must not point into text.
  text.clear();
  std::string src(source);
  bool hex = true;
  // Hexadecimal is tested first: "cafe" is taken as the bytes CA FE even if a file has that name,
  // while "./cafe" reaches the file branch.
  for (char c : src)
    if (HexValue(c) < 0) {
      hex = false;
      break;
    }
  if (hex) {
    for (size_t i = 0; i + 1 < src.size(); i += 2)
      text.push_back(static_cast<char>(HexValue(src[i]) * 16 + HexValue(src[i + 1])));
    return true;
  }
  if (src.compare(0, 11, "-----BEGIN ") == 0) {
    text = src;
    if (IsPemFile(text, type)) text.push_back('\0');
    return true;
  }
  // A relative name is looked up in the directory first and then as given; an absolute one skips
  // the directory.
  if (directory && *directory && src[0] != '/') {
    std::string path(directory);
    if (path.back() != '/') path.push_back('/');
    path += src;
    if (TlsLoadFile(path, text, type) == 0) return true;
  }
  if (TlsLoadFile(src, text, type) == 0) return true;
  text.clear();
  return false;
}

std::string Bytes2HexString(const uint8_t* data, size_t length, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::string Bytes2HexString(const std::vector<uint8_t>& bytes, bool upper) {
  return Bytes2HexString(bytes.data(), bytes.size(), upper);
}

// Appends to what bytes already holds and does not clear it first. Each even position starts a
// byte with the high half and the next digit adds the low half: "4f" gives 40, then 4F.
bool HexString2ByteVector(const std::string& text, std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < text.size(); ++i) {
    int v = HexValue(text[i]);
    if (v < 0) {
      bytes.clear();
      return false;
    }
    if (i % 2 == 0)
      bytes.push_back(static_cast<uint8_t>(v * 16));
    else
      bytes.back() = static_cast<uint8_t>(bytes.back() + v);
  }
  return true;
}
