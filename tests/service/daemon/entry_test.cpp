// The daemon's command line and its client mode, in-process: option parsing in command-line
// order, and pid files that must never lead to a signal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "platform/TempDir.h"
#include "service/daemon/SysServEntry.h"

namespace {

Service::Options Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "MvSystemService");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return Service::ParseOptions(static_cast<int>(args.size()), argv.data());
}

TEST(Entry, OptionsInCommandLineOrder) {
  auto o = Parse({"-f", "0x12", "-i", "5.1.2.3.1.1", "-p", "/tmp/x.pid"});
  EXPECT_EQ(o.flags, 0x12u);
  AmsNetId_ want;
  want = "5.1.2.3.1.1";
  EXPECT_TRUE(o.netId == want);
  EXPECT_EQ(o.pidFile, "/tmp/x.pid");
  EXPECT_EQ(o.clientSignal, 0);
  EXPECT_FALSE(o.usage);

  // -r acts at once: what follows is not read, what came before is.
  std::string root;
  o = Parse({"--registry-root-dir", "/tmp/mvroot-a", "-r", "/run/x.pid", "-p", "/tmp/late.pid",
             "--registry-root-dir", "/tmp/mvroot-b"});
  EXPECT_EQ(o.clientSignal, SIGUSR1);
  EXPECT_EQ(o.clientFile, "/run/x.pid");
  EXPECT_TRUE(o.pidFile.empty());
  RegistryGetRootDir(root);
  EXPECT_EQ(root, "/tmp/mvroot-a");

  // An empty root is ignored.
  o = Parse({"--registry-root-dir", "", "-c", "/run/y.pid"});
  EXPECT_EQ(o.clientSignal, SIGUSR2);
  RegistryGetRootDir(root);
  EXPECT_EQ(root, "/tmp/mvroot-a");
  RegistrySetRootDir(nullptr);

  EXPECT_TRUE(Parse({"-x"}).usage);
  EXPECT_TRUE(Parse({"-p"}).usage);  // missing argument
  EXPECT_TRUE(Parse({"-v", "-x"}).version);
}

TEST(Entry, ClientRefusesPidFilesThatNameNoSingleProcess) {
  TempDir dir;
  // "-1" would signal every process, "0" the own process group.
  for (const char* text : {"0", "-1", "-42", "abc", "", "99999999999"}) {
    dir.Write("d.pid", text);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Service::SignalDaemon(dir / "d.pid", SIGUSR1, 1), 1) << text;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Reading MvSystemService PID from '" + (dir / "d.pid") + "' failed\n")
        << text;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(Service::SignalDaemon(dir / "missing.pid", SIGUSR2, 1), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed"), std::string::npos);
}

TEST(Entry, ClientReportsAFailedSend) {
  TempDir dir;
  dir.Write("d.pid", "2147483646\n");  // no such process
  testing::internal::CaptureStderr();
  EXPECT_EQ(Service::SignalDaemon(dir / "d.pid", SIGUSR2, 1), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Sending '" + std::to_string(SIGUSR2) +
                "' to MvSystemService daemon failed with: No such process\n");
}

}  // namespace
