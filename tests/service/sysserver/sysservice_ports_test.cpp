// System ports of the system ADS server through the native router: connecting and disconnecting
// port 10000 and the blocking clients, a client reading the system state record and the device
// information from port 10000, the real-time commands on port 200 (the router's kernel port
// confirms the stop and answers the system times; a silent port 200 lets the stop time out), the
// state flags sent by port 10, and the route probe.
#include <chrono>
#include <future>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/ads/AdsSync.h"
#include "ams/ports/AmsSyncPort.h"
#include "ams/PortTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "service/base/SysAdsClient.h"
#include "service/logging/SysLog.h"

using namespace systest;

namespace {

class Ports : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    AmsNetId_ id = porttest::LocalNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    s.capture = false;
  }
  void TearDown() override {
    s.DisconnectSysPorts();
    MvSimRouterDeviceUninstall();
    RegistryRoot::TearDown();
  }
  AmsAddr_ Service() { return AmsAddr_(porttest::LocalNetId(), 10000); }
  TestService s;
};

TEST_F(Ports, ClientReadsStateRecordAndDeviceInfo) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  EXPECT_TRUE(s.AmsPortConnected());
  ASSERT_NE(s.GetSyncPort(), nullptr);
  ASSERT_NE(s.GetAdsClient(), nullptr);
  EXPECT_TRUE(s.GetSyncPort()->AmsPortConnected());
  EXPECT_TRUE(s.GetAdsClient()->AmsPortConnected());
  // No NetId in the registry: reported, and the router's NetId is taken.
  bool reported = false;
  for (const Event& e : s.Events()) reported |= e.id == 8;
  EXPECT_TRUE(reported);

  CAdsSync client(0, 1, "test");
  uint8_t record[16] = {};
  uint32_t got = 0;
  EXPECT_EQ(client.AdsSyncReadReq(Service(), 240, 0, sizeof(record), record, got), 1799);
  char name[16] = {};
  AdsVersion version{9, 9, 9};
  EXPECT_EQ(client.AdsSyncReadDeviceInfoReq(Service(), name, &version), 1799);

  s.adsVersionRc = 0;
  s.adsVersion = {3, 1, 4024};
  EXPECT_EQ(client.AdsSyncReadDeviceInfoReq(Service(), name, &version), 0);
  EXPECT_STREQ(name, "Morvane System");
  EXPECT_EQ(version.build, 4024);
  EXPECT_EQ(client.AdsSyncReadReq(Service(), 240, 0, sizeof(record), record, got), 0);
  ASSERT_EQ(got, 16u);
  EXPECT_EQ(record[6], 3);
  EXPECT_EQ(record[7], 1);
  uint16_t adsState = 0, deviceState = 0;
  EXPECT_EQ(client.AdsSyncReadStateReq(Service(), &adsState, &deviceState), 0);
  EXPECT_EQ(adsState, 15);
  EXPECT_EQ(deviceState, 1);
}

TEST_F(Ports, KernelDataReadIsForwardedAndAnsweredByTheKernel) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  CAdsSync client(0, 1, "test");
  uint8_t data[16];
  std::memset(data, 0xEE, sizeof(data));
  uint32_t got = 0;
  EXPECT_EQ(client.AdsSyncReadReq(Service(), 220, 4, sizeof(data), data, got), 0);
  EXPECT_EQ(got, 16u);
  EXPECT_EQ(data[0], 0);
  // The kernel's own refusal reaches the requester as well.
  std::vector<uint8_t> big(1024);
  EXPECT_EQ(client.AdsSyncReadReq(Service(), 220, 4, 1024, big.data(), got), 1797);
}

