// The result object of a settings validation.
#include "eventlogger/base/MvValidationResult.h"

#include <cstring>

namespace MvEventLoggerCommon {

// Hands out the description in two steps: a null buffer yields the needed size including the final
// 0, a second call copies what fits.
int32_t MvValidationResult::GetDescription(char* buffer, uint32_t& size) {
  uint64_t needed = uint64_t{m_description.size()} + 1;
  if (buffer == nullptr) {
    size = static_cast<uint32_t>(needed);
    return MV_S_OK;
  }
  if (m_description.empty()) {
    if (size == 0) return MV_E_INVALIDSIZE;
    buffer[0] = 0;
    size = 1;
    return MV_S_OK;
  }
  // For "abcdef" and size 4, needed is 7 and n is 4: "abc" and a 0 are stored, and 24 is returned.
  uint64_t n = size < needed ? size : needed;
  if (n == 0) return MV_E_INVALIDSIZE;
  std::memcpy(buffer, m_description.data(), n - 1);
  buffer[n - 1] = 0;
  size = static_cast<uint32_t>(n);
  return n == needed ? MV_S_OK : 24;
}

}  // namespace MvEventLoggerCommon
