// Registry-path and text helpers of the system ADS server: placeholder expansion of a CString
// and of UTF-16 text, the boot and PLC core-dump directories as CString, and the bounded
// UTF-8/UTF-16 converters that the registry, init-command and file services use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/CString.h"

namespace MorvReg {
// Expands the configured-path placeholders in place; 0, or the registry layer's failure code
// (the text is then unchanged).
long ExpandEnvironmentStringsA(CString& text, bool flag);
// Expands UTF-16 text through UTF-8; a failed conversion leaves an empty text.
void ExpandEnvStringsU16(std::u16string& text);
// The boot directory (kind 5) and the PLC core-dump directory (kind 21); false when unreadable.
bool ReadBootPrjPathA(CString& path, bool flag);
bool ReadPlc30CoreDumpPathA(CString& path, bool flag);
}  // namespace MorvReg

// UTF-16 to UTF-8: bytes written (without the NUL, which is added when it fits); a null buffer
// with size 0 measures. 0 for no text, -1 for a null buffer with a size, -3 on overflow. Lone
// surrogates become U+FFFD.
int utf_16_to_8(const char16_t* text, size_t units, char* buffer, size_t size);
// UTF-8 to UTF-16: units written (without the terminating zero unit); a null buffer with count 0
// measures. 0 for no text, -1 for a null buffer with a count, -2 for a sequence that encodes a
// surrogate or a code point above 0x10FFFF. Malformed bytes (including overlong forms) become
// U+FFFD, one byte each.
int utf_8_to_16(const char* text, size_t bytes, char16_t* buffer, size_t count);