TEST_F(Ports, ReconnectMakesFreshClientPorts) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  uint16_t first = s.GetAdsClient()->AmsGetPort();
  CSysLog* logger = s.GetSysLog();
  ASSERT_NE(logger, nullptr);
  EXPECT_TRUE(logger->AmsPortConnected());
  EXPECT_EQ(logger->AmsGetPort(), 100);
  EXPECT_TRUE(s.DisconnectSysPorts());
  EXPECT_FALSE(s.AmsPortConnected());
  EXPECT_EQ(s.GetAdsClient(), nullptr);
  EXPECT_EQ(s.GetSyncPort(), nullptr);
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  ASSERT_NE(s.GetAdsClient(), nullptr);
  EXPECT_TRUE(s.GetAdsClient()->AmsPortConnected());
  EXPECT_NE(s.GetAdsClient()->AmsGetPort(), 0);
  (void)first;
  // The logger server lives across stops and goes with the stop of the shutdown.
  EXPECT_EQ(s.GetSysLog(), logger);
  s.SetShuttingDown();
  EXPECT_TRUE(s.DisconnectSysPorts());
  EXPECT_EQ(s.GetSysLog(), nullptr);
}

TEST_F(Ports, PortInUseIsReportedWithItsNumber) {
  porttest::RecordingPort squatter;
  ASSERT_EQ(squatter.AmsConnect(10000, 4096, 80), 1);
  EXPECT_EQ(s.ConnectSysPorts(), 0);
  bool reported = false;
  for (const Event& e : s.Events()) reported |= e.type == 1 && e.id == 9 && e.t1 == "10000";
  EXPECT_TRUE(reported);
}

TEST_F(Ports, KernelConfirmsStopAndAnswersSystemTimes) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  EXPECT_EQ(s.StopRtSystem(), 1);  // confirmed: without a confirmation the wait ends with 0
  EXPECT_TRUE(s.RtStopSignalled());

  CAdsSync client(0, 1, "test");
  uint8_t times[48] = {};
  uint32_t got = 0;
  ASSERT_EQ(client.AdsSyncReadReq(Service(), 400, 2, sizeof(times), times, got), 0);
  ASSERT_EQ(got, 48u);
  // The stand-in kernel keeps no clock: both times are FILETIME 0, 1601-01-01.
  EXPECT_EQ(At<uint16_t>(std::vector<uint8_t>(times, times + 48), 16), 1601);
  EXPECT_EQ(At<uint16_t>(std::vector<uint8_t>(times, times + 48), 32), 1601);
}

TEST_F(Ports, SilentKernelPortLetsTheStopTimeOut) {
  porttest::RecordingPort rt;
  ASSERT_EQ(rt.AmsConnect(200, 4096, 80), 1);
  rt.dispatch = false;
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.StopRtSystem(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
  ASSERT_TRUE(rt.WaitFor(1));
  EXPECT_EQ(porttest::Head(rt.Frames()[0]).cmdId, 4100);
  EXPECT_EQ(porttest::Head(rt.Frames()[0]).cbData, 0u);

  // The plain commands go out with their data and without waiting.
  s.SendRtCmd(4099);
  s.SendRtCmd(4097);
  s.SendRtCmd(4200);
  ASSERT_TRUE(rt.WaitFor(3));
  auto frames = rt.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(porttest::Head(frames[1]).cmdId, 4099);
  ASSERT_EQ(porttest::Head(frames[1]).cbData, 12u);
  EXPECT_EQ(At<uint32_t>(frames[1], 32), 50u);
  EXPECT_EQ(At<uint32_t>(frames[1], 36), 10000u);
  EXPECT_EQ(At<uint32_t>(frames[1], 40), 0u);
  EXPECT_EQ(porttest::Head(frames[2]).cmdId, 4097);
  EXPECT_EQ(porttest::Head(frames[2]).cbData, 0u);
}

TEST_F(Ports, StateFlagsFromPort10) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  s.SysStateRecord().nFlags = 0x0020 | 0x00C8;  // bit 5 and bits 3, 6, 7
  porttest::RecordingPort p10;
  ASSERT_EQ(p10.AmsConnect(10, 4096, 80), 1);
  porttest::RecordingPort other;
  ASSERT_EQ(other.AmsConnect(0, 4096, 80), 1);

  auto frame = porttest::MakeFrame(Service(), other.AmsGetAddr(), 0x903, 0, 3, 0);
  frame[32] = 1;
  frame[34] = 1;
  ASSERT_TRUE(other.Send(frame));
  frame = porttest::MakeFrame(Service(), p10.AmsGetAddr(), 0x903, 0, 3, 0);
  frame[32] = 1;
  frame[34] = 1;
  ASSERT_TRUE(p10.Send(frame));
  // A stop confirmation with an error still counts.
  auto stop = porttest::MakeFrame(Service(), p10.AmsGetAddr(), 4100, 0, 0);
  reinterpret_cast<AmsCmd*>(stop.data())->head.errCode = 1793;
  ASSERT_TRUE(p10.Send(stop));
  EXPECT_TRUE(s.RtStopSignalled(10000)) << "the stop confirmation did not signal the stop";
  // Bits 2 and 4 set, 3, 6 and 7 cleared, 5 kept; the frame of the other port changed nothing.
  EXPECT_EQ(s.SysStateRecord().nFlags, 0x0020 | 0x0004 | 0x0010);
  // Nothing is answered.
  EXPECT_FALSE(p10.WaitFor(1, 100));
  bool logged = false;
  for (const std::string& d : s.debug)
    logged |= d.find("OnInitCmdCallback() CmdId= 4100, errCode= 0x701") == 0;
  EXPECT_TRUE(logged);
}

