// Syslog output: vsyslog, or RFC 3164 lines on a Unix datagram socket.
#include "platform/OsUserSyslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Indexed by tm_mon (0 to 11); fixed English names keep the timestamp independent of the locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

void OsUserSyslogFormatLine(char* out, unsigned long size, int level, const char* text) {
  if (out == nullptr || size == 0) return;
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char host[256] = "localhost";
  // The last byte is held back and zeroed below, since a truncated name may come without a
  // terminator.
  if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == 0) strcpy(host, "localhost");
  host[sizeof(host) - 1] = 0;
  // The host field ends at the first dot (RFC 3164 asks for the name without the domain).
  if (char* dot = strchr(host, '.')) *dot = 0;
  // Masking keeps the level out of the facility bits: LOG_DAEMON is 24, so level 6 gives <30>.
  int pri = LOG_DAEMON | (level & 7);
  snprintf(out, size, "<%d>%s %2d %02d:%02d:%02d %s %s[%d]: %s", pri, kMonths[tm.tm_mon % 12],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, host, program_invocation_short_name,
           static_cast<int>(getpid()), text ? text : "");
}

bool OsUserSyslogV(const char* socketPath, int level, const char* format, va_list args) {
  if (socketPath == nullptr || socketPath[0] == 0) {
    vsyslog(level, format, args);
    return true;
  }
  // The process's log mask (setlogmask) filters socket lines as it filters syslog lines.
  if ((setlogmask(0) & LOG_MASK(level & 7)) == 0) return true;
  // Measuring the text consumes a va_list, so it runs on a copy and `args` stays usable for the
  // real formatting.
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0) return false;
  std::string text(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  // The extra 512 bytes are room for the header; a line that still does not fit is cut by
  // snprintf. The resize after formatting drops the unused zero bytes, so they are not sent.
  std::string line(text.size() + 512, '\0');
  OsUserSyslogFormatLine(line.data(), line.size(), level, text.c_str());
  line.resize(strlen(line.c_str()));

  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminator, which the strcpy below relies on.
  if (strlen(socketPath) >= sizeof(addr.sun_path)) return false;
  strcpy(addr.sun_path, socketPath);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = sendto(fd, line.data(), line.size(), MSG_NOSIGNAL,
                  reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  } while (sent < 0 && errno == EINTR);
  // close may change errno, so the value left by sendto is put back for the caller.
  int err = errno;
  close(fd);
  errno = err;
  return sent == static_cast<ssize_t>(line.size());
}
