// Value readers of the boot configuration document and of the other XML files of the system
// service. Integers are written "#x" followed by hexadecimal digits, or in decimal; byte strings
// as two hexadecimal digits per byte; booleans as "true" or "1"; times as
// "YYYY-MM-DDThh:mm:ss". Every reader takes text from a file that a peer may have written, so
// each one bounds what it reads and writes.
#pragma once

#include <cstdint>
#include <pugixml.hpp>

#include "platform/CString.h"

// "#x" hexadecimal or decimal text as a 32-bit integer (decimal text is cut to its low 32 bits);
// 0 for any other text.
long XmlGetLong(pugi::xml_attribute attribute);
long XmlGetLong(pugi::xml_node node);
// The element text, "#x" hexadecimal or unsigned decimal; false with the output untouched when the
// text is neither or does not fit into 64 bits.
bool XmlGet64BitValue(const pugi::xml_node& node, unsigned long& value);
// The same, cut to 32 bits.
bool XmlGet32BitValue(const pugi::xml_node& node, unsigned int& value);
// True for the element text "true" or "1".
bool XmlGetBool(pugi::xml_node node);
// True for "true" or "1", false for anything else; the default when the attribute is missing.
// An attribute whose text is neither also gives the default.
bool XmlGetBoolAttribute(pugi::xml_node node, const char* name, bool defaultValue);
// The attribute's text (empty when it has none), or the default when it is missing.
CString XmlGetTextAttribute(pugi::xml_node node, const char* name, const CString& defaultValue);
// The attribute in the time syntax as a _FILETIME count, or the default when it is missing or
// does not hold six fields.
long long XmlGetTimeAttribute(pugi::xml_node node, const char* name, long long defaultValue);
// A new array of strlen(text) / 2 bytes with its count; null with count 0 at the first character
// that is not a hexadecimal digit (and for an empty text). The caller frees it with delete[].
unsigned char* XmlGetBinData(const char* text, unsigned int& count);
// Writes the bytes of the text to out, at most size of them, and returns the count written; 0 when
// the text is empty or holds a character that is not a hexadecimal digit (the bytes before it are
// written).
unsigned int XmlGetBinData(const char* text, unsigned char* out, unsigned int size);
// strlen(text) / 2.
unsigned int XmlGetBinDataSize(const char* text);
