// The whole chain in one process: without "/dev/mvpaldrv" the in-process back end takes the
// device calls; CMvPalSrv loads the stand-in kernel image MvOsSys.dll with the PE loader into the
// buffer libMvPalDrvUm allocates, initialises it and drives it through its life cycle, and two
// AMS ports exchange frames through the router inside the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ams/PortTestUtil.h"
#include "platform/MvDrvDevice.h"
#include "paldrvinproc/MvPalInProcDrv.h"
#include "service/kernel/MvPalSrv.h"
#include "service/kernel/MvPeFormat.h"
#include "service/PeTestImages.h"

using porttest::Head;
using porttest::MakeFrame;
using porttest::RecordingPort;

namespace {

int FailOpen(const char*, int) { return errno = ENOENT, -1; }
int NoClose(int) { return 0; }
int NoIoctl(int, unsigned long, void*) { return errno = ENODEV, -1; }
ssize_t NoPread(int, void*, size_t, off_t) { return errno = ENODEV, -1; }
ssize_t NoWrite(int, const void*, size_t) { return errno = ENODEV, -1; }
// A machine without the driver device.
const MvDrvDeviceCalls kNoDevice = {FailOpen, NoClose, NoIoctl, NoPread, NoWrite};

class InProcDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = MvDrvSetDeviceCalls(&kNoDevice);
    ASSERT_TRUE(MvInProcDrvSelect([this](const char* text) { log_.push_back(text); }));
  }
  void TearDown() override {
    MvInProcDrvRemove();
    MvDrvSetDeviceCalls(previous_);
  }
  const MvDrvDeviceCalls* previous_ = nullptr;
  std::vector<std::string> log_;
};

TEST_F(InProcDriver, KernelImageLifeCycleWithFramesThroughItsRouter) {
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("/dev/mvpaldrv cannot be opened"), std::string::npos) << log_[0];
  EXPECT_TRUE(MvInProcDrvSelect(nullptr));  // a second selection changes nothing
  EXPECT_EQ(log_.size(), 1u);

  CMvPalSrv srv;
  ASSERT_TRUE(srv.OpenMvPalDriver(nullptr));
  EXPECT_GT(srv.GetDescriptor(), 0);
  AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
  ASSERT_EQ(srv.LoadMvOs(MV_OSSYS_DLL, ctrl, 0, 0), 0);
  EXPECT_NE(srv.GetModuleMemory(), 0u);
  VS_FIXEDFILEINFO version;
  std::memcpy(&version, srv.GetVersionInfo(), sizeof version);
  EXPECT_EQ(version.dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(version.dwFileVersionMS, (3u << 16) | 1);
  EXPECT_EQ(version.dwFileVersionLS, 1u);

  // A life-cycle request out of order is refused by the driver: -1 with EINVAL.
  errno = 0;
  EXPECT_EQ(srv.MvOsSystemStop(), -1);
  EXPECT_EQ(errno, EINVAL);

  ASSERT_EQ(srv.InitMvOs("<MvRegistry/>", nullptr), 0);
  PalModuleStartParam param{};
  param.version = 2;
  param.targetState = 5;
  ASSERT_EQ(srv.MvOsSystemStartPrepare(&param), 0);
  {
    RecordingPort a("PortA"), b("PortB");
    ASSERT_EQ(a.AmsConnect(851, 4096, 80), 1);
    ASSERT_EQ(b.AmsConnect(0, 4096, 80), 1);
    AmsAddr_ addrA = a.AmsGetAddr(), addrB = b.AmsGetAddr();
    EXPECT_TRUE(addrA.netId == ctrl.netId);  // the router took the NetId of the init record
    EXPECT_GE(addrB.port, 30000);
    b.echo = true;
    // A only records: its default dispatch would answer each echoed request with error 11, and
    // those answers would reach B among A's own frames.
    a.dispatch = false;
    for (uint32_t i = 0; i < 3; ++i) {
      auto f = MakeFrame(addrB, addrA, 2, 4, 100 + i, static_cast<uint8_t>(i), 7 + i);
      ASSERT_TRUE(a.Send(f));
    }
    ASSERT_TRUE(b.WaitFor(3));
    ASSERT_TRUE(a.WaitFor(3));
    auto got = b.Frames();
    auto back = a.Frames();
    for (uint32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(got[i].size(), 32u + 100 + i);
      EXPECT_EQ(got[i][40], i);
      EXPECT_EQ(Head(back[i]).invokeId, 7 + i);
      EXPECT_TRUE(Head(back[i]).source == addrB);
    }
    // A request to a port nobody holds comes back as an error reply.
    auto lost = MakeFrame(AmsAddr_("5.1.2.3.1.1", 999), addrA, 2, 4, 4);
    ASSERT_TRUE(a.Send(lost));
    ASSERT_TRUE(a.WaitFor(4));
    EXPECT_EQ(Head(a.Frames()[3]).errCode, 6u);
    EXPECT_TRUE(srv.MvOsSystemStartComplete(5) == 0);
    a.AmsDisconnect();
    b.AmsDisconnect();
  }
  EXPECT_EQ(srv.MvOsSystemStopPrepare(), 0);
  EXPECT_EQ(srv.MvOsSystemStop(), 0);
  EXPECT_EQ(srv.MvOsShutdown(), 0);
  EXPECT_EQ(srv.UnloadMvOs(nullptr), 0);
  EXPECT_EQ(srv.GetReferenceCount(), 1);
  srv.CloseMvPalDriver();
  EXPECT_EQ(srv.GetDescriptor(), -1);
}

