// Locale of an export: the event logger's cached locale of the LCID (digit grouping off), or the
// classic notation where this system lacks the language's locale.
#include "eventlogger/export/ExportLocale.h"

#include "eventlogger/texts/LocaleHelper.h"

namespace MvEventLoggerUm {

std::locale ExportLocale(int32_t lcid) {
  return MvEventLoggerCommon::LocaleHelper::lcid_to_locale(lcid);
}

}  // namespace MvEventLoggerUm
