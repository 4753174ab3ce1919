// The ADS log reporter: format parsing and argument packing.
#include "ams/ads/AdsLog.h"

#include <cstring>

namespace {

constexpr uint32_t kFormatTextFlag = 0x40;
// Payload room prepared for a format of n characters: n + kPayloadExtra bytes.
constexpr uint32_t kPayloadExtra = 129;

// Compares ASCII ranges, so the result doesn't depend on the locale.
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

int CAdsLog::AdsLogMessage(CAdsLogMessage&) { return static_cast<int>(ADSERR_DEVICE_SRVNOTSUPP); }

const char* CAdsLog::AdsGetDeviceName() { return "Unknown Device"; }

// Walks the text once and writes one character per argument to fetch, in argument order. For
// example "%*d %5.2f%%" gives "*df" and count 3, because "%%" takes no argument. A '%' with no
// conversion after it, as in "100%", fails with 1803.
int CAdsLog::ParseFormatString(const char* fmt, uint32_t length, char* types, int& count) {
  count = 0;
  // Keeps types terminated after each entry and returns true on the 17th. The walk then ends with
  // success and count 17, so the 17 entries and their 0 need 18 characters.
  auto list = [&](char c) {
    types[count++] = c;
    types[count] = 0;
    return count > kMaxConversions;
  };
  types[0] = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (fmt[i] != '%') continue;
    if (i + 1 >= length) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
    ++i;
    // Flags, width and precision; each '*' takes an int argument.
    char conv = 0;
    // Digits, dots and signs are skipped unchecked, since only the conversion letter decides how
    // an argument is fetched.
    for (; i < length; ++i) {
      char c = fmt[i];
      if (IsLetter(c)) break;
      if (c == '%' || c == ',') {
        conv = c;
        break;
      }
      if (c == '*' && list('*')) return 0;
    }
    if (i >= length) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
    bool wide = false;
    if (conv == 0) {
      // A single 'l' is dropped, so "%lu" lists like "%u"; "ll" is remembered, because it changes
      // the size of the argument.
      if (fmt[i] == 'l') {
        if (i + 1 < length && fmt[i + 1] == 'l') {
          wide = true;
          i += 2;
        } else {
          i += 1;
        }
        if (i >= length) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
      }
      conv = fmt[i];
    }
    if (conv == '%') continue;
    if (std::strchr("*EGPQacdefgopqs", conv) != nullptr) {
      if (wide) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
      if (list(conv)) return 0;
    } else if (std::strchr("Xiux", conv) != nullptr) {
      // "ll" is accepted only with these four letters and is listed as 'L', so that
      // AddArgsToLogMsg fetches 8 bytes instead of 4.
      if (list(wide ? 'L' : conv)) return 0;
    } else {
      return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
    }
  }
  return 0;
}

// Fetches each argument with the type its listed character stands for; a wrong character would
// also misread the arguments after it. It works on a copy, so the caller's args stays where it
// was. The first failure ends the loop, with the earlier arguments already in msg.
int CAdsLog::AddArgsToLogMsg(const char* types, CAdsLogMessage& msg, va_list args, int count) {
  va_list ap;
  va_copy(ap, args);
  int result = 0;
  for (int k = 0; k < count && result == 0; ++k) {
    char t = types[k];
    bool ok = true;
    switch (t) {
      case 'd':
      case 'i':
      case 'o':
      case 'u':
      case 'x':
      case 'X':
      case 'c':
      // A char or short arrives promoted to int, so these conversions share one fetch and all
      // enter the message's type list as "%d".
      case '*': ok = msg.Add(va_arg(ap, int)); break;
      case 'e':
      case 'f':
      case 'g':
      case 'E':
      case 'G': ok = msg.Add(va_arg(ap, double)); break;
      case 'p':
      case 'P':
      case 'L': ok = msg.Add(va_arg(ap, long long)); break;
      case 'q':
      case 'Q': {
        long long v = va_arg(ap, long long);
        // Takes 9 payload bytes, the size byte 8 and then the value, where 'p' and 'L' take 8.
        ok = msg.Add(static_cast<unsigned char>(8), &v);
        break;
      }
      case 's':
      // A null text is refused by Add and so ends in 1802.
      case 'a': ok = msg.Add(static_cast<const char*>(va_arg(ap, const char*))); break;
      default: result = static_cast<int>(ADSERR_DEVICE_INVALIDPARM); continue;
    }
    if (!ok) result = static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  }
  va_end(ap);
  return result;
}

