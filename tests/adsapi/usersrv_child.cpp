// A user-server program for the tests, built outside libMvSystem: it loads the library with
// dlopen and uses only its exported entry points. What it does is chosen by its base name
// (semaphore kind, whose only argument is that name) or by its first argument (ADS kinds):
//   ok_*        semaphore queue; answers message n with n * 0x10 (stop with E_FAIL), ends
//               after quit
//   noqueue_*   never creates its queue
//   exitinit_*  creates its queue and ends before answering init
//   slowstart_* like ok, but answers start only after 1500 ms
//   hangstart_* like ok, but never answers start
//   hangstop_*  like ok, but never answers stop
//   adsq -umRuntime=ADDR:PORT          ADS queue; answers as ok_*
//   adsreinit SEM -umRuntime=ADDR:PORT like adsq, but initialises its queue again (a new port
//                                      and a new registration) after answering init, then
//                                      posts the named semaphore SEM
//   adsstate|adsrun PORT ADDR          ADS server on PORT, up in IDLE or RUN, following
//                                      WriteControl; ends on SHUTDOWN with device state 2
//   selftest ADDR                      server and client objects talking ADS; exit code 0 on
//                                      success, else the number of the failed step
#include <dlfcn.h>
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adsapi/MvAdsInterfaces.h"
#include "adsapi/MvServer.h"
#include "tests/TestSignal.h"

#ifndef MVSYSTEM_LIB
#error "MVSYSTEM_LIB names the library to load"
#endif

