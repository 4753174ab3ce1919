// Caps of the real daemon that must not turn into lock-outs: the UDP port sockets (index group
// 140) of local clients that left without closing them stop counting against later clients, and
// under a hard limit of 1024 descriptors a client that opens files until it is refused leaves
// enough of them for later clients to connect and be served.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

using amspeer::U32;

constexpr uint16_t kAddNotification = 6;
constexpr uint32_t kUdpPortGroup = 140;

// The daemon of these tests: local clients over loopback TCP, started and booted.
struct LocalDaemon {
  DaemonProcess d{"<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>"};
  bool Start() { return d.Start() && d.WaitForLog("using the in-process driver"); }
};

// Opens a UDP port socket on an ephemeral loopback port: the ADS result; the handle in `handle`.
uint32_t OpenUdpSocket(amspeer::Peer& c, uint32_t& handle) {
  uint32_t request[10] = {kUdpPortGroup, 0, 4, 0, 0, inet_addr("127.0.0.1"), 0, 0, 0, 0};
  std::vector<uint8_t> data(reinterpret_cast<uint8_t*>(request),
                            reinterpret_cast<uint8_t*>(request) + sizeof request);
  std::vector<uint8_t> rest;
  uint32_t rc = c.SysCommand(kAddNotification, data, rest);
  handle = U32(rest);
  return rc;
}

TEST(DaemonLimits, UdpSocketsOfClientsThatLeftDoNotLockLaterClientsOut) {
  LocalDaemon ld;
  ASSERT_TRUE(ld.Start()) << ld.d.Log();
  // Eight clients fill the service's 512 sockets with 64 each; all but the first leave without
  // closing theirs.
  std::vector<std::unique_ptr<amspeer::Peer>> clients;
  std::vector<uint32_t> firstHandles;
  for (int c = 0; c < 8; ++c) {
    clients.push_back(std::make_unique<amspeer::Peer>());
    ASSERT_TRUE(clients.back()->ConnectLocal()) << ld.d.Log();
    for (int i = 0; i < 64; ++i) {
      uint32_t h = 0;
      ASSERT_EQ(OpenUdpSocket(*clients.back(), h), 0u) << "client " << c << " socket " << i;
      if (c == 0) firstHandles.push_back(h);
    }
  }
  uint32_t h = 0;
  amspeer::Peer& first = *clients.front();
  ASSERT_EQ(OpenUdpSocket(first, h), 1814u) << "the service is full";
  clients.resize(1);

  // The daemon learns of each departure when the connection's end reaches it; until then a
  // later client may still be refused.
  amspeer::Peer later;
  ASSERT_TRUE(later.ConnectLocal()) << ld.d.Log();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint32_t rc;
  do {
    rc = OpenUdpSocket(later, h);
  } while (rc == 1814u && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(rc, 0u) << ld.d.Log();
  EXPECT_NE(h, 0u);

  // The client that stayed keeps its sockets: a send through each is answered 0, and its share
  // is still full.
  uint8_t datagram[16 + 4] = {16, 2};
  uint16_t port = htons(9);
  uint32_t loopback = inet_addr("127.0.0.1");
  std::memcpy(datagram + 2, &port, 2);
  std::memcpy(datagram + 4, &loopback, 4);
  for (uint32_t x : firstHandles)
    ASSERT_EQ(first.Write(kUdpPortGroup, x, datagram, sizeof datagram), 0u) << x;
  EXPECT_EQ(OpenUdpSocket(first, h), 1814u);
}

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
