// Feeds arbitrary client requests to the publisher of port 132: every request is answered,
// never read past the written bytes. The first byte picks the service and index group, the next
// two the read length, the rest is the written data (an exact-size copy, so that a read past it
// is seen by the sanitizer).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/publishing/MvEventPublisher.h"
#include "eventlogger/texts/MvXmlFormatter.h"

using namespace MvEventLoggerUm;

namespace {

// A port that sends nothing and counts every answer.
class NullAdapter : public IAdsAdapter {
 public:
  uint32_t MvAddRef() override { return 1; }
  uint32_t MvRelease() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  bool IsConnected() override { return true; }
  bool Connect() override { return true; }
  bool Disconnect() override { return true; }
  void EnableAmsPort() override {}
  void DisableAmsPort() override {}
  void Adapt(IAdsAdaptee*) override {}
  void* AdsAlloc(uint32_t) override { return nullptr; }
  void AdsFree(void*) override {}
  int AdsReadReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  void AdsReadInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  int AdsReadRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    ++answers;
    return 0;
  }
  void AdsReadCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, const void*) override {
    return 0;
  }
  void AdsWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteRes(const AmsAddr_&, uint32_t, uint32_t) override {
    ++answers;
    return 0;
  }
  void AdsWriteCon(const AmsAddr_&, uint32_t, uint32_t) override {}
  int AdsReadWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      const void*) override {
    return 0;
  }
  void AdsReadWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       void*) override {}
  int AdsReadWriteRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    ++answers;
    return 0;
  }
  void AdsReadWriteCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsAddDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int AdsDelDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t) override { return 0; }
  int AdsDeviceNotificationReq(const AmsAddr_&, uint32_t, uint32_t,
                               const AdsNotificationStream*) override {
    return 0;
  }
  AmsAddr_ GetAmsAddress() override { return AmsAddr_("5.1.2.3.1.1", 132); }
  int64_t GetAdsTime() override { return 0; }
  unsigned answers = 0;
};

struct Rig {
  NullAdapter adapter;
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
