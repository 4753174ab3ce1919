// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) for blobs in the JSON stream.
// The flag selects a mode the system does not support; every caller passes false.
#pragma once

#include <cstddef>
#include <string>

namespace MvEventLoggerCommon {

// Writes the (n + 2) / 3 * 4 characters of the text (no 0 byte) and returns their count; 0 when
// the flag is set, a pointer is null, n is 0 or the output is too small.
size_t Base64Encode(const void* data, size_t n, char* out, size_t outLength, bool flag);
// Decodes a text whose length is a multiple of 4 (at least 4), made of the alphabet with at most
// two "=" at its end; returns the byte count, or 0 on any failure or a too small output.
size_t Base64Decode(const char* text, size_t length, void* out, size_t outLength, bool flag);
// The decoded bytes, or an empty string when the text is not valid Base64 by the rules above.
std::string Base64Decode(const std::string& text, bool flag);

}  // namespace MvEventLoggerCommon
