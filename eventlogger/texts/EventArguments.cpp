// Argument classes, their decoder and the number formats of the event arguments.
#include "eventlogger/texts/EventArguments.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <type_traits>

#include "ams/ads/AdsLogMessage.h"
#include "eventlogger/texts/LocaleHelper.h"
#include "eventlogger/texts/MvXmlFormatterBase.h"
#include "eventlogger/texts/StringConversion.h"
#include "eventlogger/base/StringHelpers.h"

using MvEventLoggerCommon::StringConversion;

namespace MvEventArgDeserialization {
namespace {

// Turns the binary arguments of an event into objects that can write themselves as text.
// DeserializeEventArguments walks a list of type codes and a data region in step and builds one
// EventArgument per known code; each object copies the bytes it needs, so it does not depend on
// the record afterwards. GetString then formats on demand: numbers through ToString or, for
// printf-style formats, BoundedPrintf, while references and ADS log messages ask the formatter for
// text. That formatter is a borrowed pointer and has to outlive the arguments.
constexpr size_t kPrintfMax = 19;
// Width and precision of a format from a file are bounded: the result is short anyway.
constexpr unsigned long kMaxPrecision = 99;

// The imbued locale decides the decimal sign, digit grouping and currency layout, so this has to
// run before the first value is written.
void SetLanguageId(std::ostringstream& s, int64_t lcid) {
  s.imbue(MvEventLoggerCommon::LocaleHelper::lcid_to_locale(static_cast<int32_t>(lcid)));
}

template <class T>
std::string Plain(const T& v) {
  return ToString<T>(v, std::string(), 0);
}

// Holds one number or bool by value and chooses the formatting path by the syntax of the format.
template <class T>
class GenericEventArgument : public EventArgument {
 public:
  explicit GenericEventArgument(T v) : m_value(v) {}
  std::string GetString(int64_t lcid, const std::string& format,
                        FormatSyntax syntax) const override {
    if (syntax == PrintfStyle && !format.empty()) {
      std::string out;
      bool ok;
      if constexpr (std::is_floating_point_v<T>) {
        ok = BoundedPrintf(format, PrintfKind::Floating, 0, static_cast<double>(m_value), nullptr,
                           out);
      } else {
        // The cast keeps the 64 bits of a large unsigned long, so %u and %x still print the
        // original value. A negative small type is sign-extended: -1 with %x prints sixteen f.
        ok = BoundedPrintf(format, PrintfKind::Integer, static_cast<long long>(m_value), 0, nullptr,
                           out);
      }
      // A format that BoundedPrintf refuses does not lose the argument; it appears in its plain
      // form for the language.
      return ok ? out : ToString<T>(m_value, std::string(), lcid);
    }
    return ToString<T>(m_value, format, lcid);
  }

 private:
  T m_value;
};

// Character, string and blob arguments hold their UTF-8 text.
class TextArgument : public EventArgument {
 public:
  explicit TextArgument(std::string t) : m_text(std::move(t)) {}
  std::string GetString(int64_t, const std::string& format, FormatSyntax syntax) const override {
    if (syntax == PrintfStyle && !format.empty()) {
      std::string out;
      // With a printf format the result is cut to kPrintfMax bytes even for a bare %s; without
      // one, or when the format is refused, the full text is returned.
      if (BoundedPrintf(format, PrintfKind::Text, 0, 0, m_text.c_str(), out)) return out;
    }
    return m_text;
  }

 protected:
  std::string m_text;
};

// Writes the bytes as one hexadecimal number in storage order, ignoring format and language: 1F A0
// gives "0x1fa0". An empty blob gives an empty text, not a bare "0x".
class BlobArgument : public EventArgument {
 public:
  BlobArgument(const uint8_t* p, uint32_t n) : m_data(p, p + n) {}
  std::string GetString(int64_t, const std::string&, FormatSyntax) const override {
    if (m_data.empty()) return {};
    static const char hex[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : m_data) {
      s += hex[b >> 4];
      s += hex[b & 15];
    }
    return s;
  }

