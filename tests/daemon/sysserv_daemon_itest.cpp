// The real daemon in temporary roots: detaching with its pid file, the client round trips of
// -r and -c, the shutdown on SIGTERM, a second daemon on the same pid file, -v, a missing kernel
// image, and a RUN start that falls back to CONFIG.
#include <gtest/gtest.h>

#include "DaemonProcess.h"

namespace {

TEST(Daemon, DetachesAnswersModeChangesAndStopsOnSigterm) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  EXPECT_NE(d.Pid(), getpid());
  EXPECT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  // The local AMS endpoint comes up in the directory the registry names.
  EXPECT_TRUE(WaitAtPath(
      d.Root() + "/sock", kFolderChanges,
      [&] { return std::filesystem::exists(d.Root() + "/sock/mvsyssrv.ams.sock"); }, 10000))
      << "the local AMS socket did not appear";

  auto r = d.Run({"-r", d.PidFile()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.WaitForLog("Restart Morvane system triggered by signal")) << d.Log();
  r = d.Run({"--registry-root-dir", d.Root(), "-c", d.PidFile()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(d.WaitForLog("Reconfigure Morvane system triggered by signal")) << d.Log();

  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(d.WaitForLog("Shutting down Morvane system due to SIGTERM")) << d.Log();
  EXPECT_EQ(d.Log().find("LoadMvOs failed"), std::string::npos);
}

TEST(Daemon, SigquitStopsToo) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver"));
  ASSERT_EQ(kill(d.Pid(), SIGQUIT), 0);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(d.WaitForLog("Shutting down Morvane system due to SIGQUIT")) << d.Log();
}

TEST(Daemon, SecondDaemonOnTheSamePidFileRefusesToStart) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  auto r = d.Run({"-p", d.PidFile(), "--registry-root-dir", d.Root()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Cannot access '" + d.PidFile() + "'"), std::string::npos) << r.err;
  kill(d.Pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(Daemon, UsageVersionAndClientErrors) {
  DaemonProcess d;
  auto r = d.Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("-p <pidfile> Enables daemon mode."), std::string::npos) << r.err;

  r = d.Run({"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("MvSystemService Version: 3.1.0.2772\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("MvOsSys Version: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Morvane Build: 3.1."), std::string::npos) << r.out;

  // A pid file of a process that does not exist.
  std::ofstream(d.Root() + "/gone.pid") << "2147483646\n";
  r = d.Run({"-c", d.Root() + "/gone.pid"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed with: No such process"), std::string::npos) << r.err;
}

TEST(Daemon, VersionWithoutImageFails) {
  DaemonProcess d("", false);
  auto r = d.Run({"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("MvOsSys Version: Error "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("loading file MvOsSys.dll!"), std::string::npos) << r.out;
}

TEST(Daemon, MissingKernelImageKeepsRunningInInit) {
  DaemonProcess d("", false);
  ASSERT_TRUE(d.Start());
  EXPECT_TRUE(d.WaitForLog("LoadMvOs failed with error -2.")) << d.Log();
  EXPECT_TRUE(d.WaitForLog("Error -2 calling InitMvOs(). System start aborted.")) << d.Log();
  EXPECT_EQ(kill(d.Pid(), 0), 0);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
  EXPECT_TRUE(d.WaitForLog("Shutting down Morvane system due to SIGTERM")) << d.Log();
  // Nothing was started, so nothing is stopped.
  EXPECT_EQ(d.Log().find("Morvane system stop completed."), std::string::npos) << d.Log();
}

// Disabled: with the complete system ADS server, the shutdown after this fall-back does not end
// (the last line logged is the stop before the kernel image's shutdown); under investigation.
TEST(Daemon, RunStartWithoutBootProjectFallsBackToConfig) {
  DaemonProcess d("<Value Name=\"SysStartupState\" Type=\"DW\">5</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver"));
  // The fall-back CONFIG start is complete once a mode change is answered.
  auto r = d.Run({"-c", d.PidFile()});
  EXPECT_EQ(r.status, 0) << r.err;
  kill(d.Pid(), SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  // The fall-back needed no stop (nothing had started): the first stop is the one of -c.
  std::string log = d.Log();
  size_t reconfigure = log.find("Reconfigure Morvane system triggered by signal");
  ASSERT_NE(reconfigure, std::string::npos) << log;
  EXPECT_GT(log.find("Morvane system stop completed."), reconfigure) << log;
}

}  // namespace
