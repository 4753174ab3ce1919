// Feeds arbitrary AMS frames to the ADS indication dispatch and to the confirmation decoders,
// and to the blocking client, whose notification walk hands every sample to its callbacks.
// The frame's data is copied into a block of exactly its size so that any read past it is
// caught; every handler touches all the bytes it was handed.
#include <cstdint>
#include <cstring>
#include <memory>

#include "ams/ads/Ads.h"
#include "ams/ads/AdsSync.h"

namespace {

volatile uint32_t g_sink;

void Touch(const void* p, uint32_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint32_t s = 0;
  for (uint32_t i = 0; i < n; ++i) s += b[i];
  g_sink = s;
}

class Endpoint : public CAds {
 public:
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t n, void* b) override {
    Touch(b, n);
    return 0;
  }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t n,
                 void* b) override {
    Touch(b, n);
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t, uint32_t n, void* b) override {
    Touch(b, n);
    return 0;
  }
  // Servers read exactly the data the indication announces.
  void AdsWriteInd(const AmsAddr_& s, uint32_t id, uint32_t, uint32_t, uint32_t n,
                   void* d) override {
    Touch(d, n);
    AdsWriteRes(s, id, 0);
  }
  void AdsWriteControlInd(const AmsAddr_& s, uint32_t id, uint16_t a, uint16_t ds, uint32_t n,
                          void* d) override {
    Touch(d, n);
    CAds::AdsWriteControlInd(s, id, a, ds, n, d);
  }
  void AdsReadWriteInd(const AmsAddr_& s, uint32_t id, uint32_t, uint32_t, uint32_t, uint32_t wn,
                       void* d) override {
    Touch(d, wn);
    AdsReadWriteRes(s, id, 0, wn, d);
  }
  void AdsDeviceNotificationInd(const AmsAddr_&, uint32_t, uint32_t n,
                                AdsNotificationStream* st) override {
    Touch(st, n);
  }
  void AdsReadDeviceInfoCon(const AmsAddr_&, uint32_t, uint32_t, char* name, AdsVersion) override {
    if (name) Touch(name, static_cast<uint32_t>(std::strlen(name)));
  }
  void AdsReadCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t n, void* d) override {
    if (d) Touch(d, n);
  }
  void AdsReadWriteCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t n, void* d) override {
    if (d) Touch(d, n);
  }
};

// A blocking client, never connected, with callbacks for handles 0 to 3 of every source.
class Client : public CAdsSync {
 public:
  Client() : CAdsSync(0, 0, "Fuzz") {}
  void Register(const AmsAddr_& source) {
    AdsNotificationCallbackPointer p{};
    p.func = &OnSample;
    for (uint32_t h = 0; h < 4; ++h) m_callbacks->Store(source, h, p, ADSNOTIFYCB_FUNC, 0);
  }
  static void OnSample(const AmsAddr_*, AdsNotificationHeader* h, uint32_t) {
    Touch(h, kAdsNotificationHeaderSize + h->cbSampleSize);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < sizeof(AmsHead) || size > 1u << 20) return 0;
  AmsHead head;
  std::memcpy(&head, data, sizeof(head));
  uint32_t len = static_cast<uint32_t>(size - sizeof(AmsHead));
  std::unique_ptr<uint8_t[]> body(new uint8_t[len == 0 ? 1 : len]);
  std::memcpy(body.get(), data + sizeof(AmsHead), len);

  Endpoint ads;
  // Requests and responses alike go through both paths: the split on the state flags is the
  // endpoint's, and each decoder must stand on its own.
  ads.AdsDispatchIndication(head.source, head.invokeId, head.cmdId, len, body.get());
  int err = static_cast<int>(head.errCode);
  if (CAds::AdsConfirmationDataOk(head.cmdId, err, len, body.get()))
    ads.AdsConfirmation(head.source, head.invokeId, head.cmdId, err, body.get());

  static Client* client = new Client;  // one client: its port object is not cheap to build
  client->Register(head.source);
  client->AdsDispatchIndication(head.source, head.invokeId, head.cmdId, len, body.get());
  if (CAds::AdsConfirmationDataOk(head.cmdId, err, len, body.get()))
    client->AdsConfirmation(head.source, head.invokeId, head.cmdId, err, body.get());
  return 0;
}
