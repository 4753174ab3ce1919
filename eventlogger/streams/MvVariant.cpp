// Conversions of the typed value between its stored type and the type a reader's caller asks for.
#include "eventlogger/streams/MvVariant.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/streams/ValueConverter.h"

namespace MvEventLoggerCommon {

// Keeps one decoded value as a type code plus storage and converts it when a caller asks for
// another type. The setters write the code and the matching storage: the union for numbers, bools
// and GUIDs, m_text or m_blob for the rest. Reading goes from the public get template to the Get
// overload of the target, which switches on the stored type; integer targets share GetInteger, and
// stored texts mostly go on to ValueConverter. A refused conversion returns false, so a caller
// must test the result before it uses out. Clear goes back to Empty and also drops leftover text
// and bytes.
void MvVariant::Clear() {
  m_type = Empty;
  std::memset(&m_value, 0, sizeof(m_value));
  m_text.clear();
  m_blob.clear();
}

// The setters for numbers, bools and GUIDs touch just the type code and their own union member.
// Union bytes beyond that member, and any older text or blob, stay as they were until Clear, so
// m_type alone decides what is valid.
void MvVariant::Set(bool v) { m_type = Bool, m_value.b = v; }
void MvVariant::Set(int8_t v) { m_type = Int8, m_value.i8 = v; }
void MvVariant::Set(int16_t v) { m_type = Int16, m_value.i16 = v; }
void MvVariant::Set(int32_t v) { m_type = Int32, m_value.i32 = v; }
void MvVariant::Set(int64_t v) { m_type = Int64, m_value.i64 = v; }
void MvVariant::Set(uint8_t v) { m_type = UInt8, m_value.u8 = v; }
void MvVariant::Set(uint16_t v) { m_type = UInt16, m_value.u16 = v; }
void MvVariant::Set(uint32_t v) { m_type = UInt32, m_value.u32 = v; }
void MvVariant::Set(uint64_t v) { m_type = UInt64, m_value.u64 = v; }
void MvVariant::Set(float v) { m_type = Float, m_value.f = v; }
void MvVariant::Set(double v) { m_type = Double, m_value.d = v; }
void MvVariant::Set(const _GUID& v) { m_type = Guid, m_value.guid = v; }
// The length is explicit, so the text may contain null characters and needs no terminator.
void MvVariant::SetText(const char* text, size_t length) {
  m_type = Text;
  m_text.assign(text, length);
}
// Copies the bytes. The source must not lie inside m_blob itself, because vector::assign does not
// allow a range of its own elements.
void MvVariant::SetBlob(const void* data, size_t length) {
  m_type = Blob;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  m_blob.assign(p, p + length);
}

// Signed values pass through int64_t first so that the sign fills the upper bits: Int8 -1 becomes
// 64 one bits with width 8. The default branch reads the union as UInt64, so callers check for an
// integer type before they call.
void MvVariant::IntegerParts(uint64_t& bits, int& width, bool& isSigned) const {
  switch (m_type) {
    case Int8: bits = static_cast<uint64_t>(int64_t{m_value.i8}), width = 8, isSigned = true; break;
    case Int16:
      bits = static_cast<uint64_t>(int64_t{m_value.i16}), width = 16, isSigned = true;
      break;
    case Int32:
      bits = static_cast<uint64_t>(int64_t{m_value.i32}), width = 32, isSigned = true;
      break;
    case Int64: bits = static_cast<uint64_t>(m_value.i64), width = 64, isSigned = true; break;
    case UInt8: bits = m_value.u8, width = 8, isSigned = false; break;
    case UInt16: bits = m_value.u16, width = 16, isSigned = false; break;
    case UInt32: bits = m_value.u32, width = 32, isSigned = false; break;
    default: bits = m_value.u64, width = 64, isSigned = false; break;
  }
}

// Shared body of the eight integer overloads. The out parameter is written just before a true
// return, so a failed conversion leaves the caller's value alone.
template <class T>
bool MvVariant::GetInteger(T& out) const {
  constexpr int n = sizeof(T) * 8;
  constexpr bool targetSigned = static_cast<T>(-1) < 0;
  switch (m_type) {
    case Bool: out = static_cast<T>(m_value.b ? 1 : 0); return true;
    case Int8:
    case Int16:
    case Int32:
    case Int64:
    case UInt8:
    case UInt16:
    case UInt32:
    case UInt64: {
      uint64_t bits;
      int width;
      bool isSigned;
      IntegerParts(bits, width, isSigned);
      // A range check is needed only when the source is wider than the target. Signed sources are
      // held to the signed range of the target's width and unsigned sources to its unsigned range,
      // whatever the target's own sign. For an 8-bit target, Int16 200 is refused because it
      // exceeds 127, while UInt16 200 passes and reads as -56 in an int8_t.
      if (width > n) {
        if (isSigned) {
          int64_t v = static_cast<int64_t>(bits);
          if (v < static_cast<int64_t>(std::numeric_limits<std::make_signed_t<T>>::min()) ||
              v > static_cast<int64_t>(std::numeric_limits<std::make_signed_t<T>>::max()))
            return false;
        } else if (bits >
                   static_cast<uint64_t>(std::numeric_limits<std::make_unsigned_t<T>>::max())) {
          return false;
        }
      }
      out = static_cast<T>(bits);  // same width: same bits; narrower: widened by its own sign
      return true;
    }
    case Float:
    case Double: {
      double d = m_type == Float ? static_cast<double>(m_value.f) : m_value.d;
      // Fractions and NaN are refused. Infinity equals its own truncation and gets past this line,
      // but the range tests below stop it.
      if (std::isnan(d) || d != std::trunc(d)) return false;
      if (targetSigned) {
        // The upper bound is exclusive because 2^(n-1) is exact in a double, while the largest
        // int64_t is not. For n = 8 the accepted range is -128 to 127, and 128.0 is refused. The
        // test must come before the cast, which is undefined for values out of range.
        if (d < -std::ldexp(1.0, n - 1) || d >= std::ldexp(1.0, n - 1)) return false;
        out = static_cast<T>(static_cast<int64_t>(d));
      } else {
        if (d < 0.0 || d >= std::ldexp(1.0, n)) return false;
        out = static_cast<T>(static_cast<uint64_t>(d));
      }
      return true;
    }
    case Text: return ValueConverter::TryConvertStringValue(m_text, out);
    case Blob: {
      uint64_t v = 0;
      // Bytes are taken lowest first: 34 12 in hexadecimal gives 0x1234, or 4660. The modulo keeps
      // the shift below 64, as a larger shift is undefined. An empty blob yields 0 and counts as
      // success.
      for (size_t i = 0; i < m_blob.size(); ++i) v |= uint64_t{m_blob[i]} << ((8 * i) % 64);
      // The limit is the unsigned maximum of the width even for signed targets, so the single byte
      // FF reads as -1 in an int8_t, while 4660 does not fit 8 bits and fails.
      if (v > static_cast<uint64_t>(std::numeric_limits<std::make_unsigned_t<T>>::max()))
        return false;
      out = static_cast<T>(v);
      return true;
    }
    default: return false;
  }
}

// The body of GetInteger is defined in this source file, and these calls are what instantiate it
// for the eight integer types.
bool MvVariant::Get(int8_t& out) const { return GetInteger(out); }
bool MvVariant::Get(int16_t& out) const { return GetInteger(out); }
bool MvVariant::Get(int32_t& out) const { return GetInteger(out); }
bool MvVariant::Get(int64_t& out) const { return GetInteger(out); }
bool MvVariant::Get(uint8_t& out) const { return GetInteger(out); }
bool MvVariant::Get(uint16_t& out) const { return GetInteger(out); }
bool MvVariant::Get(uint32_t& out) const { return GetInteger(out); }
bool MvVariant::Get(uint64_t& out) const { return GetInteger(out); }

// Accepts nothing but a clear zero or one from the other types; a 2 or a 0.5 fails instead of
// counting as true.
bool MvVariant::Get(bool& out) const {
  switch (m_type) {
    case Bool: out = m_value.b; return true;
    case Float:
    case Double: {
      double d = m_type == Float ? static_cast<double>(m_value.f) : m_value.d;
      if (d == 1.0 || d == 0.0) {
        out = d == 1.0;
        return true;
      }
      return false;
    }
    case Text: return ValueConverter::TryConvertStringValue(m_text, out);
    case Blob:
      if (m_blob.size() != 1 || m_blob[0] > 1) return false;
      out = m_blob[0] == 1;
      return true;
    default:
      if (IsInteger()) {
        uint64_t bits;
        int width;
        bool isSigned;
        IntegerParts(bits, width, isSigned);
        // Negative numbers arrive widened to 64 bits with their upper bits set, so this one
        // unsigned comparison refuses them together with 2 and above.
        if (bits > 1) return false;
        out = bits == 1;
        return true;
      }
      return false;
  }
}

// Integers must survive the conversion exactly, whereas a double may be rounded and is only tested
// for range. 8- and 16-bit integers always fit the 24-bit significand of a float and need no test.
bool MvVariant::Get(float& out) const {
  float f;
  switch (m_type) {
    case Bool: out = m_value.b ? 1.0f : 0.0f; return true;
    case Int8: out = m_value.i8; return true;
    case Int16: out = m_value.i16; return true;
    case UInt8: out = m_value.u8; return true;
    case UInt16: out = m_value.u16; return true;
    case Int32:
    case Int64: {
      int64_t v = m_type == Int32 ? m_value.i32 : m_value.i64;
      f = static_cast<float>(v);
      // Comparing in long double avoids rounding the integer again where that type has a 64-bit
      // significand, as on x86-64 Linux. 16777216 passes; 16777217 rounds to 16777216 and is
      // refused.
      if (static_cast<long double>(f) != static_cast<long double>(v)) return false;
      out = f;
      return true;
    }
    case UInt32:
    case UInt64: {
      uint64_t v = m_type == UInt32 ? m_value.u32 : m_value.u64;
      f = static_cast<float>(v);
      if (static_cast<long double>(f) != static_cast<long double>(v)) return false;
      out = f;
      return true;
    }
    // A stored float is returned as it is, NaN and infinity included; the range test at the end
    // serves the Double and Blob cases.
    case Float: out = m_value.f; return true;
    case Double: f = static_cast<float>(m_value.d); break;
    case Text: return ValueConverter::TryConvertStringValue(m_text, out);
    case Blob:
      // The blob's length picks the format: 8 bytes are a double, 4 a float, in the machine's byte
      // order. memcpy avoids reading the byte array through a pointer of another type.
      if (m_blob.size() == 8) {
        double d;
        std::memcpy(&d, m_blob.data(), 8);
        f = static_cast<float>(d);
      } else if (m_blob.size() == 4) {
        std::memcpy(&f, m_blob.data(), 4);
      } else {
        return false;
      }
      break;
    default: return false;
  }
  if (!MvFloatInRange(f)) return false;
  out = f;
  return true;
}

// Integers up to 32 bits fit the 53-bit significand of a double exactly. 64-bit ones go through a
// round trip: 9007199254740993, which is 2^53 + 1, comes back as ...992 and is refused.
bool MvVariant::Get(double& out) const {
  double d;
  switch (m_type) {
    case Bool: out = m_value.b ? 1.0 : 0.0; return true;
    case Int8: out = m_value.i8; return true;
    case Int16: out = m_value.i16; return true;
    case Int32: out = m_value.i32; return true;
    case UInt8: out = m_value.u8; return true;
    case UInt16: out = m_value.u16; return true;
    case UInt32: out = m_value.u32; return true;
    case Int64:
      d = static_cast<double>(m_value.i64);
      if (static_cast<long double>(d) != static_cast<long double>(m_value.i64)) return false;
      out = d;
      return true;
    case UInt64:
      d = static_cast<double>(m_value.u64);
      if (static_cast<long double>(d) != static_cast<long double>(m_value.u64)) return false;
      out = d;
      return true;
    case Double: out = m_value.d; return true;
    // A widened float gets the range test, so NaN and infinity fail here, although a stored Double
    // is returned untested.
    case Float: d = m_value.f; break;
    case Text: return ValueConverter::TryConvertStringValue(m_text, out);
    case Blob:
      if (m_blob.size() == 8) {
        std::memcpy(&d, m_blob.data(), 8);
      } else if (m_blob.size() == 4) {
        float f;
        std::memcpy(&f, m_blob.data(), 4);
        d = f;
      } else {
        return false;
      }
      break;
    default: return false;
  }
  if (!MvDoubleInRange(d)) return false;
  out = d;
  return true;
}

bool MvVariant::Get(std::string& out) const {
  switch (m_type) {
    case Bool: out = m_value.b ? "true" : "false"; return true;
    case Int8: return ValueConverter::TryConvertNumericValue(m_value.i8, out);
    case Int16: return ValueConverter::TryConvertNumericValue(m_value.i16, out);
    case Int32: return ValueConverter::TryConvertNumericValue(m_value.i32, out);
    case Int64: return ValueConverter::TryConvertNumericValue(m_value.i64, out);
    case UInt8: return ValueConverter::TryConvertNumericValue(m_value.u8, out);
    case UInt16: return ValueConverter::TryConvertNumericValue(m_value.u16, out);
    case UInt32: return ValueConverter::TryConvertNumericValue(m_value.u32, out);
    case UInt64: return ValueConverter::TryConvertNumericValue(m_value.u64, out);
    case Float: return ValueConverter::TryConvertNumericValue(m_value.f, out);
    case Double: return ValueConverter::TryConvertNumericValue(m_value.d, out);
    case Text: out = m_text; return true;
    case Guid: out = StringHelpers::GuidToString(m_value.guid, StringHelpers::Upper); return true;
    // The bytes are copied unchanged, not written as digits, so the text may contain null
    // characters.
    case Blob: out.assign(m_blob.begin(), m_blob.end()); return true;
    default: return false;
  }
}

bool MvVariant::Get(_GUID& out) const {
  switch (m_type) {
    case Guid: out = m_value.guid; return true;
    case Blob:
      if (m_blob.size() != 16) return false;
      std::memcpy(&out, m_blob.data(), 16);
      return true;
    case Text: {
      // The helper gets the first try; the scan below takes the braced form, where the field
      // widths are maxima and shorter groups are accepted too.
      if (StringHelpers::GuidFromChars(m_text.data(), m_text.size(), out)) return true;
      unsigned int f[11];
      if (std::sscanf(m_text.c_str(), "{%8X-%4X-%4X-%2X%2X-%2X%2X%2X%2X%2X%2X}", &f[0], &f[1],
                      &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10]) != 11)
        return false;
      // f[0] to f[2] hold the three leading groups, f[3] to f[10] the eight single bytes.
      out.Data1 = f[0];
      out.Data2 = static_cast<uint16_t>(f[1]);
      out.Data3 = static_cast<uint16_t>(f[2]);
      for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<uint8_t>(f[3 + i]);
      return true;
    }
    default: return false;
  }
}

// Hands out the value's memory image, so numbers appear in the machine's byte order: Int32 300
// gives 2C 01 00 00 on a little-endian machine. A text gets a terminating zero byte from the
// converter.
bool MvVariant::Get(std::vector<uint8_t>& out) const {
  size_t n;
  switch (m_type) {
    case Bool:
    case Int8:
    case UInt8: n = 1; break;
    case Int16:
    case UInt16: n = 2; break;
    case Int32:
    case UInt32:
    case Float: n = 4; break;
    case Int64:
    case UInt64:
    case Double: n = 8; break;
    case Guid: n = 16; break;
    case Text: return ValueConverter::TryConvertStringValue(m_text, out);
    case Blob: out = m_blob; return true;
    default: return false;
  }
  if (m_type == Bool) {
    out.assign(1, m_value.b ? 1 : 0);
  } else {
    // raw overlays the other members from the first byte. n must match the stored type's width,
    // because the bytes behind it may belong to an earlier, wider value.
    out.assign(m_value.raw, m_value.raw + n);
  }
  return true;
}

}  // namespace MvEventLoggerCommon
