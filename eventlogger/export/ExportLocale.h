// The locale with which the export writes numbers and times for a language: the language's
// locale with digit grouping switched off, or the classic notation when this system lacks it.
#pragma once

#include <cstdint>
#include <locale>

namespace MvEventLoggerUm {

std::locale ExportLocale(int32_t lcid);

}  // namespace MvEventLoggerUm
