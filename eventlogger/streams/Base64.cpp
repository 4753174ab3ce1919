// Base64 of the JSON stream: the strict text rules of the stream checked here, the coding done
// by mbedTLS.
#include "eventlogger/streams/Base64.h"

#include <mbedtls/base64.h>

#include <vector>

namespace MvEventLoggerCommon {

namespace {

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Decoded length of a valid text, or 0 when the text breaks the rules.
size_t DecodedLength(const char* text, size_t length) {
  if (text == nullptr || length < 4 || length % 4 != 0) return 0;
  size_t pad = 0;
  if (text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < length - pad; ++i)
    if (!IsAlphabet(text[i])) return 0;
  return length / 4 * 3 - pad;
}

}  // namespace

size_t Base64Encode(const void* data, size_t n, char* out, size_t outLength, bool flag) {
  if (flag || data == nullptr || out == nullptr || n == 0) return 0;
  if (n > (SIZE_MAX / 4) * 3 - 2) return 0;
  size_t textLength = (n + 2) / 3 * 4;
  if (outLength < textLength) return 0;
  // mbedTLS also writes a 0 byte; give it room when the caller's output has none.
  std::vector<unsigned char> tmp;
  unsigned char* dst = reinterpret_cast<unsigned char*>(out);
  size_t dstLength = outLength;
  if (outLength == textLength) {
    tmp.resize(textLength + 1);
    dst = tmp.data();
    dstLength = tmp.size();
  }
  size_t written = 0;
  if (mbedtls_base64_encode(dst, dstLength, &written, static_cast<const unsigned char*>(data), n) !=
          0 ||
      written != textLength)
    return 0;
  if (dst != reinterpret_cast<unsigned char*>(out))
    std::copy(tmp.begin(), tmp.begin() + textLength, out);
  return textLength;
}

size_t Base64Decode(const char* text, size_t length, void* out, size_t outLength, bool flag) {
  if (flag || out == nullptr) return 0;
  size_t need = DecodedLength(text, length);
  if (need == 0 || outLength < need) return 0;
  size_t written = 0;
  if (mbedtls_base64_decode(static_cast<unsigned char*>(out), outLength, &written,
                            reinterpret_cast<const unsigned char*>(text), length) != 0 ||
      written != need)
    return 0;
  return written;
}

std::string Base64Decode(const std::string& text, bool flag) {
  size_t need = DecodedLength(text.data(), text.size());
  if (flag || need == 0) return std::string();
  std::string out(need, '\0');
  if (Base64Decode(text.data(), text.size(), out.data(), out.size(), false) != need)
    return std::string();
  return out;
}

}  // namespace MvEventLoggerCommon
