// Credential masking of discovery requests with mbedTLS AES-128 (single blocks) and MD5.
#include "service/discovery/UdpDiscoCrypt.h"

#include <mbedtls/aes.h>
#include <mbedtls/md5.h>

#include <cstring>

namespace {
// Both directions share Apply, which works in place on the caller's buffer; the two public
// functions only choose between the AES encrypt and decrypt key schedules. The XOR at the end is
// its own inverse, so the tail step is the same either way.
constexpr uint8_t kDefaultKey[16] = {'M', 'o', 'r', 'v', 'a', 'n', 'e', '3',
                                     'D', 'i', 's', 'c', 'o', 'v', 'e', 'r'};
constexpr uint8_t kDefaultTail = 0x5A;

bool Apply(const UdpDiscoCredentialMask& mask, uint8_t* data, size_t length, bool decrypt) {
  // A null buffer counts as success only when there is nothing to process.
  if (!data) return length == 0;
  unsigned char digest[16];
  if (mbedtls_md5_ret(mask.key, sizeof(mask.key), digest) != 0) return false;
  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int rc = decrypt ? mbedtls_aes_setkey_dec(&aes, digest, 128)
                   : mbedtls_aes_setkey_enc(&aes, digest, 128);
  bool ok = rc == 0;
  // For 37 bytes whole is 32: two blocks go through AES and the last 5 bytes are XORed.
  size_t whole = length - length % 16;
  for (size_t pos = 0; ok && pos < whole; pos += 16) {
    // The result goes to a separate block first, so a failing cipher call leaves these 16 bytes as
    // they were.
    uint8_t block[16];
    ok = mbedtls_aes_crypt_ecb(&aes, decrypt ? MBEDTLS_AES_DECRYPT : MBEDTLS_AES_ENCRYPT,
                               data + pos, block) == 0;
    if (ok) std::memcpy(data + pos, block, 16);
  }
  mbedtls_aes_free(&aes);
  if (!ok) return false;
  for (size_t pos = whole; pos < length; ++pos) data[pos] ^= mask.tail;
  return true;
}
}  // namespace

UdpDiscoCredentialMask UdpDiscoDefaultCredentialMask() {
  UdpDiscoCredentialMask mask;
  std::memcpy(mask.key, kDefaultKey, sizeof(mask.key));
  mask.tail = kDefaultTail;
  return mask;
}

bool UdpDiscoDecrypt(const UdpDiscoCredentialMask& mask, uint8_t* data, size_t length) {
  return Apply(mask, data, length, true);
}

bool UdpDiscoEncrypt(const UdpDiscoCredentialMask& mask, uint8_t* data, size_t length) {
  return Apply(mask, data, length, false);
}
