// The daemon as tools/run-daemon starts it on the embedded default, in a temporary root: the
// script returns even when its output goes into a pipe, says how local clients reach the daemon,
// and the start logs no error and no transport report above the report level. Index group 710
// answers the loopback address of the connection owner: the Unix socket while it is on, else
// loopback TCP.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

// Runs a shell command and collects its output until the pipe ends or `ms` pass; false on the
// time-out (the command then still holds the pipe).
bool RunToEnd(const std::string& command, std::string& out, int ms) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  bool ended = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd pf{fileno(p), POLLIN, 0};
    if (poll(&pf, 1, static_cast<int>(left)) != 1) continue;
    char buf[4096];
    ssize_t n = read(fileno(p), buf, sizeof buf);
    if (n <= 0) {
      ended = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  if (ended) pclose(p);  // a pipe still held open would make pclose wait as well
  return ended;
}

// What the log reader left behind, for a failure message: the root's entries, whether the reader
// still runs, and its error output.
std::string ReaderState(const std::string& root) {
  std::string out = "root:";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec))
    out += " " + e.path().filename().string();
  std::string pid = DaemonProcess::ReadFile(root + "/log-reader.pid");
  int reader = atoi(pid.c_str());
  out += "\nlog reader " + (reader > 0 ? std::to_string(reader) : std::string("(no pid file)"));
  if (reader > 0) out += kill(reader, 0) == 0 ? " runs" : " has ended";
  return out + "\nlog-reader.err: " + DaemonProcess::ReadFile(root + "/log-reader.err");
}

// Waits up to `ms` for `text` in the log file the reader writes.
bool LogFileHas(const std::string& path, const std::string& text, int ms) {
  return WaitAtPath(
      path.substr(0, path.rfind('/')), kFolderChanges,
      [&] { return DaemonProcess::ReadFile(path).find(text) != std::string::npos; }, ms);
}

class EmbeddedDefault : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvrun-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    env = "MV_RUN_ROOT='" + root + "' MV_RUN_BUILD='" + std::string(MV_BINARY_DIR) + "' ";
    script = std::string(MV_SOURCE_DIR) + "/tools/run-daemon";
  }
  void TearDown() override {
    std::string out;
    RunToEnd(env + script + " stop 2>&1", out, 40000);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string root, env, script;
};

TEST_F(EmbeddedDefault, StartsCleanReturnsThroughAPipeAndNamesTheSocket) {
  std::string out;
  ASSERT_TRUE(RunToEnd(env + script + " 2>&1 | cat", out, 60000)) << out;
  std::string sock = root + "/sock/mvsyssrv.ams.sock";
  EXPECT_NE(out.find("local AMS: " + sock), std::string::npos) << out;
  EXPECT_NE(out.find("MorvAmsSetUnixSocketAddress(\"" + sock + "\")"), std::string::npos) << out;
  EXPECT_NE(out.find("serve remote peers"), std::string::npos) << out;

  // The loopback address is the Unix socket's.
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal(sock)) << out;
  std::vector<uint8_t> data;
  ASSERT_EQ(c.Read(710, 0, 256, data), 0u);
  std::string want = "us:" + sock;
  EXPECT_EQ(std::string(data.begin(), data.end()), want + '\0');

  // The reader writes the daemon's lines as they come.
  std::string logPath = root + "/MvSystemService.log";
  ASSERT_TRUE(LogFileHas(logPath, "using the in-process driver", 30000))
      << DaemonProcess::ReadFile(logPath) << ReaderState(root);

  std::string stopped;
  ASSERT_TRUE(RunToEnd(env + script + " stop 2>&1", stopped, 40000)) << stopped;
  EXPECT_NE(stopped.find("stopped."), std::string::npos) << stopped;
  std::string log = DaemonProcess::ReadFile(logPath);
  ASSERT_NE(log.find("Shutting down Morvane system due to SIGTERM"), std::string::npos)
      << log << ReaderState(root);
  // Errors are syslog priority 27 (daemon facility, error); reports of level 5 stay unsent.
  EXPECT_EQ(log.find("<27>"), std::string::npos) << log;
  EXPECT_EQ(log.find("AddConnectionFile"), std::string::npos) << log;
  EXPECT_EQ(log.find("Route config to"), std::string::npos) << log;
}

TEST(DaemonLoopbackAddress, LoopbackTcpWithoutTheUnixSocket) {
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << d.Log();
  std::vector<uint8_t> data;
  ASSERT_EQ(c.Read(710, 0, 64, data), 0u);
  EXPECT_EQ(std::string(data.begin(), data.end()), std::string("127.0.0.1:48898", 16));
  ASSERT_EQ(c.Read(710, 1, 4, data), 0u);
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(data[0], 16u);
  EXPECT_EQ(c.Read(710, 0, 15, data), 1797u);  // no room for the NUL
  EXPECT_EQ(c.Read(710, 1, 3, data), 1797u);
  EXPECT_EQ(c.Read(710, 2, 64, data), 1795u);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