namespace {
typedef HRESULT (*CreateObjectFn)(const _GUID*, const _GUID*, void**);
typedef HRESULT (*CreateQueueExFn)(IMvServerMsgQueue**, const _GUID*);
typedef HRESULT (*CreateQueueFn)(IMvServerMsgQueue**);
typedef HRESULT (*CreateServerFn)(IMvAdsServer**);
typedef HRESULT (*CreateClientFn)(IMvAdsClient**);

void* g_lib;
template <class F>
F Sym(const char* name) {
  void* p = dlsym(g_lib, name);
  if (!p) _exit(90);
  return reinterpret_cast<F>(p);
}
const _GUID* Guid(const char* name) { return Sym<const _GUID*>(name); }

// Points this process's router link at ADDR:1 through an ADS queue's "Address" parameter.
void SetRouterAddress(const std::string& addr) {
  IMvServerMsgQueue* q = nullptr;
  if (Sym<CreateQueueExFn>("CreateMvServerMsgQueueEx")(&q, &CLSID_MvServerAdsMsgQueue) != 0)
    _exit(91);
  std::string text = addr + ":1";
  if (static_cast<IMvServerMsgQueue2*>(q)->SetInitParameter("Address", text.c_str()) != 0)
    _exit(92);
  q->Release();
}

// The named semaphore that tells the test that the queue registered again (its registration
// was answered); the child starts with an empty environment, so the name comes as an argument.
const char* g_reinitSem = nullptr;
void AnnounceReinit() {
  if (g_reinitSem == nullptr) return;
  sem_t* sem = sem_open(g_reinitSem, 0);
  if (sem == SEM_FAILED) return;
  sem_post(sem);
  sem_close(sem);
}

int RunQueue(IMvServerMsgQueue* q, bool slowStart, bool hangStop, bool reinit = false,
             bool hangStart = false) {
  for (;;) {
    int id = 0;
    if (q->GetMessage(id) != 0) return 3;
    if (id == MvServerMsgStart && slowStart) usleep(1500 * 1000);
    if (id == MvServerMsgStart && hangStart) pause();
    if (id == MvServerMsgStop && hangStop) pause();
    HRESULT answer = id * 0x10;
    if (id == MvServerMsgStop) answer = E_FAIL;
    if (id == MvServerMsgQuit) answer = 0;
    q->SendResponse(answer);
    if (id == MvServerMsgQuit) return 0;
    if (id == MvServerMsgInit && reinit) {
      if (q->Init("adsq") != 0) return 6;
      AnnounceReinit();
    }
  }
}

int SemaphoreKind(const std::string& base) {
  std::string mode = base.substr(0, base.find('_'));
  if (mode == "noqueue") {
    pause();
    return 0;
  }
  IMvServerMsgQueue* q = nullptr;
  if (Sym<CreateQueueFn>("CreateMvServerMsgQueue")(&q) != 0) return 1;
  if (q->Init(base.c_str()) != 0) return 2;
  if (mode == "exitinit") return 0;
  int rc = RunQueue(q, mode == "slowstart", mode == "hangstop", false, mode == "hangstart");
  q->Release();
  return rc;
}

int AdsQueue(const char* arg, bool reinit) {
  const char* prefix = "-umRuntime=";
  if (strncmp(arg, prefix, strlen(prefix)) != 0) return 4;
  IMvServerMsgQueue* q = nullptr;
  if (Sym<CreateQueueExFn>("CreateMvServerMsgQueueEx")(&q, &CLSID_MvServerAdsMsgQueue) != 0)
    return 1;
  auto* q2 = static_cast<IMvServerMsgQueue2*>(q);
  if (q2->SetInitParameter("Address", arg + strlen(prefix)) != 0) return 5;
  if (q->Init("adsq") != 0) return 2;
  int rc = RunQueue(q, false, false, reinit);
  q->Release();
  return rc;
}

// A synchronous sink with a fixed answer per call; counts nothing, owns no references.
class SyncSink : public IMvAdsSync {
 public:
  std::atomic<int> state{ADSSTATE_IDLE};
  std::atomic<bool> shutdown{false};
  MvTestSignal controlled;  // raised after each state change
  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMvAdsSync)) {
      *out = this;
      return 0;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT Write(int, int, int, void*) override { return 0; }
  HRESULT Read(int, int, int, void*) override { return E_NOTIMPL; }
  HRESULT ReadEx(int group, int offset, int length, void* data, int* got) override {
    int n = length < 4 ? length : 4;
    for (int i = 0; i < n; ++i) static_cast<uint8_t*>(data)[i] = static_cast<uint8_t>(group + i);
    *got = n;
    return 0;
  }
  HRESULT ReadWrite(int, int, int, void*, int, void*, int* got) override {
    *got = 0;
    return 0;
  }
  HRESULT WriteControl(int adsState, int deviceState, int, void*) override {
    state = adsState == ADSSTATE_START ? ADSSTATE_RUN : adsState;
    if (adsState == ADSSTATE_SHUTDOWN && deviceState == 2) shutdown = true;
    controlled.Raise();
    return 0;
  }
  HRESULT ReadDeviceInfo(char**, AdsVersion*) override { return E_NOTIMPL; }
  HRESULT ReadState(int* adsState, int* deviceState, int*, void**) override {
    *adsState = state;
    *deviceState = 7;
    return 0;
  }
  HRESULT AddDeviceNotification(int, int, AdsNotificationAttrib*, int, int*) override {
    return E_NOTIMPL;
  }
  HRESULT DelDeviceNotification(int) override { return E_NOTIMPL; }
  HRESULT DeviceNotification(AmsAddr_*, int, AdsNotificationStream*) override { return 0; }
};

int AdsState(bool run, int port, const std::string& addr) {
  SetRouterAddress(addr);
  IMvAdsServer* server = nullptr;
  if (Sym<CreateServerFn>("CreateAdsServer")(&server) != 0) return 1;
  SyncSink sink;
  sink.state = run ? ADSSTATE_RUN : ADSSTATE_IDLE;
  if (server->ConnectAs(port, &sink, nullptr, nullptr, 0, 0) != 0) return 2;
  if (!sink.controlled.WaitUntil([&] { return sink.shutdown.load(); }, std::chrono::seconds(60)))
    return 5;
  // The shutdown's answer leaves on the server's receive thread after the sink has returned,
  // and that thread answers a read of the server's state only after it: once such a read is
  // answered, the port can go.
  IMvAdsClient* probe = nullptr;
  IMvAdsSync* sync = nullptr;
  int adsState = 0, deviceState = 0, length = 0, rc = 3;
  void* data = nullptr;
  if (Sym<CreateClientFn>("CreateAdsClient")(&probe) == 0 &&
      probe->ConnectTo(nullptr, port, nullptr, &sync, nullptr, 0, 0) == 0) {
    rc = sync->ReadState(&adsState, &deviceState, &length, &data) == 0 ? 0 : 4;
    sync->Release();
  }
  if (probe) probe->Release();
  server->Release();
  return rc;
}

