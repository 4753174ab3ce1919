// The printf engine of the ADS log text formatter (see AdsLogFormat.h).
#include "sysutil/adslogtext/AdsLogFormat.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

// The value is assembled byte by byte, so neither alignment nor host byte order matters: 2C 01 00
// 00 gives 300. A count above 8 returns 0 without moving the position, while a short buffer goes
// through ReadBytes and ends at length.
uint64_t AdsLogMessageBuffer::ReadUnsigned(uint32_t n) {
  uint8_t b[8] = {};
  if (n > 8 || !ReadBytes(b, n)) return 0;
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
  return v;
}

// Both paths keep position at or below length, which the unsigned subtraction in Remaining()
// depends on. After a failed read nothing remains, so later fixed-size reads give zeros too.
bool AdsLogMessageBuffer::ReadBytes(void* out, uint32_t n) {
  if (Remaining() < n) {
    memset(out, 0, n);
    position = length;
    return false;
  }
  // An empty read skips memcpy because base may be null when length is 0.
  if (n) memcpy(out, base + position, n);
  position += n;
  return true;
}

// The result points into the message bytes and is not a copy, so it lives only as long as they do.
// A text without NUL leaves the position alone, and the next directive then reads those same
// bytes.
const char* generic_va_arg<AdsLogMessageBuffer, const char*>::next_arg(AdsLogMessageBuffer& a) {
  if (a.Remaining() == 0) return "";
  const char* start = reinterpret_cast<const char*>(a.base + a.position);
  const void* nul = memchr(start, 0, a.Remaining());
  if (nul == nullptr) return "";
  a.position += static_cast<uint32_t>(static_cast<const char*>(nul) - start) + 1;
  return start;
}

size_t _generic_strlen(const char* text) { return text ? strlen(text) : 0; }

namespace {

// Output that writes while room is left and counts everything: `written` never exceeds
// size, `total` counts all.
struct Sink {
  char* buf;
  size_t size;
  size_t written = 0;
  size_t total = 0;
  // The loop ends as soon as the room is gone, so wide padding costs no more than the space left.
  // A null buf stores nothing but still counts.
  void Put(char c, size_t n = 1) {
    total += n;
    while (n > 0 && written < size && buf) {
      buf[written++] = c;
      --n;
    }
  }
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
};

// A precision of -1 means none was given, which differs from 0: only then does the '0' flag pad
// integers, and doubles get six places.
struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
};

// Only the upper end is limited, so callers must turn negative values around or replace them
// first.
int Clamp(long long v) { return v > kMaxFieldWidth ? kMaxFieldWidth : static_cast<int>(v); }

// Writes body with sign/prefix and padding as printf does. zeroAllowed: '0' pads between the
// prefix and the body.
void Emit(Sink& out, const Spec& sp, const std::string& prefix, const std::string& body,
          bool zeroAllowed) {
  size_t len = prefix.size() + body.size();
  // The comparison comes before the subtraction because sp.width - len is unsigned and would wrap
  // for a text longer than its field.
  size_t pad = sp.width > 0 && static_cast<size_t>(sp.width) > len ? sp.width - len : 0;
  // Left alignment is tested first, so '-' overrides '0'; zeros added behind a number would change
  // its value.
  if (sp.left) {
    out.Put(prefix.data(), prefix.size());
    out.Put(body.data(), body.size());
    out.Put(' ', pad);
  } else if (sp.zero && zeroAllowed) {
    out.Put(prefix.data(), prefix.size());
    out.Put('0', pad);
    out.Put(body.data(), body.size());
  } else {
    out.Put(' ', pad);
    out.Put(prefix.data(), prefix.size());
    out.Put(body.data(), body.size());
  }
}

std::string Digits(uint64_t v, unsigned base, bool upper) {
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  // The body runs at least once, so 0 gives "0" and callers can rely on a first character.
  do {
    s.insert(s.begin(), d[v % base]);
    v /= base;
  } while (v);
  return s;
}