 private:
  std::vector<uint8_t> m_data;
};

// Stands for the text of another event, named by class and id. The lookup waits until GetString,
// because the language is known only then.
class MvEventReferenceArgument : public EventArgument {
 public:
  MvEventReferenceArgument(MvEventLoggerCommon::MvXmlFormatterBase* f, const _GUID& g, uint32_t id)
      : m_formatter(f), m_class(g), m_eventId(id) {}
  std::string GetString(int64_t lcid, const std::string&, FormatSyntax) const override {
    if (m_formatter == nullptr) return {};
    // Runs inside GetMessageString, which already holds the sources lock.
    return m_formatter->GetLocalizationTextLocked(
        MvEventLoggerCommon::StringHelpers::GuidToString(m_class,
                                                         MvEventLoggerCommon::StringHelpers::Upper),
        m_eventId, static_cast<unsigned>(lcid));
  }

 private:
  MvEventLoggerCommon::MvXmlFormatterBase* m_formatter;
  _GUID m_class;
  uint32_t m_eventId;
};

// Keeps a copy of a whole log record, header and payload, and produces its text either from a
// module's resources or from the format string inside the payload.
class AdsLogArgument : public EventArgument {
 public:
  AdsLogArgument(MvEventLoggerCommon::MvXmlFormatterBase* f, const uint8_t* p, size_t n)
      : m_formatter(f), m_buf(std::max<size_t>(304, n), 0), m_size(n) {
    std::memcpy(m_buf.data(), p, n);
  }
  std::string GetString(int64_t lcid, const std::string&, FormatSyntax) const override {
    AdsLogHeader h;
    // Copies the header out of the byte buffer. This relies on the decoder, which builds the
    // object only for records longer than the header.
    std::memcpy(&h, m_buf.data(), sizeof(h));
    const char* payload = reinterpret_cast<const char*>(m_buf.data()) + sizeof(AdsLogHeader);
    if (h.msgCtrl & 0x40) {
      // The name may fill its field without a terminator, so its length is bounded by the field
      // size. A name "Abc" leads to the module "AbcRes.dll".
      std::string module(h.deviceName, strnlen(h.deviceName, sizeof(h.deviceName)));
      module += "Res.dll";
      if (m_formatter == nullptr) return {};
      std::string t = m_formatter->GetResourceString(
          module.c_str(), lcid, reinterpret_cast<const AdsLogHeader*>(m_buf.data()), m_size);
      // No resource text was found, so the message names the id and the module instead; snprintf
      // cuts it to the buffer.
      if (t.empty()) {
        char b[256];
        std::snprintf(b, sizeof(b), "Resource ID %u not found in module %s!", h.msgId,
                      module.c_str());
        t = b;
      }
      return t;
    }
    // n is the length of the format string with its terminator. If no null lies within cbPayload
    // bytes, n becomes cbPayload + 1 and the record is refused; an empty payload ends the same
    // way.
    size_t n = strnlen(payload, h.cbPayload) + 1;
    if (n > h.cbPayload) return "Error in system logger: illegal message format";
    // The string fills the payload exactly, so no argument bytes follow and there is nothing to
    // format.
    if (n == h.cbPayload) return StringConversion::Windows1252ToUTF8(payload);
    if (m_formatter == nullptr) return StringConversion::Windows1252ToUTF8(payload);
    return StringConversion::Windows1252ToUTF8(
        m_formatter
            ->FormatAdsLogMessage(payload, h.cbPayload - static_cast<uint32_t>(n), payload + n)
            .c_str());
  }

