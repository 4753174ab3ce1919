// GUID text parser: any text either fails and leaves the GUID alone, or parses to a GUID whose
// formatted text parses back to the same bytes.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/OsUserGuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  _GUID g;
  memset(&g, 0x5A, sizeof(g));
  if (OsCLSIDFromStringA(text.c_str(), &g) != 0) {
    for (size_t i = 0; i < sizeof(g); ++i)
      if (reinterpret_cast<const uint8_t*>(&g)[i] != 0x5A) abort();
    return 0;
  }
  char* out = nullptr;
  if (OsStringFromCLSIDA(g, &out) != 0 || strlen(out) != 38) abort();
  _GUID back;
  if (OsCLSIDFromStringA(out, &back) != 0 || memcmp(&g, &back, sizeof(g)) != 0) abort();
  free(out);
  return 0;
}
