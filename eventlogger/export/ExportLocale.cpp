// Locale of an export: taken from the event logger's locale helpers where they are built in;
// otherwise every LCID writes the classic notation.
#include "eventlogger/export/ExportLocale.h"

#if __has_include("eventlogger/LocaleHelper.h")
#include "eventlogger/texts/LocaleHelper.h"
#define MV_HAVE_LOCALE_HELPER 1
#endif

namespace MvEventLoggerUm {

std::locale ExportLocale(int32_t lcid) {
#ifdef MV_HAVE_LOCALE_HELPER
  return MvEventLoggerCommon::LocaleHelper::lcid_to_locale(lcid);
#else
  (void)lcid;
  return std::locale::classic();
#endif
}

}  // namespace MvEventLoggerUm