 private:
  MvEventLoggerCommon::MvXmlFormatterBase* m_formatter;
  std::vector<uint8_t> m_buf;
  size_t m_size;
};

// Reads a little-endian value from a checked position.
template <class T>
T Load(const uint8_t* p) {
  T v;
  // Arguments are packed without padding, so p may be unaligned for T; memcpy works at any
  // address.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Start and length of a region of the record, or false when it leaves the record.
bool Region(size_t baseSize, uint32_t off, uint32_t len) {
  // The offset is tested first so that the subtraction cannot wrap. For a record of 100 bytes,
  // offset 90 with length 10 passes and length 11 fails.
  return off <= baseSize && len <= baseSize - off;
}

}  // namespace

// Formats a value by a letter and an optional number, such as "F2" or "X8", in the given language.
// An unknown letter, or one that does not suit the type, gives an empty text.
template <class T>
std::string ToString(const T& value, const std::string& format, int64_t lcid) {
  std::ostringstream s;
  SetLanguageId(s, lcid);
  if (format.empty()) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
      s << value;
    } else if constexpr (std::is_signed_v<T>) {
      // Widening makes signed char print as a number; the stream would otherwise write it as a
      // character. The unsigned branch does the same for unsigned char.
      s << static_cast<long long>(value);
    } else {
      s << static_cast<unsigned long long>(value);
    }
    return s.str();
  }
  if constexpr (std::is_same_v<T, bool>) {
    return {};
  } else {
    bool hasPrec = format.size() >= 2;
    unsigned long prec = 0;
    // Text that is not a number reads as 0. The cap below keeps a long digit string in a format
    // from producing huge output.
    if (hasPrec) prec = static_cast<uint32_t>(std::strtoul(format.c_str() + 1, nullptr, 10));
    if (prec > kMaxPrecision) prec = kMaxPrecision;
    char letter = format[0];
    // The letter selects the format in either case; for E and X its case also sets the case of the
    // output.
    switch (std::toupper(static_cast<unsigned char>(letter))) {
      case 'C':
        // put_money counts in the smallest currency unit, hence the factor 100: 12.5 is passed as
        // 1250 and appears as 12.50 in a locale with two decimals. showbase adds the currency
        // symbol.
        s << std::showbase << std::put_money(static_cast<long double>(value) * 100);
        return s.str();
      case 'D':
        if constexpr (std::is_floating_point_v<T>)
          return {};
        else {
          long long v = static_cast<long long>(value);
          if constexpr (!std::is_signed_v<T>) v = 0;
          if constexpr (std::is_signed_v<T>) {
            // The number in the format counts digits, so a minus gets one more column. -5 with
            // "D3" has width 4, and std::internal puts the zeros behind the sign: "-005".
            size_t width = prec + (v < 0 ? 1 : 0);
            s << std::internal << std::setfill('0') << std::setw(static_cast<int>(width)) << v;
          } else {
            s << std::setfill('0') << std::setw(static_cast<int>(prec))
              << static_cast<unsigned long long>(value);
          }
          return s.str();
        }
      case 'E':
        if (letter == 'E') s << std::uppercase;
        s << std::scientific << std::setprecision(hasPrec ? static_cast<int>(prec) : 6)
          << static_cast<double>(value);
        return s.str();
      case 'F':
        // Without a number two decimals are used: 3.14159 gives 3.14 with "F" and 3 with "F0" in a
        // locale with a decimal point.
        s << std::fixed << std::setprecision(hasPrec ? static_cast<int>(prec) : 2)
          << static_cast<double>(value);
        return s.str();
      case 'X':
        if constexpr (std::is_floating_point_v<T>)
          return {};
        else {
          if (letter == 'X') s << std::uppercase;
          s << std::hex << std::setfill('0') << std::setw(static_cast<int>(prec));
          // Types below 8 bytes are sign-extended to 32 bits, so a signed char of -1 prints as
          // eight f digits. The number in the format is a minimum width: 255 with "X4" gives 00FF.
          if constexpr (sizeof(T) == 8)
            s << static_cast<uint64_t>(value);
          else
            s << static_cast<uint32_t>(static_cast<int64_t>(value));
          return s.str();
        }
      default: return {};
    }
  }
}

// The template body is in this source file, so each type used elsewhere needs an instantiation
// here. The list covers the value types that DeserializeEventArguments creates.
template std::string ToString<bool>(const bool&, const std::string&, int64_t);
template std::string ToString<signed char>(const signed char&, const std::string&, int64_t);
template std::string ToString<short>(const short&, const std::string&, int64_t);
template std::string ToString<int>(const int&, const std::string&, int64_t);
template std::string ToString<long>(const long&, const std::string&, int64_t);
template std::string ToString<unsigned char>(const unsigned char&, const std::string&, int64_t);
template std::string ToString<unsigned short>(const unsigned short&, const std::string&, int64_t);
template std::string ToString<unsigned int>(const unsigned int&, const std::string&, int64_t);
template std::string ToString<unsigned long>(const unsigned long&, const std::string&, int64_t);
template std::string ToString<float>(const float&, const std::string&, int64_t);
template std::string ToString<double>(const double&, const std::string&, int64_t);

