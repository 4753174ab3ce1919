// The daemon's discovery socket on UDP 48899: opened by the system start and answering identify
// requests with the machine's host name; not serving requests when the System-key value
// "DisableAdsDiscovery" makes it a client only.
#include <gtest/gtest.h>

#include "platform/OsUserHostName.h"
#include "tests/daemon/DaemonProcess.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace disco;

namespace {

std::optional<Answer> IdentifyWithin(int seconds) {
  std::optional<Answer> a;
  for (int i = 0; i < seconds && !a; ++i) a = Ask(UDPDISCO_PORT, Packet(), "127.0.0.2", 1000);
  return a;
}

TEST(DaemonDiscovery, IdentifyIsAnsweredOnPort48899) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  auto a = IdentifyWithin(20);
  ASSERT_TRUE(a) << d.Log();
  std::string host;
  ASSERT_TRUE(OsUserGetHostName(host, false));
  EXPECT_EQ(a->Text(UDPDISCO_TAG_HOST), host);
  EXPECT_EQ(a->tags[UDPDISCO_TAG_OS_VERSION].size(), 148u);
  EXPECT_TRUE(a->sender.netId.IsValid());
  EXPECT_EQ(a->sender.port, 10000);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonDiscovery, ClientOnlyModeServesNoRequests) {
  DaemonProcess d("<Value Name=\"DisableAdsDiscovery\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  for (int i = 0; i < 100 && !std::filesystem::exists(d.Root() + "/sock/mvsyssrv.ams.sock"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(Ask(UDPDISCO_PORT, Packet(), "127.0.0.2", 1500));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
