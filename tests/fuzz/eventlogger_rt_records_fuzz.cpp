// Feeds arbitrary ADS writes to the real-time logger endpoint of port 130, as the real-time
// logger's address: every record is handled or refused with an answer, never read past the
// written bytes. The first byte picks the index group (100 or 500), the rest is the write.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/core/MvEventLoggerUm.h"

using namespace MvEventLoggerUm;

namespace {

// A port that answers nothing and counts the write responses.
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
  int AdsReadRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override { return 0; }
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
  AmsAddr_ GetAmsAddress() override { return AmsAddr_("5.1.2.3.1.1", 130); }
  int64_t GetAdsTime() override { return 0; }
  unsigned answers = 0;
};

struct Rig {
  NullAdapter adapter;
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
