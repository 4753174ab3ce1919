// Length-prefixed strings that cross a COM-like interface (see MvComBase.h).
#include <cstdlib>
#include <cstring>

#include "adsapi/MvComBase.h"

// The 5 extra bytes are the 4-byte length and the NUL, so "abc" takes 8 bytes with a stored length
// of 3. The length excludes the NUL.
char* MvAllocLengthPrefixedString(const char* text, uint32_t length) {
  if (text == nullptr || length > 0x7FFFFFF0u) return nullptr;
  auto* block = static_cast<char*>(malloc(static_cast<size_t>(length) + 5));
  if (block == nullptr) return nullptr;
  memcpy(block, &length, 4);
  memcpy(block + 4, text, length);
  block[4 + length] = 0;
  return block + 4;
}

char* MvAllocLengthPrefixedString(const char* text) {
  if (text == nullptr) return nullptr;
  return MvAllocLengthPrefixedString(text, static_cast<uint32_t>(strlen(text)));
}

// Takes only pointers from the allocators above, since it steps back 4 bytes to the block's start;
// null is ignored.
void MvFreeLengthPrefixedString(char* text) {
  if (text != nullptr) free(text - 4);
}
