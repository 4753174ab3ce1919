// The driver log: threshold, per-thread message level and the four writers (plain or colour,
// each with or without a time stamp). Each message is written with one output call.
#include "paldrvum/MvLog.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "paldrvum/MvPalDrvUm.h"

namespace {

// Filters driver messages by level and writes them in one of four styles. mv_pal_init_log picks
// the style and mv_pal_set_log_level moves the threshold; both values are atomics, so threads may
// log while they change. mvlog and mv_pal_log collect their arguments for vmvlog, which notes the
// level for the thread and hands the message to Write. PalPrint bypasses level and style and goes
// to standard output.
enum Writer { kPlain, kPlainTime, kColour, kColourTime };

std::atomic<int> g_threshold{5};
std::atomic<int> g_writer{kPlain};
// Carries the level from vmvlog to the colour choice in Write; being per thread, it cannot be
// changed by another thread's message.
thread_local unsigned t_level = 0;

const char kEsc = '\x1B';

// Formats with printf semantics into a text of any length.
std::string Format(const char* format, va_list arguments) {
  // A formatting pass uses up its va_list, so both passes work on a copy and the second can start
  // afresh.
  va_list copy;
  va_copy(copy, arguments);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return "Error formatting message";
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  // The extra byte takes the NUL of vsnprintf and is cut off by the resize: 600 characters need
  // 601 bytes here.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  va_copy(copy, arguments);
  n = vsnprintf(text.data(), text.size(), format, copy);
  va_end(copy);
  if (n < 0) return "Error formatting message";
  text.resize(n);
  return text;
}

// "%H:%M:%S.nnnnnnnnn" of the real-time clock in local time, or false.
bool TimeText(std::string& out) {
  timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return false;
  tm local;
  if (!localtime_r(&ts.tv_sec, &local)) return false;
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%H:%M:%S", &local);
  if (n == 0) return false;
  // Padding to nine digits keeps the fraction right: 5000000 ns prints as .005000000.
  snprintf(buf + n, sizeof buf - n, ".%09ld", static_cast<long>(ts.tv_nsec));
  out = buf;
  return true;
}

// Levels 0 to 3 are red, 4 and 5 bold, and the 0 for higher levels makes Coloured add no sequence.
int ColourCode(unsigned level) {
  if (level <= 3) return 31;
  if (level <= 5) return 1;
  return 0;
}

// ESC "[;" code "m" text ESC "[0m" with the trailing line ends kept after the reset.
std::string Coloured(const std::string& text, int code) {
  if (code == 0) return text;
  // The reset has to come before the line end: "x\n" becomes the colour start, x, the reset, then
  // the newline.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::string out;
  out += kEsc;
  out += "[;" + std::to_string(code) + "m";
  out.append(text, 0, end);
  out += kEsc;
  out += "[0m";
  out.append(text, end, std::string::npos);
  return out;
}

int WriteAll(FILE* stream, const std::string& line) {
  if (fwrite(line.data(), 1, line.size(), stream) != line.size()) return -1;
  return static_cast<int>(line.size());
}

int Write(FILE* stream, int savedErrno, const char* format, va_list arguments) {
  int writer = g_writer.load(std::memory_order_relaxed);
  // Restored so that a %m in the format shows the caller's error. Format also runs before
  // TimeText, whose calls may change errno.
  errno = savedErrno;
  if (writer == kPlain) return vfprintf(stream, format, arguments);
  std::string message = Format(format, arguments);
  std::string stamp;
  bool haveTime = TimeText(stamp);
  switch (writer) {
    case kPlainTime: {
      std::string line = haveTime ? "[" + stamp + "] " : std::string("[<time not found>] ");
      return WriteAll(stream, line + message);
    }
    case kColour: return WriteAll(stream, Coloured(message, ColourCode(t_level)));
    default: {
      std::string head = haveTime ? Coloured("[" + stamp + "]", 32) : "[<time not found>]";
      std::string body = Coloured(message, ColourCode(t_level));
      if (WriteAll(stream, head + body) < 0) return -1;
      return static_cast<int>(head.size() + body.size());
    }
  }
}

}  // namespace

int vmvlog(unsigned level, const char* format, va_list arguments) {
  int saved = errno;
  int threshold = g_threshold.load(std::memory_order_relaxed);
  // -1 is tested by itself because, as an unsigned value, it would be the highest threshold and
  // let everything pass.
  if (threshold == -1 || level > static_cast<unsigned>(threshold)) return 0;
  t_level = level;
  int r = Write(stderr, saved, format, arguments);
  fflush(stderr);
  errno = saved;
  return r;
}

int mvlog(unsigned level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = vmvlog(level, format, ap);
  va_end(ap);
  return r;
}

void PalPrint(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vprintf(format, ap);
  va_end(ap);
  fflush(stdout);
}

extern "C" {

void mv_pal_init_log(void) {
  bool terminal = isatty(STDERR_FILENO) == 1;
  bool stamps;
  // A leading '0' turns stamps off and another first character turns them on. Without the
  // variable, stamps appear when standard error is not a terminal.
  const char* env = getenv("MV_LOG_TIMESTAMPS");
  if (env)
    stamps = env[0] != '0';
  else
    stamps = !terminal;
  const char* term = getenv("TERM");
  bool colour = term && (strstr(term, "color") || strstr(term, "xterm")) && terminal;
  int writer = colour ? (stamps ? kColourTime : kColour) : (stamps ? kPlainTime : kPlain);
  g_writer.store(writer, std::memory_order_relaxed);
}

void mv_pal_set_log_level(int level) { g_threshold.store(level, std::memory_order_relaxed); }

void mv_pal_deinit_log(void) {}

int mv_pal_log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // A negative level becomes a huge unsigned one, so it is dropped under any threshold of 0 or
  // more.
  int r = vmvlog(static_cast<unsigned>(level), format, ap);
  va_end(ap);
  return r;
}
}
