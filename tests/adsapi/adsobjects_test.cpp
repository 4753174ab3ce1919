// The ADS server and client objects talking through the native router in this process: sinks,
// answers, demand connects, pointer checks and the mended faults (oversized reads, ReadState's
// buffer, a bad port given to ConnectTo, conversions in log texts).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "../ams/PortTestUtil.h"
#include "adsapi/MvAdsClient.h"
#include "adsapi/MvAdsServer.h"
#include "adsapi/MvSystemExports.h"
#include "ams/ads/AdsSync.h"
#include "tests/TestSignal.h"

namespace {

// Sinks are plain objects here: reference counting is observed, not owned.
template <class I>
class Counted : public I {
 public:
  // Starts at 1 as the test's own reference, so a value of 2 means that one other holder exists.
  std::atomic<int> refs{1};
  // Refuses each id, so an object that looks for an optional view of these sinks finds none;
  // Async3 below is the sink that offers them.
  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  // Counts down and deletes nothing: the sinks are members of the fixture, and a delete at 0 would
  // free memory that the fixture still owns.
  uint32_t Release() override { return --refs; }
};

// The synchronous sink of these tests. A test steers ReadEx through readLength and readResult,
// which are independent of each other and of the bytes written, and reads in lent which length the
// server passed.
class SyncSink : public Counted<IMvAdsSync> {
 public:
  int readLength = 6;      // what ReadEx reports
  HRESULT readResult = 0;  // what ReadEx returns
  // -1 means that ReadEx has not been called since the test last set it.
  std::atomic<int> lent{-1};
  HRESULT Write(int, int, int, void*) override { return 0; }
  // Not used for answering: the client's plain Read still gets the six bytes of ReadEx, which it
  // could not if the server called this method.
  HRESULT Read(int, int, int, void*) override { return E_NOTIMPL; }
  // Writes at most six bytes and stays within the lent length, whatever readLength claims. With
  // length 4 and readLength 1000 it fills 4 bytes and reports 1000, so a test can lie about the
  // size without overrunning the buffer.
  HRESULT ReadEx(int group, int, int length, void* data, int* got) override {
    lent = length;
    memset(data, 0x5A, static_cast<size_t>(length < 6 ? length : 6));
    *got = readLength;
    return readResult;
  }
  HRESULT ReadWrite(int, int, int, void*, int, void*, int* got) override {
    *got = 0;
    return 0;
  }
  HRESULT WriteControl(int, int, int, void*) override { return 0; }
  // The name has 16 characters, one more than the client hands back, so that the cut shows. It is
  // allocated here and not freed here; the caller takes it over.
  HRESULT ReadDeviceInfo(char** name, AdsVersion* v) override {
    *name = MvAllocLengthPrefixedString("SixteenCharsName");
    v->version = 3;
    return 0;
  }
  // Leaves the length and data arguments alone, so the answer carries the two states and no extra
  // data.
  HRESULT ReadState(int* a, int* d, int*, void**) override {
    *a = ADSSTATE_RUN;
    *d = 0x1234;
    return 0;
  }
  HRESULT AddDeviceNotification(int, int, AdsNotificationAttrib*, int, int*) override {
    return E_NOTIMPL;
  }
  HRESULT DelDeviceNotification(int) override { return 0; }
  HRESULT DeviceNotification(AmsAddr_*, int, AdsNotificationStream*) override { return 0; }
};

// Fails each request without sending a response, so a requester gets a quick answer only if the
// server makes one itself.
class FailingAsync : public Counted<IMvAdsAsync> {
 public:
  HRESULT Write(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT Read(AmsAddr_*, int, int, int, int) override { return E_FAIL; }
  HRESULT ReadWrite(AmsAddr_*, int, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT WriteControl(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT ReadState(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT ReadDeviceInfo(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT AddDeviceNotification(AmsAddr_*, int, int, int, AdsNotificationAttrib*) override {
    return E_FAIL;
  }
  HRESULT DelDeviceNotification(AmsAddr_*, int, int) override { return E_FAIL; }
  HRESULT DeviceNotification(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
};

// Asynchronous requests of the client answered through the server's response interface, and a
// notification sample pushed to the client's blocking half.
class EchoAsync : public Counted<IMvAdsAsync> {
 public:
  // Filled by ConnectAs, which gets its address as the out argument. It must be set before the
  // first request arrives, since the methods below use it unchecked; the test releases it.
  IMvAdsAsyncRes* res = nullptr;
  HRESULT Write(AmsAddr_* a, int id, int, int, int, void*) override {
    return res->WriteRes(a, id, 0);
  }
  HRESULT Read(AmsAddr_* a, int id, int group, int, int) override {
    // Sends the group number back as the four data bytes, so the requester can tell its own
    // answer: a read of group 0x4242 yields the value 0x4242.
    return res->ReadRes(a, id, 0, 4, &group);
  }
  HRESULT ReadWrite(AmsAddr_*, int, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT WriteControl(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT ReadState(AmsAddr_* a, int id) override {
    return res->ReadStateRes(a, id, 0, ADSSTATE_STOP, 9, 0, nullptr);
  }
  HRESULT ReadDeviceInfo(AmsAddr_* a, int id) override {
    AdsVersion v{1, 2, 3};
    return res->ReadDeviceInfoRes(a, id, 0, const_cast<char*>("Echo"), &v);
  }
  HRESULT AddDeviceNotification(AmsAddr_* a, int id, int, int, AdsNotificationAttrib*) override {
    // The handle goes out before the sample that bears it, so the requester can learn that 55 is
    // its notification before the sample comes in.
    res->AddDeviceNotificationRes(a, id, 0, 55);
    // 25 bytes in all. Offsets 0 and 12 hold 1, offsets 4 to 11 stay zero, 16 holds the handle 55,
    // 20 the sample size 1, and 24 the single data byte 0x77. Results checks the last three.
    uint8_t s[4 + 12 + 8 + 1] = {};
    uint32_t one = 1, handle = 55, size = 1;
    memcpy(s, &one, 4);
    memcpy(s + 12, &one, 4);
    memcpy(s + 16, &handle, 4);
    memcpy(s + 20, &size, 4);
    s[24] = 0x77;
    return res->DeviceNotificationRes(a, 0, sizeof(s), reinterpret_cast<AdsNotificationStream*>(s));
  }
  HRESULT DelDeviceNotification(AmsAddr_* a, int id, int) override {
    return res->DelDeviceNotificationRes(a, id, 0);
  }
  HRESULT DeviceNotification(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
};

// Receives the client's answers and checks them on arrival. Each handler that a test waits for
// stores its values first, then counts, then raises the signal, so a test that has seen the
// counter may read the values.
class Results : public Counted<IMvAdsAsyncRes> {
 public:
  std::atomic<int> reads{0}, states{0}, infos{0}, samples{0};
  std::atomic<int> value{0};
  std::string name;
  MvTestSignal answered;  // raised after each answer and sample
  HRESULT WriteRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT ReadRes(AmsAddr_*, int id, int result, int length, void* data) override {
    // The data is looked at only for a successful answer of four bytes to request 7; otherwise
    // value stays 0 and the test's comparison fails, though the read is still counted.
    if (id == 7 && result == 0 && length == 4) value = *static_cast<int*>(data);
    reads++;
    answered.Raise();
    return 0;
  }
  HRESULT ReadWriteRes(AmsAddr_*, int, int, int, void*) override { return 0; }
  HRESULT WriteControlRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT ReadStateRes(AmsAddr_*, int, int result, int a, int d, int, void*) override {
    // A wrong answer is not counted but still raises the signal, so the test wakes, finds the
    // count at 0 and waits on until its bound.
    if (result == 0 && a == ADSSTATE_STOP && d == 9) states++;
    answered.Raise();
    return 0;
  }
  HRESULT ReadDeviceInfoRes(AmsAddr_*, int, int, char* n, AdsVersion* v) override {
    // name is a plain string without a lock. It is written before infos goes up, and the test
    // reads it after it has seen infos change.
    if (v->build == 3) name = n;
    infos++;
    answered.Raise();
    return 0;
  }
  HRESULT AddDeviceNotificationRes(AmsAddr_*, int, int, int) override { return 0; }
  HRESULT DelDeviceNotificationRes(AmsAddr_*, int, int) override { return 0; }
  HRESULT DeviceNotificationRes(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
  HRESULT AdsSyncNotificationRes(AmsAddr_*, AdsNotificationHeader2* s, unsigned user) override {
    // The user value 3 is not in the bytes EchoAsync sends; it is the one given to
    // AddDeviceNotification, so this also checks that the client matches handle 55 to its
    // registration.
    if (s->hNotification == 55 && s->cbSampleSize == 1 && s->data[0] == 0x77 && user == 3)
      samples++;
    answered.Raise();
    return 0;
  }
};

// Gives each test a fresh server and client on the router of the base fixture. Both start
// unconnected, as the tests differ in which sinks they connect.
class AdsObjects : public porttest::RouterFixture {
 protected:
  void SetUp() override {
    // The base comes up first here and goes down last in TearDown, so the server and client live
    // wholly within its lifetime.
    RouterFixture::SetUp();
    ASSERT_EQ(CreateAdsServer(&server), 0);
    ASSERT_EQ(CreateAdsClient(&client), 0);
  }
  void TearDown() override {
    if (sync) sync->Release();
    client->Release();
    // Null when a test has released the server itself, as OptionalSinkViews does.
    if (server) server->Release();
    RouterFixture::TearDown();
  }
  // Tests connect the server with 0 and ask here for the port it got, so this is of use only after
  // ConnectAs. The helper view is a reference of its own and is released again.
  int ServerPort() {
    IMvAdsHelper* h = nullptr;
    server->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&h));
    int port = 0;
    h->GetPort(&port);
    h->Release();
    return port;
  }
  // Connects the server with a sink and the client's blocking half to it.
  void ConnectSync(IMvAdsSync* sink) {
    // The server has to connect first, because the client's target is the port that ServerPort
    // reads from it.
    ASSERT_EQ(server->ConnectAs(0, sink, nullptr, nullptr, 0, 0), 0);
    ASSERT_EQ(client->ConnectTo(nullptr, ServerPort(), nullptr, &sync, nullptr, 0, 0), 0);
  }

  // Sinks outlive the objects that hold them.
  SyncSink sink;
  FailingAsync failing;
  EchoAsync echo;
  Results results;
  IMvAdsServer* server = nullptr;
  IMvAdsClient* client = nullptr;
  IMvAdsSync* sync = nullptr;
};

TEST_F(AdsObjects, SyncSinkAnswers) {
  ConnectSync(&sink);
  EXPECT_EQ(sink.refs, 2);  // the server holds one

  int a = 0, d = 0, len = 0;
  void* data = nullptr;
  EXPECT_EQ(sync->ReadState(&a, &d, &len, &data), 0);
  EXPECT_EQ(a, ADSSTATE_RUN);
  EXPECT_EQ(d, 0x1234);

  uint8_t buf[10] = {};
  // The low half of these results is the ADS error code: 0x0705 is 1797. Read has no way to report
  // a short length, so 6 bytes for 10 is an error, while ReadEx below succeeds and reports the 6.
  EXPECT_EQ(static_cast<uint32_t>(sync->Read(1, 0, 10, buf)), 0x98110705u);  // 6 of 10
  int got = 0;
  EXPECT_EQ(sync->ReadEx(1, 0, 10, buf, &got), 0);
  EXPECT_EQ(got, 6);
  EXPECT_EQ(buf[5], 0x5A);

  char* name = nullptr;
  AdsVersion v{};
  ASSERT_EQ(sync->ReadDeviceInfo(&name, &v), 0);
  EXPECT_STREQ(name, "SixteenCharsNam");  // first 15 characters
  EXPECT_EQ(v.version, 3);
  // The client's copy belongs to the caller and goes back through the counterpart of the function
  // that allocated it.
  MvFreeLengthPrefixedString(name);

  AdsNotificationAttrib attrib{};
  int handle = -1;
  EXPECT_EQ(static_cast<uint32_t>(sync->AddDeviceNotification(1, 2, &attrib, 0, &handle)),
            0x98110701u);  // 1793: not offered by a synchronous sink
}

TEST_F(AdsObjects, SyncSinkErrorsAndClamping) {
  ConnectSync(&sink);
  uint8_t buf[16];
  int got = -1;
  // The code makes the round trip: 1796 is 0x0704, the sink returns it as an HRESULT, and the
  // caller sees 0x98110704 again. got starts at -1, so the 0 below shows that it was written.
  sink.readResult = AdsErrorToHResult(1796);
  sink.readLength = 0;
  EXPECT_EQ(static_cast<uint32_t>(sync->ReadEx(1, 0, 4, buf, &got)), 0x98110704u);
  EXPECT_EQ(got, 0);

  // A sink that claims more than it was lent sends only the lent bytes.
  sink.readResult = 0;
  sink.readLength = 1000;
  EXPECT_EQ(sync->ReadEx(1, 0, 4, buf, &got), 0);
  EXPECT_EQ(got, 4);

  // A length no frame can carry is refused before a buffer is lent.
  sink.lent = -1;
  auto* big = new uint8_t[16];
  // The port object is used directly because its length is unsigned, and 0xFFFFFFFF would be -1 in
  // the interface's int. Its result is the bare ADS code 1797 and not an HRESULT.
  CAdsSync raw(0, 1, "raw");
  AmsAddr_ target;
  target.netId = porttest::LocalNetId();
  target.port = static_cast<uint16_t>(ServerPort());
  uint32_t rlen = 0;
  EXPECT_EQ(raw.AdsSyncReadReq(target, 1, 0, 0xFFFFFFFFu, big, rlen), 1797);
  // Still -1: the request was turned down before the sink was asked.
  EXPECT_EQ(sink.lent, -1);
  delete[] big;
}

TEST_F(AdsObjects, ConnectAsRules) {
  EXPECT_EQ(static_cast<uint32_t>(server->ConnectAs(0, nullptr, nullptr, nullptr, 0, 0)),
            0x9811071Bu);  // connected, no sink
  EXPECT_EQ(static_cast<uint32_t>(server->ConnectAs(0, &sink, nullptr, nullptr, 0, 0)),
            0x98110013u);  // already connected
  // The refused second call took no reference to the sink.
  EXPECT_EQ(sink.refs, 1);
  EXPECT_EQ(server->Disconnect(), 0);
  // 1 is S_FALSE: there was nothing left to disconnect, which is not an error.
  EXPECT_EQ(server->Disconnect(), 1);

  // An asynchronous sink installed earlier keeps precedence after a reconnect with only a
  // synchronous one; its failure answers 1793 at once.
  IMvAdsAsyncRes* res = nullptr;
  ASSERT_EQ(server->ConnectAs(0, nullptr, &failing, &res, 0, 0), 0);
  ASSERT_NE(res, nullptr);
  res->Release();
  EXPECT_EQ(server->Disconnect(), 0);
  ASSERT_EQ(server->ConnectAs(0, &sink, nullptr, nullptr, 0, 0), 0);
  ASSERT_EQ(client->ConnectTo(nullptr, ServerPort(), nullptr, &sync, nullptr, 0, 0), 0);
  uint8_t buf[4];
  int got = -1;
  // The synchronous sink would have delivered its bytes here; 1793 shows that the request went to
  // the failing asynchronous one.
  EXPECT_EQ(static_cast<uint32_t>(sync->ReadEx(1, 0, 4, buf, &got)), 0x98110701u);
  EXPECT_EQ(got, 0);
  // The server kept its reference across Disconnect, which is why the old sink still takes part.
  EXPECT_EQ(failing.refs, 2);
  EXPECT_EQ(res->AdsSyncNotificationRes(nullptr, nullptr, 0), E_NOTIMPL);
}

TEST_F(AdsObjects, NoSinkAnswersNotReady) {
  // A client port that requests from a connected server without sinks.
  ASSERT_EQ(server->ConnectAs(0, nullptr, nullptr, nullptr, 0, 0),
            static_cast<HRESULT>(0x9811071Bu));
  // Connecting succeeds although the server has no sink; the lack shows only when a request is
  // made. Its code below, 0x0707, is 1799.
  ASSERT_EQ(client->ConnectTo(nullptr, ServerPort(), nullptr, &sync, nullptr, 0, 0), 0);
  int a, d, len = 0;
  void* data = nullptr;
  EXPECT_EQ(static_cast<uint32_t>(sync->ReadState(&a, &d, &len, &data)), 0x98110707u);
}

TEST_F(AdsObjects, ClientArgumentRules) {
  short flag = 0;
  EXPECT_EQ(client->get_Synchronize(&flag), 0);
  // True is -1 in this interface and is the default, so the put of 1 below really changes the flag
  // to 0.
  EXPECT_EQ(flag, -1);
  client->put_Synchronize(1);  // only -1 sets it
  client->get_Synchronize(&flag);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(client->get_Synchronize(nullptr), E_POINTER);

  IMvAdsHelper* h = nullptr;
  client->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&h));
  int port = 0;
  EXPECT_EQ(static_cast<uint32_t>(h->GetPort(&port)), 0x98110748u);

  // A bad port is refused before anything connects; a corrected call then works.
  EXPECT_EQ(client->ConnectTo(nullptr, 70000, nullptr, &sync, nullptr, 0, 0), E_INVALIDARG);
  // 70000 does not fit the 16 bits of an AMS port and would wrap to 4464. The same code as before
  // the call shows that the refused call left no port open.
  EXPECT_EQ(static_cast<uint32_t>(h->GetPort(&port)), 0x98110748u);
  AmsNetId_ zero;
  zero.Clear();
  // A NetId of zeros is accepted, and so is a target port where this test has started no listener:
  // connecting sends no request that would need an answer.
  ASSERT_EQ(client->ConnectTo(&zero, 851, nullptr, &sync, nullptr, 0, 0), 0);
  EXPECT_EQ(h->GetPort(&port), 0);
  EXPECT_NE(port, 0);
  AmsNetId_ id;
  h->GetNetId(&id);
  EXPECT_TRUE(id == porttest::LocalNetId());
  h->Release();

  EXPECT_EQ(static_cast<uint32_t>(static_cast<IMvAdsSync2*>(sync)->SetTimeout(0)), 0x98110747u);
  int ms = 0;
  static_cast<IMvAdsSync2*>(sync)->GetTimeout(&ms);
  // The refused timeout of 0 left the value at 5000 ms.
  EXPECT_EQ(ms, 5000);

  IMvAdsAsync* async = nullptr;
  client->QueryInterface(IID_IMvAdsAsync, reinterpret_cast<void**>(&async));
  AmsAddr_ addr;
  addr.netId = id;
  addr.port = 851;
  EXPECT_EQ(async->ReadWrite(&addr, 1, 1, 0, 4, 4, nullptr), E_POINTER);
  EXPECT_EQ(async->Read(nullptr, 1, 1, 0, 4), E_POINTER);
  async->Release();
}

TEST_F(AdsObjects, ReadStateClearsTheBufferNotThePointer) {
  ConnectSync(&sink);
  uint8_t buffer[32];
  // A pattern other than zero, so that the check below can tell a cleared buffer from an untouched
  // one.
  memset(buffer, 0xEE, sizeof(buffer));
  void* data = buffer;
  int a = -1, d = -1, len = 32;
  ASSERT_EQ(sync->ReadState(&a, &d, &len, &data), 0);
  EXPECT_EQ(data, static_cast<void*>(buffer));
  for (uint8_t b : buffer) EXPECT_EQ(b, 0);
  len = -1;
  EXPECT_EQ(sync->ReadState(&a, &d, &len, &data), E_INVALIDARG);
  // len is still -1 here, so E_POINTER also shows that the null check comes before the length
  // check.
  EXPECT_EQ(sync->ReadState(&a, &d, &len, nullptr), E_POINTER);
}

// Log messages arrive at port 100 of the NetId; a recording port stands there.
TEST_F(AdsObjects, ReportLogKeepsPercentLiteralAndNamesTheDevice) {
  porttest::RecordingPort logger("Logger");
  // The recorder has to hold port 100 before anything is logged, or the message would have no
  // receiver.
  ASSERT_TRUE(logger.AmsConnect(100, 4096, 80));
  ASSERT_EQ(server->ConnectAs(0, &sink, nullptr, nullptr, 0, 0), 0);
  IMvReportLog* log = nullptr;
  server->QueryInterface(IID_IMvReportLog, reinterpret_cast<void**>(&log));
  EXPECT_EQ(log->ReportLog(1, nullptr, const_cast<char*>("x")), E_POINTER);
  ASSERT_EQ(log->ReportLog(4, const_cast<char*>("ABCDEFGHIJKLMNOPQRST"),
                           const_cast<char*>("load 100%s %n")),
            0);
  log->Release();
  // Waits for the frame to arrive, as the next line takes the first element without looking at the
  // count.
  ASSERT_TRUE(logger.WaitFor(1));
  auto f = logger.Frames()[0];
  std::string payload(f.begin() + sizeof(AmsHead), f.end());
  EXPECT_NE(payload.find("ABCDEFGHIJKLMNOP"), std::string::npos);
  // Of the 20 letters of the device name 16 are sent, A to P, so the text up to Q must be missing.
  EXPECT_EQ(payload.find("ABCDEFGHIJKLMNOPQ"), std::string::npos);
  // Each percent sign travels doubled, so a receiver that uses the text as a format prints the
  // original signs and does not look for arguments.
  EXPECT_NE(payload.find("load 100%%s %%n"), std::string::npos);
}

bool Eventually(MvTestSignal& changed, const std::atomic<int>& n) {
  // One signal serves several counters, so the wait is for the counter and not for a number of
  // raises; the answers may then come in any order. Each counter changes before its raise, so no
  // wake-up is missed.
  return changed.WaitUntil([&] { return n != 0; }, std::chrono::seconds(3));
}

TEST_F(AdsObjects, AsyncRequestsAndNotifications) {
  ASSERT_EQ(server->ConnectAs(0, nullptr, &echo, &echo.res, 0, 0), 0);
  IMvAdsAsync* async = nullptr;
  ASSERT_EQ(client->ConnectTo(nullptr, ServerPort(), &results, &sync, &async, 0, 0), 0);
  EXPECT_EQ(results.refs, 2);
  AmsAddr_ target;
  target.netId = porttest::LocalNetId();
  target.port = static_cast<uint16_t>(ServerPort());
  // Id 7 is the one whose data Results stores, and the group doubles as the expected value.
  ASSERT_EQ(async->Read(&target, 7, 0x4242, 0, 4), 0);
  ASSERT_EQ(async->ReadState(&target, 8), 0);
  ASSERT_EQ(async->ReadDeviceInfo(&target, 9), 0);
  EXPECT_TRUE(Eventually(results.answered, results.reads));
  EXPECT_TRUE(Eventually(results.answered, results.states));
  EXPECT_TRUE(Eventually(results.answered, results.infos));
  EXPECT_EQ(results.value, 0x4242);
  EXPECT_EQ(results.name, "Echo");

  AdsNotificationAttrib attrib{};
  int handle = 0;
  // Registered through the blocking half, yet the sample arrives at the asynchronous results sink.
  ASSERT_EQ(sync->AddDeviceNotification(1, 0, &attrib, 3, &handle), 0);
  EXPECT_EQ(handle, 55);
  EXPECT_TRUE(Eventually(results.answered, results.samples));
  async->Release();
  echo.res->Release();
}

// The optional views of an asynchronous sink: notification confirmations and system notices.
class Async3 : public IMvAdsAsync3 {
 public:
  std::atomic<int> refs{1};
  // -1 stands for no confirmation yet, which keeps it apart from a confirmation with result 0.
  std::atomic<int> conResult{-1};
  std::atomic<int> notices{0};
  // Starts at -1 because the state expected by the test is 0.
  std::atomic<int> lastNotice{-1};
  MvTestSignal called;  // raised after each confirmation and notice
  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    if (IsEqualGUID(iid, IID_IMvAdsAsync) || IsEqualGUID(iid, IID_IMvAdsAsync2) ||
        IsEqualGUID(iid, IID_IMvAdsAsync3)) {
      *out = this;
      // Each view handed out counts as one reference, although the three ids share one pointer.
      AddRef();
      return 0;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  HRESULT Write(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT Read(AmsAddr_*, int, int, int, int) override { return E_FAIL; }
  HRESULT ReadWrite(AmsAddr_*, int, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT WriteControl(AmsAddr_*, int, int, int, int, void*) override { return E_FAIL; }
  HRESULT ReadState(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT ReadDeviceInfo(AmsAddr_*, int) override { return E_FAIL; }
  HRESULT AddDeviceNotification(AmsAddr_*, int, int, int, AdsNotificationAttrib*) override {
    return E_FAIL;
  }
  HRESULT DelDeviceNotification(AmsAddr_*, int, int) override { return E_FAIL; }
  HRESULT DeviceNotification(AmsAddr_*, int, int, AdsNotificationStream*) override { return 0; }
  HRESULT DeviceNotificationCon(AmsAddr_*, int, int result) override {
    conResult = result;
    called.Raise();
    return 0;
  }
  HRESULT OnSystemStartStop(int state) override {
    // Stored before the counter goes up, since the test waits for notices and then reads this.
    lastNotice = state;
    notices++;
    called.Raise();
    return 0;
  }
};

TEST_F(AdsObjects, OptionalSinkViews) {
  Async3 sink3;
  IMvAdsAsyncRes* res = nullptr;
  ASSERT_EQ(server->ConnectAs(0, nullptr, &sink3, &res, 0, 0), 0);
  EXPECT_EQ(sink3.refs, 4);  // the sink and its two extension views

  // A notification to a port that does not exist comes back as an error confirmation.
  AmsAddr_ nowhere;
  nowhere.netId = porttest::LocalNetId();
  nowhere.port = 3999;
  uint8_t stream[4] = {};
  ASSERT_EQ(
      res->DeviceNotificationRes(&nowhere, 5, 4, reinterpret_cast<AdsNotificationStream*>(stream)),
      0);
  // The result of the wait is not needed: after a timeout conResult is still -1 and the next check
  // fails.
  sink3.called.WaitUntil([&] { return sink3.conResult >= 0; }, std::chrono::seconds(3));
  EXPECT_GT(sink3.conResult, 0);

  // The router's system stop notice reaches the sink as state 0.
  porttest::RecordingPort sender("sys");
  ASSERT_TRUE(sender.AmsConnect(0, 4096, 80));
  AmsAddr_ target;
  target.netId = porttest::LocalNetId();
  target.port = static_cast<uint16_t>(ServerPort());
  auto f = porttest::MakeFrame(target, sender.AmsGetAddr(), 2, AMSCMDSF_SYSCMD, 0);
  ASSERT_TRUE(sender.Send(f));
  sink3.called.WaitUntil([&] { return sink3.notices != 0; }, std::chrono::seconds(3));
  EXPECT_EQ(sink3.lastNotice, 0);
  res->Release();
  // sink3 is a local and is gone before TearDown runs, so the server must drop its references
  // here. The null pointer keeps TearDown from releasing the server again.
  server->Release();
  server = nullptr;
  EXPECT_EQ(sink3.refs, 1);  // every view released with the server
}

}  // namespace
