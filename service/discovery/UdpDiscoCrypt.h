// Masking of the credentials that discovery peers send in tags 14 and 15. The AES-128 key is the
// MD5 digest of a 16-byte value both peers share; whole 16-byte blocks are decrypted each on its
// own (no chaining) and the remaining bytes are XORed with a one-byte constant. This hides the
// text from a casual look at the traffic and nothing more: anyone who knows the shared value
// reads the credentials. The value and the constant are settings (System-key values
// "DiscoveryCredentialKey" and "DiscoveryCredentialTail") whose defaults are below.
#pragma once

#include <cstddef>
#include <cstdint>

struct UdpDiscoCredentialMask {
  uint8_t key[16];  // the shared value; the AES key is its MD5 digest
  uint8_t tail;     // XORed into the length mod 16 bytes at the end
};

UdpDiscoCredentialMask UdpDiscoDefaultCredentialMask();

// Decrypts in place; false when the cipher cannot be set up (the data is then unchanged).
bool UdpDiscoDecrypt(const UdpDiscoCredentialMask& mask, uint8_t* data, size_t length);
// The peer's direction of the same masking.
bool UdpDiscoEncrypt(const UdpDiscoCredentialMask& mask, uint8_t* data, size_t length);
