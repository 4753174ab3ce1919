// Fuzz target of the TLS setting texts: hexadecimal keys and fingerprints, and inline
// certificate, key and CRL settings (hexadecimal DER or PEM; file names are not opened here).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/tls/TlsCert.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t type = data[0] % 4;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<uint8_t> bytes;
  if (HexString2ByteVector(text, bytes)) {
    std::string back = Bytes2HexString(bytes, true);
    if (back.size() != bytes.size() * 2) __builtin_trap();
  }
  IsPemFile(text, type);
  bool hex = !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if ((hex || text.rfind("-----BEGIN ", 0) == 0) && text.find('\0') == std::string::npos) {
    std::string out;
    if (!TlsGetEncodedData(text.c_str(), out, type, nullptr)) __builtin_trap();
  }
  return 0;
}
