// Whether this machine has a named locale, asked of the C library directly (never through the
// event logger's own locale code, which the tests check).
#pragma once

#include <locale.h>

inline bool HasLocale(const char* name) {
  locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
  if (l == static_cast<locale_t>(0)) return false;
  freelocale(l);
  return true;
}