// Senders on several threads at once contend for the image's router lock and set the echo port's
// event while it reads; every request is answered exactly once by the echo, nothing is lost or
// left waiting. With 50 requests outstanding the echo's queue of 80 never refuses one (1282).
// The senders only record the answers: the port's default dispatch would answer each of them
// with error 11, and those frames, queued for the echo beside the requests, count toward its
// bound like any other.
TEST_F(InProcDriver, ConcurrentSendersThroughTheImagesRouterEachGetEveryAnswer) {
  CMvPalSrv srv;
  AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
  ASSERT_EQ(srv.LoadMvOs(MV_OSSYS_DLL, ctrl, 0, 0), 0);
  ASSERT_EQ(srv.InitMvOs(nullptr, nullptr), 0);
  PalModuleStartParam param{};
  ASSERT_EQ(srv.MvOsSystemStartPrepare(&param), 0);
  {
    constexpr int kSenders = 5, kWindow = 10, kRounds = 300;  // 50 outstanding: below 80
    RecordingPort echo("Echo");
    ASSERT_EQ(echo.AmsConnect(0, 4096, 80), 1);
    echo.echo = true;
    std::vector<std::unique_ptr<RecordingPort>> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.push_back(std::make_unique<RecordingPort>("Sender"));
      senders.back()->dispatch = false;
      ASSERT_EQ(senders.back()->AmsConnect(0, 4096, 80), 1);
    }
    std::vector<std::thread> threads;
    std::vector<int> failed(kSenders, 0);
    for (int i = 0; i < kSenders; ++i)
      threads.emplace_back([&, i] {
        RecordingPort& s = *senders[i];
        uint32_t invoke = 0;
        for (int r = 0; r < kRounds && !failed[i]; ++r) {
          for (int k = 0; k < kWindow; ++k) {
            auto f = MakeFrame(echo.AmsGetAddr(), s.AmsGetAddr(), 2, 4, 8, 0, invoke++);
            if (!s.Send(f)) failed[i] = 1;
          }
          if (!s.WaitFor(static_cast<size_t>(r + 1) * kWindow, 10000)) failed[i] = 2;
        }
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kSenders; ++i) {
      ASSERT_EQ(failed[i], 0) << "sender " << i;
      auto back = senders[i]->Frames();
      ASSERT_EQ(back.size(), static_cast<size_t>(kRounds * kWindow)) << "sender " << i;
      std::vector<int> seen(kRounds * kWindow, 0);
      int refused = 0;
      for (auto& f : back) {
        if (Head(f).errCode != 0) refused++;
        ASSERT_LT(Head(f).invokeId, seen.size());
        seen[Head(f).invokeId]++;
      }
      EXPECT_EQ(refused, 0) << "sender " << i;
      EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kRounds * kWindow) << "sender " << i;
    }
    for (auto& s : senders) s->AmsDisconnect();
    echo.AmsDisconnect();
  }
  EXPECT_EQ(srv.MvOsSystemStopPrepare(), 0);
  EXPECT_EQ(srv.MvOsSystemStop(), 0);
  EXPECT_EQ(srv.MvOsShutdown(), 0);
  EXPECT_EQ(srv.UnloadMvOs(nullptr), 0);
}

