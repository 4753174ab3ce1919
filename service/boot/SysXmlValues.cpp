// Value readers of the system service's XML documents (see SysXmlValues.h).
#include "service/boot/SysXmlValues.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/OsUserTime.h"

namespace {

// Value of one hexadecimal digit in either case, or -1, so callers can test for a negative result
// before they combine two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses "#x" hexadecimal or decimal text (with an optional sign for decimal) into 64 bits;
// false when no digit is there. Trailing text is ignored, as the scanf-style readers do.
bool ParseInteger(const char* text, bool allowSign, unsigned long long& value) {
  if (text == nullptr) return false;
  const char* p = text;
  int base = 10;
  if (p[0] == '#' && p[1] == 'x') {
    p += 2;
    base = 16;
    // strtoull would accept blanks or a sign here, so the first character after "#x" has to be a
    // digit itself.
    if (HexDigit(*p) < 0) return false;
  } else {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    const char* d = p;
    // A '-' passes only with allowSign; otherwise "-5" stops at the digit check instead of being
    // wrapped by strtoull to a huge value.
    if (*d == '+' || (allowSign && *d == '-')) ++d;
    if (*d < '0' || *d > '9') return false;
  }
  // The strto functions set errno only on failure, so an old ERANGE would make a good number look
  // out of range.
  errno = 0;
  char* end = nullptr;
  if (base == 10 && *p == '-') {
    long long v = strtoll(p, &end, 10);
    if (errno == ERANGE) return false;
    value = static_cast<unsigned long long>(v);
  } else {
    value = strtoull(p, &end, base);
    if (errno == ERANGE) return false;
  }
  return end != p;
}

// Keeps the low 32 bits and reads them as signed: "#xFFFFFFFF" and "4294967295" both give -1. A
// result of 0 can mean zero, a missing value or unreadable text.
long Integer32(const char* text) {
  unsigned long long v = 0;
  if (!ParseInteger(text, true, v)) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

}  // namespace

// pugixml returns an empty string for a missing attribute, which ends as 0.
long XmlGetLong(pugi::xml_attribute attribute) { return Integer32(attribute.value()); }

long XmlGetLong(pugi::xml_node node) { return Integer32(node.text().get()); }

bool XmlGet64BitValue(const pugi::xml_node& node, unsigned long& value) {
  unsigned long long v = 0;
  if (!ParseInteger(node.text().get(), false, v)) return false;
  value = static_cast<unsigned long>(v);
  return true;
}

// Higher bits are dropped without an error: "#x100000005" succeeds with 5.
bool XmlGet32BitValue(const pugi::xml_node& node, unsigned int& value) {
  unsigned long v = 0;
  if (!XmlGet64BitValue(node, v)) return false;
  value = static_cast<unsigned int>(v);
  return true;
}

bool XmlGetBool(pugi::xml_node node) {
  const char* t = node.text().get();
  return strcmp(t, "true") == 0 || strcmp(t, "1") == 0;
}

bool XmlGetBoolAttribute(pugi::xml_node node, const char* name, bool defaultValue) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return defaultValue;
  const char* t = a.value();
  if (strcmp(t, "true") == 0 || strcmp(t, "1") == 0) return true;
  return defaultValue;
}

CString XmlGetTextAttribute(pugi::xml_node node, const char* name, const CString& defaultValue) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return defaultValue;
  return CString(a.value());
}

// Text after the seconds, such as a fraction or zone, is ignored. The fields are not range-checked
// here; a failed conversion also gives the default.
long long XmlGetTimeAttribute(pugi::xml_node node, const char* name, long long defaultValue) {
  pugi::xml_attribute a = node.attribute(name);
  if (!a) return defaultValue;
  _SYSTEMTIME st{};
  short year, month, day, hour, minute, second;
  if (sscanf(a.value(), "%04hd-%02hd-%02hdT%02hd:%02hd:%02hd", &year, &month, &day, &hour, &minute,
             &second) != 6)
    return defaultValue;
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(hour);
  st.wMinute = static_cast<WORD>(minute);
  st.wSecond = static_cast<WORD>(second);
  _FILETIME ft = 0;
  if (!OsUserSystemTimeToFileTime(&st, &ft)) return defaultValue;
  return static_cast<long long>(ft);
}

// An odd last digit is not counted: "1A2" has size 1.
unsigned int XmlGetBinDataSize(const char* text) {
  return text ? static_cast<unsigned int>(strlen(text) / 2) : 0;
}

// Null stands for empty text, a bad digit and a failed allocation alike. count is set only once
// every byte is converted, so it never describes a partial array.
unsigned char* XmlGetBinData(const char* text, unsigned int& count) {
  count = 0;
  unsigned int n = XmlGetBinDataSize(text);
  if (n == 0) return nullptr;
  unsigned char* out = new (std::nothrow) unsigned char[n];
  if (out == nullptr) return nullptr;
  for (unsigned int i = 0; i < n; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      delete[] out;
      return nullptr;
    }
    // The first digit is the high half: "1A" gives 1 << 4 | 10 = 26.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  count = n;
  return out;
}

unsigned int XmlGetBinData(const char* text, unsigned char* out, unsigned int size) {
  unsigned int n = XmlGetBinDataSize(text);
  if (n == 0 || out == nullptr) return 0;
  // Text beyond the buffer is neither converted nor checked: "0102zz" with size 2 returns 2, with
  // size 3 it returns 0.
  if (n > size) n = size;
  for (unsigned int i = 0; i < n; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return 0;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return n;
}
