// The daemon's syslog writer (see MvLogSyslog.h). The socket value is read from the registry at
// every call, so a changed setting takes effect at the next line.
#include "sysutil/syslog/MvLogSyslog.h"

#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserSyslog.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace {

// The "SyslogSocket" value of the system key, or empty text.
void ReadSyslogSocket(char* out, DWORD size) {
  out[0] = 0;
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return;
  DWORD type = 0, n = size;
  if (OsRegQueryValueExA(key, "SyslogSocket", nullptr, &type, reinterpret_cast<BYTE*>(out), &n) !=
          ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    out[0] = 0;
    return;
  }
  out[size - 1] = 0;
}

}  // namespace

void mv_log_vsyslog(int level, const char* format, va_list args) {
  if (format == nullptr) return;
  char buf[257];
  size_t n = strlen(format);
  if (n >= 1 && n <= 256 && format[n - 1] == '\n') {
    memcpy(buf, format, n - 1);
    buf[n - 1] = 0;
    format = buf;
  }
  char path[512];
  ReadSyslogSocket(path, sizeof(path));
  OsUserSyslogV(path, level, format, args);
}

void mv_log_syslog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  mv_log_vsyslog(level, format, args);
  va_end(args);
}
