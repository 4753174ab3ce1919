// CAdsLog: the printf-style ADS log reporter base. Its AdsReportLog overloads build a
// CAdsLogMessage and hand it to AdsLogMessage, which the ADS endpoints implement by sending the
// message to the logger port and the transports' connection owner overrides. The base delivers
// nothing and answers 1793.
//
// Formats follow printf, with the system's own conversions: %q (a 64-bit value sent with its
// size byte), %p (a 64-bit value) and %a (a text, like %s; a double must never be passed for it).
// The argument list is read as the conversions say, so the compiler's printf check does not apply.
//
// Results: 0 or the result of AdsLogMessage; 1802 when the message cannot take the text or the
// arguments; 1803 for a null or too long format or an unsupported conversion.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "ams/ads/AdsLogMessage.h"

class CAdsLog {
 public:
  // At most this many conversions of a format are examined (one more is listed, then the walk
  // stops).
  static constexpr int kMaxConversions = 16;
  // Longest format text that a report accepts.
  static constexpr uint32_t kMaxFormat = 846;

  CAdsLog() = default;
  virtual ~CAdsLog() = default;

  virtual int AdsLogMessage(CAdsLogMessage& msg);
  virtual const char* AdsGetDeviceName();

  // Format-text form: bit 0x40 of flags cleared, id 0, payload = fmt and its arguments.
  int AdsReportLog(uint32_t flags, const char* fmt, ...);
  // Message-id form: payload = the arguments of fmt only.
  int AdsReportLog(uint32_t flags, uint32_t id, const char* fmt, ...);
  // Appends the arguments of fmt to msg, whose header stays as the caller built it.
  int AdsReportLog(CAdsLogMessage& msg, uint32_t flags, uint32_t id, const char* fmt, ...);
  int AdsReportLog(uint32_t flags, uint32_t id);
  int AdsReportLog(uint32_t flags, uint32_t id, int a);
  int AdsReportLog(uint32_t flags, uint32_t id, int a, int b);
  int AdsReportLog(uint32_t flags, uint32_t id, int a, int b, int c);
  int AdsReportLog(uint32_t flags, uint32_t id, double a);
  int AdsReportLog(uint32_t flags, uint32_t id, double a, double b);
  int AdsReportLog(uint32_t flags, uint32_t id, double a, double b, double c);

  int AdsReportLogVInternal(uint32_t flags, const char* fmt, va_list args);
  int AdsReportLogVInternal(uint32_t flags, uint32_t id, const char* fmt, va_list args);

  // Lists the argument conversions of a printf format into types (room for kMaxConversions + 1
  // characters); 0 or 1803.
  static int ParseFormatString(const char* fmt, uint32_t length, char* types, int& count);
  // Packs count arguments of the listed conversions into msg; 0, 1802 or 1803.
  static int AddArgsToLogMsg(const char* types, CAdsLogMessage& msg, va_list args, int count);

 private:
  int Report(CAdsLogMessage& msg, const char* fmt, va_list args);
  template <typename... T>
  int ReportValues(uint32_t flags, uint32_t id, T... values);
};
