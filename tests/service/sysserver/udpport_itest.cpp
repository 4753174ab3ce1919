// UDP port sockets of index group 140 with a python3 peer on loopback: a socket opened by an
// add-notification delivers datagrams as notifications (long ones cut to 1514 bytes, short ones
// dropped, an empty one changes nothing), a write goes out from the bound port to the peer, a
// second socket on a taken port answers 1807, and a deleted handle is gone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>

#include "SysServiceHarness.h"
#include "platform/TempDir.h"
#include "service/sysserver/UdpPortSocket.h"
#include "tests/FreePort.h"

using namespace systest;

namespace {

class UdpService : public TestService {
 public:
  int AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t, uint32_t length,
                               const AdsNotificationStream* stream) override {
    const auto* p = reinterpret_cast<const uint8_t*>(stream);
    std::lock_guard<std::mutex> lock(nm);
    notes.emplace_back(p, p + length);
    targets.push_back(target);
    cv.notify_all();
    return 0;
  }
  bool WaitNotes(size_t n) {
    std::unique_lock<std::mutex> lock(nm);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return notes.size() >= n; });
  }
  std::mutex nm;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> notes;
  std::vector<AmsAddr_> targets;
};

uint16_t FreeUdpPort() { return MvFreeUdpPort(); }

// Adds a group-140 notification: result and handle.
std::pair<uint32_t, uint32_t> Add(TestService& s, uint16_t port, const char* address) {
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 4;
  attrib.nTransMode = 0;
  attrib.nCycleTime = inet_addr(address);
  s.AdsAddDeviceNotificationInd(Peer(), 4, 140, htons(port), attrib);
  Response r = s.Last();
  EXPECT_EQ(r.cmd, 6);
  uint32_t handle = 0;
  if (r.body.size() >= 8) std::memcpy(&handle, r.body.data() + 4, 4);
  return {r.result, handle};
}

uint32_t Delete(TestService& s, uint32_t handle) {
  s.AdsDelDeviceNotificationInd(Peer(), 5, handle);
  return s.Last().result;
}

const char* kPeer = R"(import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(('127.0.0.1', 0))
print(s.getsockname()[1], flush=True)
t = ('127.0.0.1', int(sys.argv[1]))
s.sendto(b'', t)
s.sendto(b'abc', t)
s.sendto(bytes(range(256)) * 6 + bytes(64), t)
s.sendto(b'hello world', t)
s.settimeout(10)
d, a = s.recvfrom(2048)
print(d.hex(), a[1], flush=True)
)";

TEST(UdpPortGroup, DatagramsInWritesOutAndClose) {
  UdpService s;
  uint16_t port = FreeUdpPort();
  auto [rc, handle] = Add(s, port, "127.0.0.1");
  ASSERT_EQ(rc, 0u);
  ASSERT_NE(handle, 0u);

  // The port is taken now: a second socket on it cannot bind.
  uint32_t next = handle + 1;
  EXPECT_EQ(Add(s, port, "127.0.0.1"), (std::pair<uint32_t, uint32_t>{1807u, 0u}));
  EXPECT_EQ(Delete(s, next), 1793u);

  TempDir dir;
  dir.Write("peer.py", kPeer);
  std::string command =
      std::string(MV_PYTHON3) + " " + (dir / "peer.py") + " " + std::to_string(port);
  FILE* peer = popen(command.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[8192] = {};
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
  uint16_t peerPort = static_cast<uint16_t>(std::atoi(line));

  // The empty and the 3-byte datagram give nothing, and the socket keeps receiving after them.
  ASSERT_TRUE(s.WaitNotes(2));
  std::vector<std::vector<uint8_t>> notes;
  {
    std::lock_guard<std::mutex> lock(s.nm);
    notes = s.notes;
    EXPECT_EQ(s.targets[0], Peer());
  }
  ASSERT_EQ(notes.size(), 2u);
  const auto& big = notes[0];
  ASSERT_EQ(big.size(), 1514u + 40);
  EXPECT_EQ(At<uint32_t>(big, 0), 1u);
  EXPECT_EQ(At<uint32_t>(big, 12), 1u);
  EXPECT_EQ(At<uint32_t>(big, 16), handle);
  EXPECT_EQ(At<uint32_t>(big, 20), 1530u);
  EXPECT_EQ(big[24], 16);
  EXPECT_EQ(big[25], 2);
  EXPECT_EQ(At<uint16_t>(big, 26), htons(peerPort));
  EXPECT_EQ(At<uint32_t>(big, 28), inet_addr("127.0.0.1"));
  EXPECT_EQ(At<uint64_t>(big, 32), 0u);
  for (size_t i = 0; i < 1514; ++i) ASSERT_EQ(big[40 + i], static_cast<uint8_t>(i)) << i;
  const auto& hello = notes[1];
  EXPECT_EQ(At<uint32_t>(hello, 20), 11u + 16);
  EXPECT_EQ(std::string(hello.begin() + 40, hello.end()), "hello world");

  // A write goes out from the bound port.
  std::vector<uint8_t> out(16, 0);
  out[0] = 16;
  out[1] = 2;
  uint16_t p = htons(peerPort);
  std::memcpy(&out[2], &p, 2);
  uint32_t a = inet_addr("127.0.0.1");
  std::memcpy(&out[4], &a, 4);
  for (char c : std::string("ping")) out.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Write(s, 140, handle, out).result, 0u);
  ASSERT_NE(fgets(line, sizeof(line), peer), nullptr);
  EXPECT_EQ(std::string(line), "70696e67 " + std::to_string(port) + "\n");
  pclose(peer);

  EXPECT_EQ(Write(s, 140, handle, std::vector<uint8_t>(15, 0)).result, 1797u);
  EXPECT_EQ(Write(s, 140, handle + 100, out).result, 1804u);
  EXPECT_EQ(Delete(s, handle), 0u);
  EXPECT_EQ(Write(s, 140, handle, out).result, 1804u);
  EXPECT_EQ(Delete(s, handle), 1793u);
}

// Port 12345 from index offset 0x3930 (bytes 0x30 0x39 in network order), any address.
// Whether a UDP socket of this machine holds the port (on any address), asked by a bind.
bool UdpPortTaken(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  close(fd);
  return taken;
}

TEST(UdpPortGroup, OffsetIsThePortInNetworkOrder) {
  if (UdpPortTaken(12345)) GTEST_SKIP() << "port 12345 is in use on this machine";
  UdpService s;
  AdsNotificationAttrib attrib{};
  attrib.nTransMode = 4;  // not 0: any address, whatever the cycle time says
  attrib.nCycleTime = inet_addr("192.0.2.1");
  s.AdsAddDeviceNotificationInd(Peer(), 4, 140, 0x3930, attrib);
  Response r = s.Last();
  ASSERT_EQ(r.result, 0u);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(12345);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  sendto(fd, "data", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
  EXPECT_TRUE(s.WaitNotes(1));
  uint32_t handle;
  std::memcpy(&handle, r.body.data() + 4, 4);
  EXPECT_EQ(Delete(s, handle), 0u);
}

TEST(UdpPortRecords, DestinationNeedsSixteenBytes) {
  uint8_t d[16] = {16, 2, 0x30, 0x39, 127, 0, 0, 1};
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_FALSE(ParseUdpPortDestination(d, 15, address, port));
  ASSERT_TRUE(ParseUdpPortDestination(d, 16, address, port));
  EXPECT_EQ(port, htons(12345));
  EXPECT_EQ(address, inet_addr("127.0.0.1"));
}

}  // namespace