// Formats one value by a printf format without passing that format to snprintf: the single
// conversion is taken apart, checked against the kind of value and rebuilt. For example "%+08.3lf"
// becomes "%+08.3f" and turns 3.14159 into "+003.142". When false is returned, out may hold part
// of a text, so callers use it only after true.
bool BoundedPrintf(const std::string& format, PrintfKind kind, long long i, double d,
                   const char* text, std::string& out) {
  out.clear();
  std::string conv_fmt;
  char conv = 0;
  for (size_t p = 0; p < format.size(); ++p) {
    char c = format[p];
    if (c != '%') {
      out += c;
      continue;
    }
    if (p + 1 < format.size() && format[p + 1] == '%') {
      out += '%';
      ++p;
      continue;
    }
    if (conv != 0) return false;  // a second conversion
    size_t q = p + 1;
    std::string flags;
    while (q < format.size() && std::strchr("-+ #0", format[q]) != nullptr) {
      // Each flag is kept once, so repeated flags cannot lengthen the rebuilt format.
      if (flags.find(format[q]) == std::string::npos) flags += format[q];
      ++q;
    }
    // Both numbers stop growing at 1000 while they are read, so a long row of digits cannot
    // overflow them; the final limit is applied further down. A '*' is not read as a width and
    // fails later as an unknown conversion.
    unsigned long width = 0, prec = 0;
    bool hasPrec = false;
    while (q < format.size() && std::isdigit(static_cast<unsigned char>(format[q])))
      width = std::min<unsigned long>(width * 10 + (format[q++] - '0'), 1000);
    if (q < format.size() && format[q] == '.') {
      hasPrec = true;
      ++q;
      while (q < format.size() && std::isdigit(static_cast<unsigned char>(format[q])))
        prec = std::min<unsigned long>(prec * 10 + (format[q++] - '0'), 1000);
    }
    while (q < format.size() && std::strchr("hlLqjzt", format[q]) != nullptr) ++q;
    // The format ended before its conversion letter, as in "%5". Length modifiers were skipped
    // above, because the rebuilt format gets the one that matches the argument passed here.
    if (q >= format.size()) return false;
    conv = format[q];
    // The letter must suit the argument, since snprintf would read a wrong type from its argument
    // list: %s for a number is refused, and %n fits no kind.
    bool fits = false;
    switch (kind) {
      case PrintfKind::Integer: fits = std::strchr("diuxXoc", conv) != nullptr; break;
      case PrintfKind::Floating: fits = std::strchr("eEfFgGaA", conv) != nullptr; break;
      case PrintfKind::Text: fits = conv == 's'; break;
    }
    if (!fits) return false;
    width = std::min(width, kMaxPrecision);
    prec = std::min(prec, kMaxPrecision);
    conv_fmt = "%" + flags + (width ? std::to_string(width) : std::string()) +
               (hasPrec ? "." + std::to_string(prec) : std::string());
    char buf[128];
    int n = 0;
    if (kind == PrintfKind::Integer) {
      if (conv == 'c') {
        n = std::snprintf(buf, sizeof(buf), (conv_fmt + "c").c_str(), static_cast<int>(i));
      } else {
        // The argument is a long long whatever length the format named, so "ll" is put before the
        // letter.
        n = std::snprintf(buf, sizeof(buf), (conv_fmt + "ll" + conv).c_str(), i);
      }
    } else if (kind == PrintfKind::Floating) {
      n = std::snprintf(buf, sizeof(buf), (conv_fmt + conv).c_str(), d);
    } else {
      n = std::snprintf(buf, sizeof(buf), (conv_fmt + "s").c_str(), text ? text : "");
    }
    if (n < 0) return false;
    // snprintf returns the length the full result would have had. %f of 1e300 has 301 digits
    // before the point, so the count is held to the 127 characters that are really in buf.
    out.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof(buf) - 1));
    // Leaves p on the conversion letter; the loop's increment then steps past it.
    p = q;
    // Enough output for the final cut has been collected, so the rest of the format is not
    // examined.
    if (out.size() > kPrintfMax) break;
  }
  // A format without a conversion would hide the value, so it is refused and the caller falls back
  // to the plain text.
  if (conv == 0) return false;
  if (out.size() > kPrintfMax) out.resize(kPrintfMax);
  return true;
}