// Precision zeros become part of the body, while flag zeros are left to Emit and apply only
// without a precision: %08.3d with 5 gives five spaces and 005, %#06x with 255 gives 0x00ff.
void EmitInteger(Sink& out, Spec sp, uint64_t magnitude, bool negative, unsigned base, bool upper,
                 bool isSigned) {
  std::string body = Digits(magnitude, base, upper);
  if (sp.precision > 0 && body.size() < static_cast<size_t>(sp.precision))
    body.insert(0, sp.precision - body.size(), '0');
  std::string prefix;
  if (isSigned) {
    if (negative)
      prefix = "-";
    else if (sp.plus)
      prefix = "+";
    else if (sp.space)
      prefix = " ";
  }
  if (sp.alt && magnitude != 0) {
    // Precision may already have put a leading zero there: %#.4o with 8 stays 0010.
    if (base == 8 && body[0] != '0') prefix += "0";
    if (base == 16) prefix += upper ? "0X" : "0x";
  }
  Emit(out, sp, prefix, body, sp.precision < 0);
}

}  // namespace

// Arguments are consumed strictly in directive order: a '*' width, a '*' precision, then the
// value. The position in args stays advanced on return, so formatting the same message again needs
// a fresh buffer object.
int _generic_vsnprintfR0(char* output, size_t size, const char* format, AdsLogMessageBuffer& args,
                         bool windowsLongs) {
  Sink out{output, size};
  const char* p = format ? format : "";
  while (*p) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    Spec sp;
    for (;; ++p) {
      if (*p == '-')
        sp.left = true;
      else if (*p == '+')
        sp.plus = true;
      else if (*p == ' ')
        sp.space = true;
      else if (*p == '#')
        sp.alt = true;
      else if (*p == '0')
        sp.zero = true;
      else
        break;
    }
    if (*p == '*') {
      long long w = static_cast<int32_t>(args.ReadUnsigned(4));
      // A width argument of -5 means left-aligned in 5 columns. Since w has 64 bits, negating the
      // lowest 32-bit value cannot overflow.
      if (w < 0) {
        sp.left = true;
        w = -w;
      }
      sp.width = Clamp(w);
      ++p;
    } else {
      // Each step is capped at INT_MAX, so a long run of digits cannot overflow before Clamp
      // lowers the result.
      long long w = 0;
      while (*p >= '0' && *p <= '9') w = std::min<long long>(w * 10 + (*p++ - '0'), INT_MAX);
      sp.width = Clamp(w);
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        long long v = static_cast<int32_t>(args.ReadUnsigned(4));
        sp.precision = v < 0 ? -1 : Clamp(v);
        ++p;
      } else {
        long long v = 0;
        while (*p >= '0' && *p <= '9') v = std::min<long long>(v * 10 + (*p++ - '0'), INT_MAX);
        // A '.' without digits leaves v at 0, so %.s prints no characters.
        sp.precision = Clamp(v);
      }
    }
    // Size prefix: bytes of an integer argument (0: default), 1 for hh, 2 for h.
    int intBytes = 0;
    bool longDouble = false, wide = false;
    if (*p == 'I' || *p == 'z') {
      intBytes = 8;
      ++p;
    } else if (*p == 'L') {
      longDouble = true;
      intBytes = 8;
      ++p;
    } else if (*p == 'h') {
      ++p;
      intBytes = 2;
      if (*p == 'h') {
        intBytes = 1;
        ++p;
      }
    } else if (*p == 'w') {
      wide = true;
      ++p;
    } else if (*p == 'l') {
      ++p;
      intBytes = windowsLongs ? 4 : 8;
      if (*p == 'l') {
        intBytes = 8;
        ++p;
      }
    }
    char conv = *p;
    if (conv == 0) break;  // an incomplete directive ends the text
    ++p;
    switch (conv) {
      case 'd':
      case 'i': {
        int64_t v;
        if (intBytes == 8)
          v = static_cast<int64_t>(args.ReadUnsigned(8));
        else {
          // Values for h and hh still occupy four bytes in the message and are narrowed after
          // reading: %hhd with 300 (0x12C) keeps 0x2C and prints 44.
          int32_t x = static_cast<int32_t>(args.ReadUnsigned(4));
          v = intBytes == 1 ? static_cast<int8_t>(x) : intBytes == 2 ? static_cast<int16_t>(x) : x;
        }
        // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude
        // does not fit int64_t.
        uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        EmitInteger(out, sp, mag, v < 0, 10, false, true);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint64_t v;
        if (intBytes == 8)
          v = args.ReadUnsigned(8);
        else {
          uint32_t x = static_cast<uint32_t>(args.ReadUnsigned(4));
          v = intBytes == 1   ? static_cast<uint8_t>(x)
              : intBytes == 2 ? static_cast<uint16_t>(x)
                              : x;
        }
        unsigned base = conv == 'u' ? 10 : conv == 'o' ? 8 : 16;
        EmitInteger(out, sp, v, false, base, conv == 'X', false);
        break;
      }
      case 'p': {
        std::string body = Digits(args.ReadUnsigned(8), 16, true);
        body.insert(0, 16 - body.size(), '0');
        Emit(out, sp, "", body, false);
        break;
      }
      case 'c': {
        char c = static_cast<char>(args.ReadUnsigned(4) & 0xFF);
        Emit(out, sp, "", std::string(1, c), false);
        break;
      }
      case 'a':
        if (!windowsLongs) {
          // No argument is taken here, so its bytes are left for the next directive.
          out.Put("<bad format character>", 22);
          break;
        }
        [[fallthrough]];
      case 's': {
        std::string body;
        if (wide) {
          // The sender's pointer means nothing in this process.
          args.ReadUnsigned(8);
          body = "(null)";
        } else {
          body = generic_va_arg<AdsLogMessageBuffer, const char*>::next_arg(args);
        }
        // The cut also applies to the "(null)" of a wide text: %.3ws prints "(nu".
        if (sp.precision >= 0 && body.size() > static_cast<size_t>(sp.precision))
          body.resize(sp.precision);
        Emit(out, sp, "", body, false);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        double v;
        if (longDouble) {
          long double ld = 0;
          uint8_t raw[16];
          // Sixteen bytes are consumed whatever size long double has on this host, so the
          // arguments behind it are still found.
          args.ReadBytes(raw, 16);
          memcpy(&ld, raw, std::min(sizeof(ld), sizeof(raw)));
          v = static_cast<double>(ld);
        } else {
          uint64_t bits = args.ReadUnsigned(8);
          memcpy(&v, &bits, sizeof(v));
        }
        int prec = sp.precision;
        if ((conv == 'g' || conv == 'G') && prec == 0) prec = 1;
        char f[16];
        // The C library gets only sign flags and precision, for example %+.*f; width and zero
        // padding are left to Emit.
        snprintf(f, sizeof(f), "%%%s%s.*%c", sp.plus ? "+" : "", sp.space ? " " : "", conv);
        char text[400];
        snprintf(text, sizeof(text), f, prec < 0 ? 6 : prec, v);
        // The limit of 35 characters includes the sign and applies before padding: %f of 1e40
        // needs 48 characters and loses its decimals and last digits.
        std::string body(text, std::min<size_t>(strlen(text), 35));
        std::string prefix;
        // The sign is split off so that zeros go behind it: %08.2f with -3.5 gives -0003.50.
        if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) {
          prefix = body.substr(0, 1);
          body.erase(0, 1);
        }
        // NaN fails the first test and infinity the second, so neither is padded with zeros.
        bool finite = v == v && v - v == 0;
        Emit(out, sp, prefix, body, finite);
        break;
      }
      case 'q':
      case 'Q': {
        if (!windowsLongs) {
          out.Put("<bad format character>", 22);
          break;
        }
        // The size byte comes from the message and can be up to 255; taking the minimum below
        // keeps position within length.
        uint32_t n = static_cast<uint32_t>(args.ReadUnsigned(1));
        if (n == 4 || n == 8) {
          EmitInteger(out, sp, args.ReadUnsigned(n), false, 16, conv == 'Q', false);
        } else {
          // Unknown size: its bytes are skipped, nothing is printed.
          args.position += std::min(n, args.Remaining());
        }
        break;
      }
      // Nothing is stored and no argument is consumed.
      case 'n': break;
      case '%': out.Put('%'); break;
      default: out.Put("<bad format character>", 22); break;
    }
  }
  // A text that fills the buffer exactly gets no NUL; the caller sees a result of at least size
  // and must terminate it.
  if (output && out.written < size) output[out.written] = 0;
  return out.total > INT_MAX ? INT_MAX : static_cast<int>(out.total);
}