// ---- selftest ----

// An asynchronous sink that answers notification requests and pushes one sample, and answers
// reads later through the server's response interface.
class AsyncSink : public IMvAdsAsync {
 public:
  IMvAdsAsyncRes* res = nullptr;
  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMvAdsAsync)) {
      *out = this;
      return 0;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT Write(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT Read(AmsAddr_* addr, int invokeId, int group, int, int) override {
    uint32_t v = static_cast<uint32_t>(group) * 3;
    return res->ReadRes(addr, invokeId, 0, 4, &v);
  }
  HRESULT ReadWrite(AmsAddr_*, int, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT WriteControl(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT ReadState(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT ReadDeviceInfo(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT AddDeviceNotification(AmsAddr_* addr, int invokeId, int, int,
                                AdsNotificationAttrib*) override {
    res->AddDeviceNotificationRes(addr, invokeId, 0, 77);
    // One stamp with one 2-byte sample of handle 77.
    uint8_t s[4 + 12 + 8 + 2] = {};
    uint32_t one = 1, handle = 77, size = 2;
    int64_t time = 1234;
    memcpy(s, &one, 4);
    memcpy(s + 4, &time, 8);
    memcpy(s + 12, &one, 4);
    memcpy(s + 16, &handle, 4);
    memcpy(s + 20, &size, 4);
    s[24] = 0xAB;
    s[25] = 0xCD;
    res->DeviceNotificationRes(addr, 0, sizeof(s), reinterpret_cast<AdsNotificationStream*>(s));
    return 0;
  }
  HRESULT DelDeviceNotification(AmsAddr_* addr, int invokeId, int) override {
    return res->DelDeviceNotificationRes(addr, invokeId, 0);
  }
  HRESULT DeviceNotification(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
};

// The client's result sink: records the asynchronous answers and notification samples.
class ResultSink : public IMvAdsAsyncRes {
 public:
  std::atomic<int> readResult{-1};
  std::atomic<uint32_t> readValue{0};
  std::atomic<uint32_t> sample{0};
  MvTestSignal answered;  // raised after each answer and sample
  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMvAdsAsyncRes)) {
      *out = this;
      return 0;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return 2; }
  uint32_t Release() override { return 1; }
  HRESULT WriteRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT ReadRes(AmsAddr_*, int invokeId, int result, int length, void* data) override {
    if (invokeId == 42 && length == 4) {
      uint32_t v;
      memcpy(&v, data, 4);
      readValue = v;
    }
    readResult = result;
    answered.Raise();
    return 0;
  }
  HRESULT ReadWriteRes(AmsAddr_*, int, int, int, void*) override { return 0; }
  HRESULT WriteControlRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT ReadStateRes(AmsAddr_*, int, int, int, int, int, void*) override { return 0; }
  HRESULT ReadDeviceInfoRes(AmsAddr_*, int, int, char*, AdsVersion*) override { return 0; }
  HRESULT AddDeviceNotificationRes(AmsAddr_*, int, int, int) override { return 0; }
  HRESULT DelDeviceNotificationRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT DeviceNotificationRes(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
  HRESULT AdsSyncNotificationRes(AmsAddr_*, AdsNotificationHeader2* s, unsigned user) override {
    if (s->hNotification == 77 && s->cbSampleSize == 2 && s->nTimeStamp == 1234 && user == 9)
      sample = static_cast<uint32_t>(s->data[0]) << 8 | s->data[1];
    answered.Raise();
    return 0;
  }
};

int SelfTest(const std::string& addr) {
  SetRouterAddress(addr);
  IMvAdsServer* syncServer = nullptr;
  IMvAdsServer* asyncServer = nullptr;
  if (Sym<CreateServerFn>("CreateAdsServer")(&syncServer) != 0) return 10;
  if (Sym<CreateObjectFn>("CreateMvSystemObject")(
          &CLSID_MvAdsServer, Guid("_GUID_ebd169d0_a635_11d2_9f2c_00e01890498a"),
          reinterpret_cast<void**>(&asyncServer)) != 0)
    return 11;
  SyncSink syncSink;
  AsyncSink asyncSink;
  if (syncServer->ConnectAs(0, &syncSink, nullptr, nullptr, 0, 0) != 0) return 12;
  if (asyncServer->ConnectAs(0, nullptr, &asyncSink, &asyncSink.res, 0, 0) != 0) return 13;
  IMvAdsHelper* helper = nullptr;
  int syncPort = 0, asyncPort = 0;
  if (syncServer->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&helper)) != 0)
    return 14;
  helper->GetPort(&syncPort);
  helper->Release();
  asyncServer->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&helper));
  helper->GetPort(&asyncPort);
  helper->Release();

  IMvAdsClient* client = nullptr;
  if (Sym<CreateClientFn>("CreateAdsClient")(&client) != 0) return 20;
  ResultSink results;
  IMvAdsSync* sync = nullptr;
  IMvAdsAsync* async = nullptr;
  if (client->ConnectTo(nullptr, syncPort, &results, &sync, &async, 0, 0) != 0) return 21;
  int adsState = 0, devState = 0, length = 0;
  void* data = nullptr;
  if (sync->ReadState(&adsState, &devState, &length, &data) != 0) return 22;
  if (adsState != ADSSTATE_IDLE || devState != 7) return 23;
  uint8_t buf[4] = {};
  if (sync->Read(0x10, 0, 4, buf) != 0 || buf[0] != 0x10 || buf[3] != 0x13) return 24;

  // Asynchronous read from the asynchronous server.
  AmsAddr_ target;
  IMvAdsHelper* ch = nullptr;
  client->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&ch));
  ch->GetNetId(&target.netId);
  ch->Release();
  target.port = static_cast<uint16_t>(asyncPort);
  if (async->Read(&target, 42, 5, 0, 4) != 0) return 25;
  results.answered.WaitUntil([&] { return results.readResult >= 0; }, std::chrono::seconds(3));
  if (results.readResult != 0 || results.readValue != 15) return 26;

  // A notification through the blocking half, its sample at the result sink.
  IMvAdsClient* client2 = nullptr;
  Sym<CreateClientFn>("CreateAdsClient")(&client2);
  IMvAdsSync* sync2 = nullptr;
  if (client2->ConnectTo(nullptr, asyncPort, &results, &sync2, nullptr, 0, 0) != 0) return 27;
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 2;
  int handle = 0;
  if (sync2->AddDeviceNotification(1, 2, &attrib, 9, &handle) != 0 || handle != 77) return 28;
  results.answered.WaitUntil([&] { return results.sample != 0; }, std::chrono::seconds(3));
  if (results.sample != 0xABCD) return 29;

  sync2->Release();
  client2->Release();
  sync->Release();
  async->Release();
  client->Release();
  asyncSink.res->Release();
  asyncServer->Release();
  syncServer->Release();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  g_lib = dlopen(MVSYSTEM_LIB, RTLD_NOW | RTLD_LOCAL);
  if (!g_lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 99;
  }
  std::string base = argv[0];
  base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
  if (argc == 1) return SemaphoreKind(base);
  std::string mode = argv[1];
  if (mode == "adsq" && argc >= 3) return AdsQueue(argv[2], false);
  if (mode == "adsreinit" && argc >= 4) {
    g_reinitSem = argv[2];
    return AdsQueue(argv[3], true);
  }
  if ((mode == "adsstate" || mode == "adsrun") && argc >= 4)
    return AdsState(mode == "adsrun", atoi(argv[2]), argv[3]);
  if (mode == "selftest" && argc >= 3) return SelfTest(argv[2]);
  return 98;
}
