// Local users other than root against the real daemon. A child process that runs as nobody
// connects as a local client, over loopback TCP (the Unix socket off) and over the Unix socket
// (in a folder of nobody's, so that it may connect), and asks for a port, to launch a program and
// to open /etc/shadow: the daemon closes the connection without a byte, and nothing is launched.
// Root's client of the same daemon is served the same requests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "tests/AsNobody.h"

namespace {

constexpr uint32_t kLaunchProcess = 500;
constexpr uint32_t kFileOpen = 120;
constexpr uint32_t kFileClose = 121;
constexpr uint32_t kFileRead = 122;
constexpr uint32_t kOpenReadBinary = 0x11;  // path kind 0: the name as it is
constexpr uint16_t kAdsWrite = 3;

void Append(std::vector<uint8_t>& v, const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  v.insert(v.end(), b, b + n);
}

// An ADS Write request of the launch record: program, no directory, arguments; the low 16 bits
// of the offset are the milliseconds the daemon waits for the program.
std::vector<uint8_t> LaunchRequest(const std::string& program, const std::string& arguments) {
  std::vector<uint8_t> record;
  uint32_t lengths[3] = {static_cast<uint32_t>(program.size()), 0,
                         static_cast<uint32_t>(arguments.size())};
  Append(record, lengths, sizeof(lengths));
  Append(record, program.c_str(), program.size() + 1);
  record.push_back(0);
  Append(record, arguments.c_str(), arguments.size() + 1);
  uint32_t fields[3] = {kLaunchProcess, 5000, static_cast<uint32_t>(record.size())};
  std::vector<uint8_t> request;
  Append(request, fields, sizeof(fields));
  Append(request, record.data(), record.size());
  return request;
}

// An ADS ReadWrite request that opens the file for reading.
std::vector<uint8_t> OpenRequest(const std::string& path) {
  uint32_t fields[4] = {kFileOpen, kOpenReadBinary, 4, static_cast<uint32_t>(path.size() + 1)};
  std::vector<uint8_t> request;
  Append(request, fields, sizeof(fields));
  Append(request, path.c_str(), path.size() + 1);
  return request;
}

// As the local client of another user: connects, asks for a port, to launch and to open the
// file, then waits for the daemon. 0 when it closes the connection without a byte, 1 when the
// connect fails, 2 when anything comes back, 3 when nothing happens within 10 s.
int TryAsLocalClient(const std::string& unixPath, const uint8_t netId[6],
                     const std::vector<uint8_t>& launch, const std::vector<uint8_t>& open) {
  amspeer::Peer c;
  if (!c.Attach(unixPath.empty() ? amspeer::DialTcp(nullptr, amspeer::kAmsTcpPort)
                                 : amspeer::DialUnix(unixPath)))
    return 1;
  // Sends may fail once the daemon has closed; what counts is what comes back.
  uint16_t port = 0;
  c.SendUnit(0x1000, &port, 2);
  c.SetSource(netId, 40000);
  c.SendFrame(netId, amspeer::kSysServicePort, kAdsWrite, amspeer::kFlagAds, 1, launch);
  c.SendFrame(netId, amspeer::kSysServicePort, amspeer::kAdsReadWrite, amspeer::kFlagAds, 2, open);
  pollfd p{c.Fd(), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return 3;
  char b;
  return recv(c.Fd(), &b, 1, 0) > 0 ? 2 : 0;
}

uint32_t U32(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  if (v.size() >= 4) memcpy(&x, v.data(), 4);
  return x;
}

// Starts the daemon; nobody's local client is refused, root's is served.
void OnlyRootIsALocalClient(DaemonProcess& d, const std::string& unixPath) {
  ASSERT_TRUE(d.Start());
  amspeer::Peer root;
  ASSERT_TRUE(root.ConnectLocal(unixPath)) << d.Log();
  std::string marker = d.Root() + "/launched";
  auto launch = LaunchRequest("/usr/bin/touch", marker);
  auto open = OpenRequest("/etc/shadow");

  EXPECT_EQ(RunAsNobody([&] { return TryAsLocalClient(unixPath, root.ownNetId, launch, open); }),
            0);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The same requests from root: launched, and the file read.
  ASSERT_TRUE(root.SendFrame(root.ownNetId, amspeer::kSysServicePort, kAdsWrite, amspeer::kFlagAds,
                             77, launch));
  amspeer::Head h;
  std::vector<uint8_t> answer;
  ASSERT_TRUE(root.WaitAnswer(77, h, answer)) << d.Log();
  EXPECT_EQ(h.errCode, 0u);
  EXPECT_EQ(U32(answer), 0u);
  EXPECT_TRUE(std::filesystem::exists(marker));
  std::vector<uint8_t> out;
  ASSERT_EQ(root.ReadWrite(kFileOpen, kOpenReadBinary, 4, open.data() + 16,
                           static_cast<uint32_t>(open.size() - 16), out),
            0u);
  uint32_t handle = U32(out);
  ASSERT_EQ(root.ReadWrite(kFileRead, handle, 4096, nullptr, 0, out), 0u);
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(root.ReadWrite(kFileClose, handle, 0, nullptr, 0, out), 0u);

  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonLocalUsers, OnlyRootIsALocalClientOverLoopbackTcp) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  OnlyRootIsALocalClient(d, "");
}

TEST(DaemonLocalUsers, OnlyRootIsALocalClientOverTheUnixSocket) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  DaemonProcess d;
  // The socket takes the owner of its folder: nobody may connect to it.
  ASSERT_EQ(chmod(d.Root().c_str(), 0711), 0);
  ASSERT_EQ(chown((d.Root() + "/sock").c_str(), kNobody, kNobody), 0);
  OnlyRootIsALocalClient(d, d.Root() + "/sock/mvsyssrv.ams.sock");
}

}  // namespace
