// Feeds arbitrary bytes to the readers of the export and clear settings, in the JSON form (first
// byte even) or the binary form (odd), then builds their SQL texts, and runs a custom time
// pattern read from the request through the time conversions: never a crash, never a read past
// the payload.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/history/MvClearSettings.h"
#include "eventlogger/export/MvExportSettings.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/texts/TimeConversions.h"

using namespace MvEventLoggerCommon;
using namespace MvEventLoggerUm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<char> bytes(data + 1, data + size);
  IMvStreamReader* r =
      (data[0] & 1)
          ? static_cast<IMvStreamReader*>(new MvBinaryStreamReader(bytes.data(), bytes.size()))
          : new MvJsonStreamReader(bytes.data(), bytes.size());
  r->MvAddRef();
  if (data[0] & 2) {
    MvClearSettings c;
    c.Serialize(r);
    (void)c.CreateQuery();
  } else {
    MvExportSettings e;
    e.Serialize(r);
    (void)e.CreateQuery();
    if (e.timeFormat) {
      std::string p = e.timeFormat->pattern;
      TimeConversions::EmplaceDecimal(133000000001234567, p,
                                      static_cast<uint64_t>(int64_t{e.timeFormat->digits}));
      (void)TimeConversions::FormatFileTime(133000000001234567, true, 0, p);
    }
  }
  r->MvRelease();
  return 0;
}
