// GUIDs: creation, parsing and formatting of the 8-4-4-4-12 text form. A _GUID holds its first
// three fields in host byte order (Data1..Data3), then 8 bytes as written, so the text
// "00112233-4455-6677-8899-aabbccddeeff" is stored as 33 22 11 00 55 44 77 66 88 99 aa bb cc dd
// ee ff on this little-endian machine.
#pragma once

#include <cstdint>

#include "platform/OsTypes.h"

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;

static_assert(sizeof(_GUID) == 16, "_GUID is 16 bytes");

constexpr LONG OS_S_OK = 0;
constexpr LONG OS_E_FAIL = static_cast<LONG>(0x80004005u);
constexpr LONG OS_E_OUTOFMEMORY = static_cast<LONG>(0x8007000Eu);

// A new random GUID; 0, or OS_E_FAIL.
LONG OsUserCoCreateGuid(_GUID* guid);
// Parses the 8-4-4-4-12 hexadecimal form, with or without braces ("{...}": a text that begins
// with '{' and has at least three characters loses its first and last character). 0, or
// OS_E_FAIL for a text that does not parse, which leaves the GUID as it was.
LONG OsCLSIDFromStringA(const char* text, _GUID* guid);
// "{" + the lower-case 8-4-4-4-12 form + "}" in a new text that the caller frees with free();
// 0, or OS_E_OUTOFMEMORY.
LONG OsStringFromCLSIDA(const _GUID& guid, char** text);
