// Text form and parser of CAmsNetId.
#include "transport/connection/AmsNetIdText.h"

#include <cstdio>

// Converts NetIds between six bytes and dotted text; Convert tries the absolute form first, then
// the bracketed one.
std::string AmsNetIdToString(const AmsNetId_& id) {
  char text[32];
  snprintf(text, sizeof(text), "%d.%d.%d.%d.%d.%d", id.b[0], id.b[1], id.b[2], id.b[3], id.b[4],
           id.b[5]);
  return text;
}

std::string CAmsNetId::ToString() const { return AmsNetIdToString(*this); }

bool CAmsNetId::Convert(const char* text, AmsNetId_& out) {
  if (!text) return false;
  int v[6];
  char tail;
  // The extra %c detects trailing text: "1.2.3.4.5.6" converts 6 items, "1.2.3.4.5.6x" converts 7
  // and is refused.
  if (sscanf(text, "%d.%d.%d.%d.%d.%d%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6) {
    for (int i = 0; i < 6; ++i) out.b[i] = static_cast<uint8_t>(v[i] & 0xFF);
    return true;
  }
  if (sscanf(text, "[%d.%d.%d.%d].%d.%d%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) == 6) {
    out.b[0] = out.b[1] = out.b[2] = out.b[3] = 0;
    out.b[4] = static_cast<uint8_t>(v[4] & 0xFF);
    out.b[5] = static_cast<uint8_t>(v[5] & 0xFF);
    return true;
  }
  return false;
}