// Decodes the arguments in order. Regions that leave the record give an empty list; data that ends
// too early or lacks a terminator stops the decoding, and the arguments read so far are returned.
EventArgumentList DeserializeEventArguments(MvEventLoggerCommon::MvXmlFormatterBase* formatter,
                                            const MvEventKey& key, const MvEventArguments& a,
                                            const void* basePtr, size_t baseSize) {
  EventArgumentList list;
  const auto* base = static_cast<const uint8_t*>(basePtr);
  if (base == nullptr || !Region(baseSize, a.typesOffset, a.typesLength) ||
      !Region(baseSize, a.dataOffset, a.dataLength))
    return list;
  const uint8_t* codes = base + a.typesOffset;
  const uint8_t* p = base + a.dataOffset;
  const uint8_t* end = p + a.dataLength;
  // Each code takes two bytes, so the region limits the stated count: count 5 with typesLength 6
  // yields 3 arguments.
  uint32_t count = std::min<uint32_t>(a.count, a.typesLength / 2);
  for (uint32_t k = 0; k < count; ++k) {
    uint16_t code = Load<uint16_t>(codes + 2 * k);
    // Cannot go negative, because each case sets used to no more than left before p moves on.
    size_t left = static_cast<size_t>(end - p);
    std::unique_ptr<EventArgument> arg;
    size_t used = 0;
    // Checks that n bytes remain and records them as consumed in one step.
    auto fixed = [&](size_t n) { return left >= n ? (used = n, true) : false; };
    switch (code) {
      case ArgBool:
        if (!fixed(1)) return list;
        arg = std::make_unique<GenericEventArgument<bool>>(p[0] != 0);
        break;
      case ArgInt8:
        if (!fixed(1)) return list;
        arg = std::make_unique<GenericEventArgument<signed char>>(Load<signed char>(p));
        break;
      case ArgInt16:
        if (!fixed(2)) return list;
        arg = std::make_unique<GenericEventArgument<short>>(Load<short>(p));
        break;
      case ArgInt32:
        if (!fixed(4)) return list;
        arg = std::make_unique<GenericEventArgument<int>>(Load<int>(p));
        break;
      case ArgInt64:
        if (!fixed(8)) return list;
        arg = std::make_unique<GenericEventArgument<long>>(Load<long>(p));
        break;
      case ArgUInt8:
        if (!fixed(1)) return list;
        arg = std::make_unique<GenericEventArgument<unsigned char>>(p[0]);
        break;
      case ArgUInt16:
        if (!fixed(2)) return list;
        arg = std::make_unique<GenericEventArgument<unsigned short>>(Load<unsigned short>(p));
        break;
      case ArgUInt32:
        if (!fixed(4)) return list;
        arg = std::make_unique<GenericEventArgument<unsigned int>>(Load<unsigned int>(p));
        break;
      case ArgUInt64:
      case ArgUInt64Alt:
        if (!fixed(8)) return list;
        arg = std::make_unique<GenericEventArgument<unsigned long>>(Load<unsigned long>(p));
        break;
      case ArgFloat:
        if (!fixed(4)) return list;
        arg = std::make_unique<GenericEventArgument<float>>(Load<float>(p));
        break;
      case ArgDouble:
        if (!fixed(8)) return list;
        arg = std::make_unique<GenericEventArgument<double>>(Load<double>(p));
        break;
      case ArgChar: {
        if (!fixed(1)) return list;
        // The converter takes a terminated string, so the single character gets its own null.
        char c[2] = {static_cast<char>(p[0]), 0};
        arg = std::make_unique<TextArgument>(StringConversion::Windows1252ToUTF8(c));
        break;
      }
      case ArgWChar: {
        if (!fixed(2)) return list;
        char16_t c[2] = {Load<char16_t>(p), 0};
        arg = std::make_unique<TextArgument>(StringConversion::Utf16ToUtf8(c));
        break;
      }
      case ArgString:
      case ArgStringAnsi:
      case ArgUtf8String: {
        // The search is limited to the remaining data; without a terminator in it the string's end
        // is unknown and decoding stops.
        const void* z = std::memchr(p, 0, left);
        if (z == nullptr) return list;
        // The terminator counts as consumed, so that p lands on the next argument.
        used = static_cast<size_t>(static_cast<const uint8_t*>(z) - p) + 1;
        const char* s = reinterpret_cast<const char*>(p);
        arg = std::make_unique<TextArgument>(
            code == ArgUtf8String ? std::string(s) : StringConversion::Windows1252ToUTF8(s));
        break;
      }
      case ArgWString:
      case ArgUtf16String: {
        size_t n = 0;
        while (2 * n + 2 <= left && Load<char16_t>(p + 2 * n) != 0) ++n;
        // The loop stops at a null or at the end of the data, and this test tells the two apart.
        // "Hi" with 6 bytes left gives n = 2 and 2 * 2 + 2 = 6, which fits.
        if (2 * n + 2 > left) return list;
        used = 2 * n + 2;
        std::u16string t(n, u'\0');
        std::memcpy(t.data(), p, 2 * n);
        arg = std::make_unique<TextArgument>(StringConversion::Utf16ToUtf8(t.c_str()));
        break;
      }
      case ArgUtf32String: {
        size_t n = 0;
        while (4 * n + 4 <= left && Load<char32_t>(p + 4 * n) != 0) ++n;
        // Same test as for UTF-16, with four bytes per unit.
        if (4 * n + 4 > left) return list;
        used = 4 * n + 4;
        std::u32string t(n, U'\0');
        std::memcpy(t.data(), p, 4 * n);
        arg = std::make_unique<TextArgument>(StringConversion::Utf32ToUtf8(t.c_str()));
        break;
      }
      case ArgEventReference: {
        // 16 bytes of class GUID are followed by a 4-byte event id.
        if (!fixed(20)) return list;
        _GUID g;
        std::memcpy(&g, p, 16);
        // The marker stands for the class of the event being decoded, which is known from its key.
        if (MvEventLoggerCommon::GuidEquals(g, kOwnClassMarker)) g = key.eventClass;
        arg = std::make_unique<MvEventReferenceArgument>(formatter, g, Load<uint32_t>(p + 16));
        break;
      }
      case ArgBlob: {
        if (left < 4) return list;
        uint32_t n = Load<uint32_t>(p);
        // Subtracting from left, which is at least 4 here, avoids 4 + n, which could wrap in 32
        // bits for a huge n.
        if (n > left - 4) return list;
        used = 4 + size_t{n};
        arg = std::make_unique<BlobArgument>(p + 4, n);
        break;
      }
      case ArgAdsLog: {
        // A record takes its header, the payload and one more byte; testing for header plus one
        // first keeps the subtraction below from wrapping.
        if (left < sizeof(AdsLogHeader) + 1) return list;
        uint32_t pl = Load<uint32_t>(p + offsetof(AdsLogHeader, cbPayload));
        if (pl > left - sizeof(AdsLogHeader) - 1) return list;
        used = sizeof(AdsLogHeader) + size_t{pl} + 1;
        arg = std::make_unique<AdsLogArgument>(formatter, p, used);
        break;
      }
      default: continue;  // unknown code: no argument, no data consumed
    }
    p += used;
    // An unknown code adds nothing, so list positions count decoded arguments and can lie below
    // the index of the code.
    list.push_back(std::move(arg));
  }
  return list;
}

}  // namespace MvEventArgDeserialization
