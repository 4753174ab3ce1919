// The printf engine of the ADS log text formatter. It formats a format text with arguments taken
// from the packed argument bytes of an ADS log message (ints 4 bytes, 64-bit values and doubles
// 8 bytes, texts with their NUL, %q values behind a size byte; all little endian, unaligned)
// instead of a variable argument list. It never reads outside the argument bytes: a missing
// argument reads as 0 or as an empty text. Widths and precisions above kMaxFieldWidth are cut to
// it, since the format and its arguments come from any AMS sender.
#pragma once

#include <cstddef>
#include <cstdint>

// The argument source: packed bytes and a read position.
struct AdsLogMessageBuffer {
  const uint8_t* base;
  uint32_t length;
  uint32_t position;

  AdsLogMessageBuffer(const void* data, uint32_t n)
      : base(static_cast<const uint8_t*>(data)), length(data ? n : 0), position(0) {}
  uint32_t Remaining() const { return length - position; }
  // Reads an n-byte little-endian value; with fewer bytes left it gives 0 and moves to the end.
  uint64_t ReadUnsigned(uint32_t n);
  // Copies n bytes; with fewer bytes left it gives false (zeros) and moves to the end.
  bool ReadBytes(void* out, uint32_t n);
};

template <typename Args, typename T>
struct generic_va_arg;

template <>
struct generic_va_arg<AdsLogMessageBuffer, const char*> {
  // The next NUL-terminated text of the buffer; "" (and no advance) when no NUL follows within
  // the remaining bytes.
  static const char* next_arg(AdsLogMessageBuffer& args);
};

constexpr int kMaxFieldWidth = 1024;

// Formats into output (at most size characters, NUL included when room is left); the result is
// the number of characters the complete text needs. windowsLongs: "l" is 32-bit, and %a, %q, %Q
// are known.
int _generic_vsnprintfR0(char* output, size_t size, const char* format, AdsLogMessageBuffer& args,
                         bool windowsLongs);
size_t _generic_strlen(const char* text);
