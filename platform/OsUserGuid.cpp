// GUIDs over libuuid: libuuid generates, parses and prints the 16 bytes in text (big-endian)
// order; the first three fields are turned to host order for the _GUID layout and back.
#include "platform/OsUserGuid.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <cstring>

namespace {
// The bytes 00 11 22 33 give Data1 = 0x00112233. They are widened before the shift, as a first
// byte of 0x80 or more would overflow a signed int.
void FromUuid(const uuid_t u, _GUID& g) {
  g.Data1 = static_cast<uint32_t>(u[0]) << 24 | static_cast<uint32_t>(u[1]) << 16 |
            static_cast<uint32_t>(u[2]) << 8 | u[3];
  g.Data2 = static_cast<uint16_t>(u[4] << 8 | u[5]);
  g.Data3 = static_cast<uint16_t>(u[6] << 8 | u[7]);
  memcpy(g.Data4, u + 8, 8);
}

// The exact reverse of FromUuid; both must change together, or a GUID would not survive being
// printed and parsed.
void ToUuid(const _GUID& g, uuid_t u) {
  u[0] = static_cast<uint8_t>(g.Data1 >> 24);
  u[1] = static_cast<uint8_t>(g.Data1 >> 16);
  u[2] = static_cast<uint8_t>(g.Data1 >> 8);
  u[3] = static_cast<uint8_t>(g.Data1);
  u[4] = static_cast<uint8_t>(g.Data2 >> 8);
  u[5] = static_cast<uint8_t>(g.Data2);
  u[6] = static_cast<uint8_t>(g.Data3 >> 8);
  u[7] = static_cast<uint8_t>(g.Data3);
  memcpy(u + 8, g.Data4, 8);
}
}  // namespace

LONG OsUserCoCreateGuid(_GUID* guid) {
  if (guid == nullptr) return OS_E_FAIL;
  uuid_t u;
  uuid_generate_random(u);
  FromUuid(u, *guid);
  return OS_S_OK;
}

LONG OsCLSIDFromStringA(const char* text, _GUID* guid) {
  if (text == nullptr || guid == nullptr) return OS_E_FAIL;
  size_t len = strlen(text);
  // A braced text of 38 characters is cut to the 36 that the length test below requires.
  if (text[0] == '{' && len >= 3) {
    ++text;
    len -= 2;
  }
  constexpr size_t kTextLength = 36;  // 8-4-4-4-12
  if (len != kTextLength) return OS_E_FAIL;
  // uuid_parse needs a text that ends after the 36 characters, but a braced one still has its
  // closing character there, so a terminated copy is parsed.
  char inner[kTextLength + 1];
  memcpy(inner, text, kTextLength);
  inner[kTextLength] = '\0';
  uuid_t u;
  if (uuid_parse(inner, u) != 0) return OS_E_FAIL;
  FromUuid(u, *guid);
  return OS_S_OK;
}

LONG OsStringFromCLSIDA(const _GUID& guid, char** text) {
  if (text == nullptr) return OS_E_FAIL;
  uuid_t u;
  ToUuid(guid, u);
  char inner[37];
  uuid_unparse_lower(u, inner);
  // The 39 bytes hold two braces, 36 characters and the final zero, at indexes 0 to 38.
  auto* out = static_cast<char*>(malloc(sizeof(inner) + 2));
  if (out == nullptr) return OS_E_OUTOFMEMORY;
  out[0] = '{';
  memcpy(out + 1, inner, 36);
  out[37] = '}';
  out[38] = '\0';
  *text = out;
  return OS_S_OK;
}
