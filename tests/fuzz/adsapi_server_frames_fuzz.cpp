// Feeds arbitrary ADS requests to the ADS server object, whose synchronous or asynchronous sink
// (chosen by the first byte) touches every byte it is handed and answers with what the request
// asked for: lent read buffers of the requested size, counts larger than lent, names longer than
// the answer field. The port is not connected, so the answers go nowhere.
#include <cstdint>
#include <cstring>
#include <vector>

#include "adsapi/MvAdsServer.h"

namespace {

volatile uint32_t g_sum;

void Touch(const void* p, int n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint32_t s = 0;
  for (int i = 0; i < n; ++i) s += b[i];
  g_sum = s;
}

template <class I>
class Plain : public I {
 public:
  HRESULT QueryInterface(const _GUID&, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
};

class Sync : public Plain<IMvAdsSync> {
 public:
  HRESULT Write(int, int, int n, void* d) override {
    Touch(d, n);
    return 0;
  }
  HRESULT Read(int, int, int, void*) override { return 0; }
  HRESULT ReadEx(int g, int, int n, void* d, int* got) override {
    memset(d, 0x11, static_cast<size_t>(n));
    *got = g;  // may claim more than was lent
    return 0;
  }
  HRESULT ReadWrite(int g, int, int rn, void* r, int wn, void* w, int* got) override {
    Touch(w, wn);
    memset(r, 0x22, static_cast<size_t>(rn));
    *got = g;
    return 0;
  }
  HRESULT WriteControl(int, int, int n, void* d) override {
    Touch(d, n);
    return E_FAIL;
  }
  HRESULT ReadDeviceInfo(char** name, AdsVersion*) override {
    *name = MvAllocLengthPrefixedString("a device name longer than sixteen");
    return 0;
  }
  HRESULT ReadState(int* a, int* d, int*, void**) override {
    *a = 5;
    *d = 0x12345;
    return 0;
  }
  HRESULT AddDeviceNotification(int, int, AdsNotificationAttrib*, int, int*) override { return 0; }
  HRESULT DelDeviceNotification(int) override { return 0; }
  HRESULT DeviceNotification(AmsAddr_*, int n, AdsNotificationStream* s) override {
    Touch(s, n);
    return 0;
  }
};

class Async : public Plain<IMvAdsAsync> {
 public:
  HRESULT Write(AmsAddr_*, int, int, int, int n, void* d) override {
    Touch(d, n);
    return E_FAIL;
  }
  HRESULT Read(AmsAddr_*, int, int, int, int) override { return 0; }
  HRESULT ReadWrite(AmsAddr_*, int, int, int, int, int n, void* d) override {
    Touch(d, n);
    return E_FAIL;
  }
  HRESULT WriteControl(AmsAddr_*, int, int, int, int n, void* d) override {
    Touch(d, n);
    return 0;
  }
  HRESULT ReadState(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT ReadDeviceInfo(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT AddDeviceNotification(AmsAddr_*, int, int, int, AdsNotificationAttrib* a) override {
    Touch(a, sizeof(*a));
    return E_FAIL;
  }
  HRESULT DelDeviceNotification(AmsAddr_*, int, int) override { return E_FAIL; }
  HRESULT DeviceNotification(AmsAddr_*, int, int n, AdsNotificationStream* s) override {
    Touch(s, n);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + sizeof(AmsHead)) return 0;
  static Sync sync;
  static Async async;
  // Queue size without buffer size: no connect is tried, the sinks are installed.
  static auto* syncServer = [] {
    auto* s = new CComObject<CMvAdsServer>();
    s->AddRef();
    s->ConnectAs(0, &sync, nullptr, nullptr, 0, 1);
    return s;
  }();
  static auto* asyncServer = [] {
    auto* s = new CComObject<CMvAdsServer>();
    s->AddRef();
    s->ConnectAs(0, nullptr, &async, nullptr, 0, 1);
    return s;
  }();
  CMvAdsServer* server = (data[0] & 1) ? asyncServer : syncServer;
  std::vector<uint8_t> frame(data + 1, data + size);
  auto* f = reinterpret_cast<AmsCmd*>(frame.data());
  f->head.cbData = static_cast<uint32_t>(frame.size() - sizeof(AmsHead));
  f->head.stateFlags =
      static_cast<uint16_t>((f->head.stateFlags & ~AMSCMDSF_SYSCMD) | AMSCMDSF_ADSCMD);
  server->OnAmsReceive(f);
  return 0;
}
