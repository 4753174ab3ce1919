// Time cells of the CSV export.
#include "eventlogger/export/ExportTimeCell.h"

#include <string_view>

#include "eventlogger/texts/TimeConversions.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::TimeConversions;

namespace {

constexpr size_t kTextSize = 256;  // a time text is cut to 255 characters

// The fraction digits of the settings: the signed 16-bit value widened with its sign, so -1
// means automatic and other negative values write 9 digits.
uint64_t Digits(const MvExportSettings::TimeFormat& tf) {
  return static_cast<uint64_t>(int64_t{tf.digits});
}

}  // namespace

void SerializeFiletime(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column,
                       int64_t time, const MvExportSettings& settings) {
  if (time == 0) return;
  uint64_t t = static_cast<uint64_t>(time);
  char text[kTextSize];
  if (!settings.timeFormat) {
    TimeConversions::FiletimeToLocalizedTime(t, false, 3, 0, text, sizeof text);
    csv.AddValue(column, text);
    return;
  }
  const MvExportSettings::TimeFormat& tf = *settings.timeFormat;
  bool utc = tf.local == 0;
  uint64_t digits = Digits(tf);
  switch (tf.kind) {
    case 1:
      TimeConversions::FiletimeToIso8601(t, utc, digits, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 2:
      TimeConversions::FiletimeToIecDateAndTime(t, utc, digits, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 3: csv.AddValue(column, TimeConversions::FiletimeToOleDate(t)); break;
    case 4:
      TimeConversions::FiletimeToLocalizedTime(t, utc, digits, tf.lcid, text, sizeof text);
      csv.AddValue(column, text);
      break;
    case 5: {
      std::string pattern = tf.pattern;
      TimeConversions::EmplaceDecimal(t, pattern, digits);
      std::string out = TimeConversions::FormatFileTime(t, utc, tf.lcid, pattern);
      if (out.size() > 255) out.resize(255);
      csv.AddValue(column, out.c_str());
      break;
    }
    default: csv.AddValue(column, time); break;
  }
}

ExportTimeCells::ExportTimeCells(const MvExportSettings& settings) : m_settings(settings) {
  if (!settings.timeFormat) {
    m_split = true;
    m_utc = false;
    m_digits = 3;
    return;
  }
  const MvExportSettings::TimeFormat& tf = *settings.timeFormat;
  m_kind = tf.kind;
  m_utc = tf.local == 0;
  m_lcid = tf.lcid;
  uint64_t digits = Digits(tf);
  // Automatic digits depend on the value, not only on its place.
  m_split =
      (tf.kind == 1 || tf.kind == 2 || tf.kind == 4) && digits != TimeConversions::kAutoDigits;
  m_digits = digits > 9 ? 9 : static_cast<size_t>(digits);
}

size_t ExportTimeCells::Text(uint64_t time, uint64_t digits, char* out) const {
  switch (m_kind) {
    case 1: return TimeConversions::FiletimeToIso8601(time, m_utc, digits, out, kTextSize);
    case 2: return TimeConversions::FiletimeToIecDateAndTime(time, m_utc, digits, out, kTextSize);
    default:
      return TimeConversions::FiletimeToLocalizedTime(time, m_utc, digits, m_lcid, out, kTextSize);
  }
}

void ExportTimeCells::Fraction(uint64_t time, std::string& out) const {
  if (m_digits == 0) return;
  // Seven digits of 100 ns, then zeros; cut, never rounded.
  char nine[10];
  uint32_t f = static_cast<uint32_t>(time % TimeConversions::kIntervalsPerSecond);
  for (int i = 6; i >= 0; --i, f /= 10) nine[i] = static_cast<char>('0' + f % 10);
  nine[7] = nine[8] = '0';
  out += '.';
  out.append(nine, m_digits);
}

void ExportTimeCells::Add(MvEventLoggerCommon::IMvExportSerializer& csv, const char* column,
                          int64_t time, unsigned slot) {
  if (time == 0) return;
  if (!m_split || slot >= std::size(m_seconds)) {
    SerializeFiletime(csv, column, time, m_settings);
    return;
  }
  uint64_t t = static_cast<uint64_t>(time);
  uint64_t seconds = t / TimeConversions::kIntervalsPerSecond;
  Second& s = m_seconds[slot];
  if (!s.known || s.seconds != seconds) Learn(s, t);
  if (!s.split) {
    SerializeFiletime(csv, column, time, m_settings);
    return;
  }
  m_text = s.head;
  Fraction(t, m_text);
  m_text += s.tail;
  if (m_text.size() >= kTextSize) m_text.resize(kTextSize - 1);
  csv.AddValue(column, m_text.c_str());
}

// The text of the time with its digits and without them: the digits stand at the first place
// where the two differ, and the rest must be the same on both sides of them. Otherwise (the
// digits found no place) the second's times are made one by one.
void ExportTimeCells::Learn(Second& s, uint64_t time) {
  char with[kTextSize], without[kTextSize];
  size_t n = Text(time, m_digits, with);
  size_t m = Text(time, 0, without);
  std::string digits;
  Fraction(time, digits);
  size_t at = 0;
  while (at < m && with[at] == without[at]) ++at;
  s.known = true;
  s.seconds = time / TimeConversions::kIntervalsPerSecond;
  s.split = n == m + digits.size() &&
            digits.compare(0, digits.size(), with + at, digits.size()) == 0 &&
            std::string_view(with + at + digits.size(), n - at - digits.size()) ==
                std::string_view(without + at, m - at) &&
            n < kTextSize - 1;
  if (s.split) {
    s.head.assign(without, at);
    s.tail.assign(without + at, m - at);
  }
}

}  // namespace MvEventLoggerUm