TEST_F(Ports, ProbeKeepsTheClientTimeout) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  CAdsSync client(0, 1, "test");
  porttest::RecordingPort silent;
  ASSERT_EQ(silent.AmsConnect(0, 4096, 80), 1);
  silent.dispatch = false;
  AmsAddr_ target = silent.AmsGetAddr();
  uint32_t before = s.GetAdsClient()->GetTimeout();
  std::vector<uint8_t> addr(8);
  std::memcpy(addr.data(), &target, 8);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(client.AdsSyncWriteReq(Service(), 804, 0, 8, addr.data()), 1861);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(350));
  EXPECT_EQ(s.GetAdsClient()->GetTimeout(), before);
  // The own address answers at once; an address of the service's client port reports its state.
  AmsAddr_ own = Service();
  std::memcpy(addr.data(), &own, 8);
  EXPECT_EQ(client.AdsSyncWriteReq(Service(), 804, 100, 8, addr.data()), 0);
}

}  // namespace

// An answer that a worker thread gives while port 10000 is between a stop and the next start is
// held until the port is back and then reaches its requester; after the stop of the shutdown, no
// start follows and such an answer fails at once.
TEST_F(Ports, AWorkerThreadsAnswerWaitsForThePortAcrossARestart) {
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  porttest::RecordingPort requester;
  ASSERT_EQ(requester.AmsConnect(851, 4096, 80), 1);
  AmsAddr_ from = requester.AmsGetAddr();
  ASSERT_TRUE(s.DisconnectSysPorts());
  auto answer = std::async(std::launch::async, [&] { return s.AdsWriteRes(from, 77, 0); });
  // Held while the port is away (a failed send would come back at once).
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  ASSERT_EQ(s.ConnectSysPorts(), 1);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0);
  ASSERT_TRUE(requester.WaitFor(1));
  AmsHead h = porttest::Head(requester.Frames()[0]);
  EXPECT_EQ(h.invokeId, 77u);
  EXPECT_EQ(h.source.port, 10000);
  EXPECT_TRUE(h.stateFlags & AMSCMDSF_RESPONSE);

  s.SetShuttingDown();
  ASSERT_TRUE(s.DisconnectSysPorts());
  auto late = std::async(std::launch::async, [&] { return s.AdsWriteRes(from, 78, 0); });
  ASSERT_EQ(late.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(late.get(), static_cast<int>(AMSERR_NOT_CONNECTED));
}
