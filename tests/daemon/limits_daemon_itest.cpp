// Caps of the real daemon that must not turn into lock-outs: under a hard limit of 1024
// descriptors a client that opens files until it is refused leaves enough of them for later
// clients to connect and be served.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

using amspeer::U32;

// The daemon of these tests: local clients over loopback TCP, started and booted.
struct LocalDaemon {
  DaemonProcess d{"<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>"};
  bool Start() { return d.Start() && d.WaitForLog("using the in-process driver"); }
};

TEST(DaemonLimits, AClientThatOpensFilesUntilRefusedLeavesRoomForLaterClients) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  LocalDaemon ld;
  rlimit low{1024, 1024};
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < low.rlim_max) low = saved;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool started = ld.d.Start();
  setrlimit(RLIMIT_NOFILE, &saved);  // as root the test process gets its own limit back
  ASSERT_TRUE(started && ld.d.WaitForLog("using the in-process driver")) << ld.d.Log();

  constexpr uint32_t kBootWrite = (4u << 16) | 0x12;  // a stream in the boot directory, writing
  std::vector<uint8_t> out;
  amspeer::Peer hoarder;
  ASSERT_TRUE(hoarder.ConnectLocal()) << ld.d.Log();
  uint32_t rc = 0;
  int opened = 0;
  for (; opened < 2000; ++opened) {
    auto name = amspeer::ZText("held" + std::to_string(opened));
    rc = hoarder.ReadWrite(120, kBootWrite, 4, name.data(), static_cast<uint32_t>(name.size()),
                           out);
    if (rc != 0) break;
  }
  EXPECT_EQ(rc, 1814u) << "after " << opened << " files";
  EXPECT_GT(opened, 500);

  for (int c = 0; c < 5; ++c) {
    amspeer::Peer later;
    ASSERT_TRUE(later.ConnectLocal(std::string(), 5000)) << "client " << c;
    EXPECT_TRUE(later.ReadState(later.ownNetId)) << "client " << c;
    auto name = amspeer::ZText("later" + std::to_string(c));
    ASSERT_EQ(later.ReadWrite(120, kBootWrite, 4, name.data(), static_cast<uint32_t>(name.size()),
                              out),
              0u)
        << "client " << c;
    EXPECT_EQ(later.ReadWrite(121, U32(out), 0, nullptr, 0, out), 0u) << "client " << c;
  }
  ASSERT_EQ(kill(ld.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(ld.d.Wait(), 0);
}

}  // namespace
