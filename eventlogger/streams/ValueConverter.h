// Conversions between texts and numbers used by the typed value: text to bool, integers,
// floating point and blob, and numbers to their text. Locale-independent (the "C" rules).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MvEventLoggerCommon {

struct ValueConverter {
  // Text to value. Integers: strtoll rules (base 0: decimal, 0x hexadecimal, 0 octal) with only
  // spaces, line feeds and tabs allowed behind the number; 8- to 32-bit targets take numbers of
  // the signed range of their width (low bits); 64-bit targets fail on numbers beyond their range.
  template <class T>
  static bool TryConvertStringValue(const std::string& text, T& out);

  // Number to text: decimal digits for integers, six significant digits for floating point.
  template <class S, class T>
  static bool TryConvertNumericValue(const T& value, S& out);
};

template <>
bool ValueConverter::TryConvertStringValue(const std::string&, bool&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, int8_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, int16_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, int32_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, int64_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, uint8_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, uint16_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, uint32_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, uint64_t&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, float&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, double&);
template <>
bool ValueConverter::TryConvertStringValue(const std::string&, std::vector<uint8_t>&);

template <>
bool ValueConverter::TryConvertNumericValue(const int8_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const int16_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const int32_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const int64_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const uint8_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const uint16_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const uint32_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const uint64_t&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const float&, std::string&);
template <>
bool ValueConverter::TryConvertNumericValue(const double&, std::string&);

// Range tests of the floating-point targets: not NaN, within the largest finite value, and zero
// or at least the smallest normal value.
bool MvFloatInRange(float v);
bool MvDoubleInRange(double v);

}  // namespace MvEventLoggerCommon
