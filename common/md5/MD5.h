// MD5 message digest (RFC 1321) with a class interface and a procedural one. Used for ids (the
// local machine id, file services), not for security.
#pragma once

#include <cstdint>

class MD5 {
 public:
  MD5();
  void Init();
  void Update(const unsigned char* input, uint32_t length);
  // Pads, stores the digest and its text, then clears state, count and buffer.
  void Final();
  void writeToString();
  static void MD5Transform(uint32_t state[4], const unsigned char block[64]);

  const unsigned char* digest() const { return digestRaw; }
  const char* digestText() const { return digestChars; }

  unsigned char digestRaw[16];
  char digestChars[33];
  uint32_t state[4];
  uint32_t count[2];
  unsigned char buffer[64];
};

// Procedural interface: 0 on success, 1 when the object argument is null.
int md5_create(MD5** object);
int md5_init(MD5* object);
int md5_update(MD5* object, const unsigned char* input, uint32_t length);
int md5_final(unsigned char digest[16], MD5* object);
int md5_delete(MD5* object);
