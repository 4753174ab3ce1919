// Text and number conversions of the typed value. Parsing uses the C library's strtoll and
// strtod rules under the "C" locale, whatever locale the process runs in.
#include "eventlogger/streams/ValueConverter.h"

#include <locale.h>
#include <stdlib.h>
#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

namespace MvEventLoggerCommon {

namespace {

// Parses texts into numbers, bools and bytes and formats numbers as text, independent of the
// process locale. The specialisations at the end are thin: integer targets go through ParseSigned,
// mostly by way of NarrowInteger, floating-point targets through ParseDouble, and output through
// IntegerToText or DoubleToText. The parsers share one "C" locale object, created on first use and
// kept for the life of the process. A failed parse returns false and leaves the caller's value
// unchanged.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Only spaces, line feeds and tabs may follow a number.
bool OnlyTrailingBlanks(const char* p, const char* end) {
  // The end comes from the string's size, not from its terminator, so a null character inside the
  // text is refused as well. A carriage return is not in the list: "12\r\n" fails.
  for (; p < end; ++p)
    if (*p != ' ' && *p != '\n' && *p != '\t') return false;
  return true;
}

// Signed parse with strtoll rules. `overflow` reports a value beyond the 64-bit range.
bool ParseSigned(const std::string& text, int64_t& v, bool& overflow) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on an error, so an old ERANGE would otherwise be taken for an overflow
  // of this text.
  errno = 0;
  long long r = strtoll_l(begin, &end, 0, CLocale());
  overflow = errno == ERANGE;
  // Nothing was consumed, as with an empty text or one without digits.
  if (end == begin) return false;
  if (!OnlyTrailingBlanks(end, begin + text.size())) return false;
  // On overflow this is the limit strtoll clamps to, and the function still returns true; the
  // caller decides whether that matters.
  v = r;
  return true;
}

template <class T>
bool NarrowInteger(const std::string& text, T& out) {
  static_assert(sizeof(T) < 8);
  int64_t v;
  bool overflow;
  if (!ParseSigned(text, v, overflow)) return false;
  constexpr int n = sizeof(T) * 8;
  constexpr int64_t lo = -(int64_t{1} << (n - 1));
  constexpr int64_t hi = (int64_t{1} << (n - 1)) - 1;
  // The overflow flag can be ignored, since the clamped 64-bit limits lie outside these bounds.
  // They are signed for unsigned targets too: with n = 8 the range is -128 to 127, so for uint8_t
  // "-1" gives 255 and "200" is refused.
  if (v < lo || v > hi) return false;
  out = static_cast<T>(v);
  return true;
}

bool ParseDouble(const std::string& text, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // The point is the decimal sign; "1,5" stops at the comma and fails. Range errors are not looked
  // at here, so an overflowing number comes back as infinity.
  double d = strtod_l(begin, &end, CLocale());
  if (end == begin) return false;
  if (!OnlyTrailingBlanks(end, begin + text.size())) return false;
  out = d;
  return true;
}

template <class T>
bool IntegerToText(T v, std::string& out) {
  // The longest 64-bit result, -9223372036854775808, has 20 characters, so the buffer suffices and
  // the error code needs no test.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.assign(buf, r.ptr);
  return true;
}

bool DoubleToText(double v, std::string& out) {
  char buf[40];
  // Works like printf's %g: 1234567 becomes "1.23457e+06".
  auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::general, 6);
  if (r.ec != std::errc()) return false;
  out.assign(buf, r.ptr);
  return true;
}

}  // namespace

// numeric_limits::min() is the smallest positive normal value, about 1.18e-38, so the test uses
// the magnitude. 1e-40 and infinity fail, zero of either sign passes.
bool MvFloatInRange(float v) {
  if (std::isnan(v)) return false;
  float a = std::fabs(v);
  return a <= std::numeric_limits<float>::max() &&
         (a == 0.0f || a >= std::numeric_limits<float>::min());
}

bool MvDoubleInRange(double v) {
  if (std::isnan(v)) return false;
  double a = std::fabs(v);
  return a <= std::numeric_limits<double>::max() &&
         (a == 0.0 || a >= std::numeric_limits<double>::min());
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, bool& out) {
  // The exact length means no blanks around the words; "true " falls through to the number parser
  // and fails there.
  if (text.size() == 4 && strncasecmp(text.data(), "true", 4) == 0) {
    out = true;
    return true;
  }
  if (text.size() == 5 && strncasecmp(text.data(), "false", 5) == 0) {
    out = false;
    return true;
  }
  int64_t v;
  bool overflow;
  if (!ParseSigned(text, v, overflow) || (v != 0 && v != 1)) return false;
  out = v == 1;
  return true;
}

// The header declares these specialisations; a further target type needs its declaration there and
// its definition here.
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, int8_t& o) {
  return NarrowInteger(t, o);
}
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, int16_t& o) {
  return NarrowInteger(t, o);
}
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, int32_t& o) {
  return NarrowInteger(t, o);
}
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, uint8_t& o) {
  return NarrowInteger(t, o);
}
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, uint16_t& o) {
  return NarrowInteger(t, o);
}
template <>
bool ValueConverter::TryConvertStringValue(const std::string& t, uint32_t& o) {
  return NarrowInteger(t, o);
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, int64_t& out) {
  int64_t v;
  bool overflow;
  // Overflow must be tested here, because the clamped limit is itself a valid int64_t.
  if (!ParseSigned(text, v, overflow) || overflow) return false;
  out = v;
  return true;
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, uint64_t& out) {
  const char* begin = text.c_str();
  // Skips the blanks strtoull would skip, so that a minus behind them is found. The signed parser
  // then limits negatives to -2^63; strtoull would wrap larger ones around.
  const char* p = begin;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '-') {  // negative numbers are taken as their 64-bit pattern
    int64_t v;
    bool overflow;
    if (!ParseSigned(text, v, overflow) || overflow) return false;
    out = static_cast<uint64_t>(v);
    return true;
  }
  char* end = nullptr;
  errno = 0;
  unsigned long long r = strtoull_l(begin, &end, 0, CLocale());
  if (errno == ERANGE || end == begin) return false;
  if (!OnlyTrailingBlanks(end, begin + text.size())) return false;
  out = r;
  return true;
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, float& out) {
  double d;
  if (!ParseDouble(text, d)) return false;
  float f = static_cast<float>(d);
  // The narrowing may have produced infinity, as for "1e39", or a value below the normal range.
  if (!MvFloatInRange(f)) return false;
  out = f;
  return true;
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, double& out) {
  return ParseDouble(text, out);
}

template <>
bool ValueConverter::TryConvertStringValue(const std::string& text, std::vector<uint8_t>& out) {
  out.assign(text.begin(), text.end());
  // "AB" becomes 41 42 00, and an empty text a single zero byte.
  out.push_back(0);
  return true;
}

template <>
bool ValueConverter::TryConvertNumericValue(const int8_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const int16_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const int32_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const int64_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const uint8_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const uint16_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const uint32_t& v, std::string& o) {
  return IntegerToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const uint64_t& v, std::string& o) {
  return IntegerToText(v, o);
}
// The float is widened to double first; six digits hide the difference, so 0.1f still prints as
// "0.1".
template <>
bool ValueConverter::TryConvertNumericValue(const float& v, std::string& o) {
  return DoubleToText(v, o);
}
template <>
bool ValueConverter::TryConvertNumericValue(const double& v, std::string& o) {
  return DoubleToText(v, o);
}

}  // namespace MvEventLoggerCommon
