// Feeds arbitrary client requests to the publisher of port 132: every request is answered,
// never read past the written bytes. The first byte picks the service and index group, the next
// two the read length, the rest is the written data (an exact-size copy, so that a read past it
// is seen by the sanitizer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzRecords.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/publishing/MvEventPublisher.h"
#include "eventlogger/texts/MvXmlFormatter.h"

using namespace MvEventLoggerUm;

namespace {

struct Rig {
  FuzzNullAdapter adapter{132};
  MvEventPublisher* publisher;
  MvEventHandler* handler;
  Rig() {
    auto* formatter = new MvXmlFormatter(MvFormatterFolders{});
    formatter->MvAddRef();
    publisher = new MvEventPublisher(&adapter, formatter, nullptr);
    publisher->MvAddRef();
    formatter->MvRelease();
    handler = new MvEventHandler(publisher, nullptr, nullptr);
    handler->MvAddRef();
    publisher->Init(handler, nullptr, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size < 3) return 0;
  static const uint32_t groups[] = {100, 200, 300, 500, 800, 700};
  uint32_t group = groups[(data[0] >> 2) % 6];
  uint32_t readLength = data[1] | (uint32_t{data[2]} << 8);
  std::vector<uint8_t> write(data + 3, data + size);
  void* bytes = write.empty() ? nullptr : write.data();
  uint32_t length = static_cast<uint32_t>(write.size());
  AmsAddr_ client("5.1.2.3.1.1", 33000);
  bool handled = false;
  unsigned before = rig.adapter.answers;
  switch (data[0] & 3) {
    case 0:
      rig.publisher->AdsReadWriteInd(client, 1, group,
                                     group == 800 ? ((data[0] & 64) ? 100 : 5) : 0, readLength,
                                     length, bytes, handled);
      break;
    case 1:
      rig.publisher->AdsWriteInd(client, 1, (data[0] & 4) ? 600 : 100, 0, length, bytes, handled);
      break;
    default:
      rig.publisher->AdsReadInd(client, 1, (data[0] & 4) ? 210 : 200, readLength & 3, readLength,
                                handled);
  }
  if (!handled || rig.adapter.answers != before + 1) __builtin_trap();
  return 0;
}
