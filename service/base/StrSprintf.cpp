// printf into a growing std::string (see StrSprintf.h).
#include "service/base/StrSprintf.h"

#include <cstdarg>
#include <cstdio>

// Both functions format with vsnprintf in at most two passes: the first measures while it writes,
// and only text too long for its buffer is formatted again at the exact size. The second pass
// needs its own va_copy, because the first one consumes args.
int str_sprintf(std::string& out, const char* format, ...) {
  if (format == nullptr) {
    out.clear();
    return -1;
  }
  if (out.capacity() < 64) out.reserve(64);
  out.resize(out.capacity());
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(out.data(), out.size() + 1, format, args);
  // The buffer holds size() characters plus the terminator: at size 64, a text of 64 fits and one
  // of 65 needs the second pass.
  if (n >= 0 && static_cast<size_t>(n) > out.size()) {
    out.resize(static_cast<size_t>(n));
    n = vsnprintf(out.data(), out.size() + 1, format, copy);
  }
  va_end(copy);
  va_end(args);
  if (n < 0) {
    out.clear();
    return n;
  }
  out.resize(static_cast<size_t>(n));
  return n;
}

std::string str_printf(const char* format, ...) {
  std::string out;
  if (format == nullptr) return out;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = vsnprintf(small, sizeof(small), format, args);
  // 255 characters fit beside the terminator; 256 take the exact-size branch.
  if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    out.resize(static_cast<size_t>(n));
    if (vsnprintf(out.data(), out.size() + 1, format, copy) < 0) out.clear();
  }
  va_end(copy);
  va_end(args);
  return out;
}
