// Feeds arbitrary ADS writes to the real-time logger endpoint of port 130, as the real-time
// logger's address: every record is handled or refused with an answer, never read past the
// written bytes. The first byte picks the index group (100 or 500), the rest is the write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "FuzzRecords.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/core/MvEventLoggerUm.h"

using namespace MvEventLoggerUm;

namespace {

struct Rig {
  FuzzNullAdapter adapter{130};
  MvEventHandler* handler;
  CMvEventLoggerUm* endpoint;
  Rig() {
    handler = new MvEventHandler(nullptr, nullptr, nullptr);
    handler->MvAddRef();
    endpoint = new CMvEventLoggerUm(&adapter, handler, nullptr);
    endpoint->MvAddRef();
    endpoint->OnConnect();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  if (size == 0) return 0;
  uint32_t group = (data[0] & 1) ? 500 : 100;
  // An exact-size copy, so that a read past the write is seen by the sanitizer.
  std::vector<uint8_t> write(data + 1, data + size);
  bool handled = false;
  unsigned before = rig.adapter.answers;
  rig.endpoint->AdsWriteInd(rig.endpoint->Peer(), 1, group, 0, static_cast<uint32_t>(write.size()),
                            write.empty() ? nullptr : write.data(), handled);
  if (!handled || rig.adapter.answers != before + 1) __builtin_trap();
  for (const auto& e : rig.handler->GetActiveEventEntities()) (void)e;
  rig.handler->OnAlarmHandlingStarted(0);
  return 0;
}