TEST_F(InProcDriver, ImageLoadsAgainAfterAFullCycle) {
  for (int round = 0; round < 2; ++round) {
    CMvPalSrv srv;
    AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
    ASSERT_EQ(srv.LoadMvOs(MV_OSSYS_DLL, ctrl, 0, 0), 0) << round;
    ASSERT_EQ(srv.InitMvOs(nullptr, nullptr), 0) << round;
    PalModuleStartParam param{};
    ASSERT_EQ(srv.MvOsSystemStartPrepare(&param), 0);
    ASSERT_EQ(srv.MvOsSystemStopPrepare(), 0);
    ASSERT_EQ(srv.MvOsSystemStop(), 0);
    ASSERT_EQ(srv.MvOsShutdown(), 0);
    ASSERT_EQ(srv.UnloadMvOs(nullptr), 0);
  }
}

// An image file that the loader takes in only up to a point gives the front end's error, and the
// module memory allocated for it goes back to the driver: the driver takes the next image.
TEST_F(InProcDriver, AnImageThatCannotBeLoadedGivesItsBufferBack) {
  TempDir dir;
  std::string noInit = petest::BuildDll(dir.path(), "noinit.dll",
                                        "__attribute__((dllexport)) int DllMain(void* m, "
                                        "unsigned r, void* x) { return 1; }\n");
  ASSERT_FALSE(noInit.empty());
  AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
  for (int round = 0; round < 3; ++round) {
    CMvPalSrv srv;
    EXPECT_EQ(srv.LoadMvOs(noInit.c_str(), ctrl, 0, 0), -6) << round;
    EXPECT_EQ(srv.GetReferenceCount(), 0);
  }
  for (const std::string& line : log_)
    EXPECT_EQ(line.find("refused"), std::string::npos) << line;
  CMvPalSrv srv;
  ASSERT_EQ(srv.LoadMvOs(MV_OSSYS_DLL, ctrl, 0, 0), 0);
  ASSERT_EQ(srv.InitMvOs(nullptr, nullptr), 0);
  PalModuleStartParam param{};
  EXPECT_EQ(srv.MvOsSystemStartPrepare(&param), 0);
  EXPECT_EQ(srv.MvOsSystemStopPrepare(), 0);
  EXPECT_EQ(srv.MvOsSystemStop(), 0);
  EXPECT_EQ(srv.MvOsShutdown(), 0);
  EXPECT_EQ(srv.UnloadMvOs(nullptr), 0);
}

// A kernel image whose start prepare fails the first time and succeeds afterwards; its router
// answers every request.
const char kFailingStartImage[] = R"(
typedef unsigned long long u64;
static int g_prepares;
static int Zero(void* self) { return 0; }
static int StartPrep(void* self, void* param) { return g_prepares++ == 0 ? -5 : 0; }
static const void* g_routerTable[] = {Zero, Zero, 0, Zero, Zero, Zero};
static const void* g_ctrlTable[] = {Zero, StartPrep, Zero, Zero, Zero, Zero, Zero};
static struct { const void* const* table; } g_routerObj = {g_routerTable}, g_ctrlObj = {g_ctrlTable};
__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) { return 1; }
__attribute__((dllexport)) int MvOsInit(u64* d) {
  d[8] = (u64)&g_routerObj;
  d[9] = (u64)&g_ctrlObj;
  return 0;
}
)";

// The driver takes the image into its run state whatever its start prepare answers: after a
// failed one the image is stopped again, so that the next start (the fall-back of a RUN start
// into CONFIG, or a later restart) is taken.
TEST_F(InProcDriver, AStartAfterAFailedStartPrepareIsTaken) {
  TempDir dir;
  std::string image = petest::BuildDll(dir.path(), "failprep.dll", kFailingStartImage);
  ASSERT_FALSE(image.empty());
  CMvPalSrv srv;
  AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
  ASSERT_EQ(srv.LoadMvOs(image.c_str(), ctrl, 0, 0), 0);
  ASSERT_EQ(srv.InitMvOs(nullptr, nullptr), 0);
  PalModuleStartParam param{};
  EXPECT_LT(srv.MvOsSystemStartPrepare(&param), 0);
  EXPECT_EQ(srv.MvOsSystemStartPrepare(&param), 0);
  EXPECT_EQ(srv.MvOsSystemStartComplete(15), 0);
  EXPECT_EQ(srv.MvOsSystemStopPrepare(), 0);
  EXPECT_EQ(srv.MvOsSystemStop(), 0);
  EXPECT_EQ(srv.MvOsShutdown(), 0);
  EXPECT_EQ(srv.UnloadMvOs(nullptr), 0);
}

}  // namespace
