// The system ADS server against the stand-in kernel image over the whole chain in one process
// (in-process driver back end, PE loader, libMvPalDrvUm, the router inside MvOsSys.dll): the
// system ports connect, the kernel confirms the real-time stop, and the system times and the
// forwarded kernel data are read through port 10000.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "SysServiceHarness.h"
#include "ams/ads/AdsSync.h"
#include "ams/RegistryTestRoot.h"
#include "platform/MvDrvDevice.h"
#include "paldrvinproc/MvPalInProcDrv.h"
#include "service/kernel/MvPalSrv.h"

using namespace systest;

namespace {

int FailOpen(const char*, int) { return errno = ENOENT, -1; }
int NoClose(int) { return 0; }
int NoIoctl(int, unsigned long, void*) { return errno = ENODEV, -1; }
ssize_t NoPread(int, void*, size_t, off_t) { return errno = ENODEV, -1; }
ssize_t NoWrite(int, const void*, size_t) { return errno = ENODEV, -1; }
const MvDrvDeviceCalls kNoDevice = {FailOpen, NoClose, NoIoctl, NoPread, NoWrite};

class KernelImage : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    previous_ = MvDrvSetDeviceCalls(&kNoDevice);
    ASSERT_TRUE(MvInProcDrvSelect([](const char*) {}));
    ASSERT_TRUE(srv_.OpenMvPalDriver(nullptr));
    ASSERT_EQ(srv_.LoadMvOs(MV_OSSYS_DLL, ctrl_, 0, 0), 0);
    ASSERT_EQ(srv_.InitMvOs("<MvRegistry/>", nullptr), 0);
    PalModuleStartParam param{};
    param.version = 2;
    param.targetState = 15;
    ASSERT_EQ(srv_.MvOsSystemStartPrepare(&param), 0);
  }
  void TearDown() override {
    // As the daemon's shutdown does: the event logger's and the system logger's ports end with
    // the system ports, so that no port reads from the image while it shuts down.
    service_.SetShuttingDown();
    service_.DisconnectSysPorts();
    srv_.MvOsSystemStopPrepare();
    srv_.MvOsSystemStop();
    srv_.MvOsShutdown();
    srv_.UnloadMvOs(nullptr);
    srv_.CloseMvPalDriver();
    MvInProcDrvRemove();
    MvDrvSetDeviceCalls(previous_);
    RegistryRoot::TearDown();
  }
  const MvDrvDeviceCalls* previous_ = nullptr;
  CMvPalSrv srv_;
  AmsAddr_ ctrl_{"5.1.2.3.1.1", 10000};
  TestService service_;
};

TEST_F(KernelImage, StopIsConfirmedAndKernelDataIsRead) {
  service_.capture = false;
  ASSERT_EQ(service_.ConnectSysPorts(), 1);
  EXPECT_TRUE(service_.AmsGetNetId() == ctrl_.netId);

  EXPECT_EQ(service_.StopRtSystem(), 1);  // confirmed: without a confirmation the wait ends with 0

  CAdsSync client(0, 1, "itest");
  uint8_t times[48] = {};
  uint32_t got = 0;
  EXPECT_EQ(client.AdsSyncReadReq(ctrl_, 400, 2, sizeof(times), times, got), 0);
  EXPECT_EQ(got, 48u);
  uint8_t data[8];
  EXPECT_EQ(client.AdsSyncReadReq(ctrl_, 220, 4, sizeof(data), data, got), 0);
  EXPECT_EQ(got, 8u);
  uint8_t record[16];
  EXPECT_EQ(client.AdsSyncReadReq(ctrl_, 240, 0, sizeof(record), record, got), 1799);
  EXPECT_EQ(got, 16u);
}

}  // namespace