// The whole format is parsed before anything is packed, so an unsupported conversion leaves msg
// unchanged. AdsLogMessage is reached only when every listed argument fitted.
int CAdsLog::Report(CAdsLogMessage& msg, const char* fmt, va_list args) {
  char types[kMaxConversions + 2];
  int count = 0;
  int r = ParseFormatString(fmt, static_cast<uint32_t>(std::strlen(fmt)), types, count);
  if (r != 0) return r;
  r = AddArgsToLogMsg(types, msg, args, count);
  if (r != 0) return r;
  return AdsLogMessage(msg);
}

int CAdsLog::AdsReportLogVInternal(uint32_t flags, const char* fmt, va_list args) {
  if (fmt == nullptr) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
  size_t n = std::strlen(fmt);
  if (n > kMaxFormat) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
  // Adding to a message never grows it, so room is reserved up front. The text and its 0 take n +
  // 1 bytes, which leaves at least 128 for arguments, enough for sixteen 8-byte values; long
  // string arguments can still run out and give 1802.
  uint32_t need = static_cast<uint32_t>(n) + kPayloadExtra;
  CAdsLogMessage msg(flags & ~kFormatTextFlag, 0, need);
  // The constructor can't report a failed allocation; a message that needed a block but is still
  // inline shows it.
  if (need > CAdsLogMessage::kInlineCapacity && !msg.IsGrown())
    return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  // The text must go in before the arguments, as it leads both the payload and the type list.
  if (!msg.Add(fmt)) return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  return Report(msg, fmt, args);
}

// The format only tells how to read the arguments and is not sent; flags pass through unmasked.
int CAdsLog::AdsReportLogVInternal(uint32_t flags, uint32_t id, const char* fmt, va_list args) {
  if (fmt == nullptr) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
  size_t n = std::strlen(fmt);
  if (n > kMaxFormat) return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
  uint32_t need = static_cast<uint32_t>(n) + kPayloadExtra;
  CAdsLogMessage msg(flags, id, need);
  if (need > CAdsLogMessage::kInlineCapacity && !msg.IsGrown())
    return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  return Report(msg, fmt, args);
}

int CAdsLog::AdsReportLog(uint32_t flags, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = AdsReportLogVInternal(flags, fmt, args);
  va_end(args);
  return r;
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int r = AdsReportLogVInternal(flags, id, fmt, args);
  va_end(args);
  return r;
}

// The unnamed flags and id are ignored. The format length is checked against the capacity of msg,
// not kMaxFormat, and the arguments must fit in the room msg has left.
int CAdsLog::AdsReportLog(CAdsLogMessage& msg, uint32_t, uint32_t, const char* fmt, ...) {
  if (fmt == nullptr || std::strlen(fmt) > msg.GetCapacity())
    return static_cast<int>(ADSERR_DEVICE_INVALIDPARM);
  va_list args;
  va_start(args, fmt);
  int r = Report(msg, fmt, args);
  va_end(args);
  return r;
}

// The static type of each value picks the Add overload, so no format is needed. The message stays
// in its inline buffer.
template <typename... T>
int CAdsLog::ReportValues(uint32_t flags, uint32_t id, T... values) {
  CAdsLogMessage msg(flags, id);
  // Adds from left to right and stops at the first failure; with no values the fold is true, so a
  // message without payload is still delivered.
  bool ok = (msg.Add(values) && ...);
  if (!ok) return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  return AdsLogMessage(msg);
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id) { return ReportValues(flags, id); }

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, int a) { return ReportValues(flags, id, a); }

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, int a, int b) {
  return ReportValues(flags, id, a, b);
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, int a, int b, int c) {
  return ReportValues(flags, id, a, b, c);
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, double a) {
  return ReportValues(flags, id, a);
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, double a, double b) {
  return ReportValues(flags, id, a, b);
}

int CAdsLog::AdsReportLog(uint32_t flags, uint32_t id, double a, double b, double c) {
  return ReportValues(flags, id, a, b, c);
}
