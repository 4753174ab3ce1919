// AMS over UDP with the native router in-process and plain loopback UDP sockets as the remote
// router: frames leave as one datagram each (the size limit included), responses reach their
// target port through the router, everything else is dropped, a port that cannot be bound is
// reported on every send, and removing the socket while route threads send is safe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/FreePort.h"
#include "tests/ams/PortTestUtil.h"
#include "transport/AmsUdpSocket.h"

namespace {

using porttest::Head;
using porttest::LocalNetId;
using porttest::MakeFrame;
using porttest::RecordingPort;

uint16_t FreeUdpPort() { return MvFreeUdpPort(); }

// A plain UDP socket on 127.0.0.1 playing the remote router.
class UdpPeer {
 public:
  // The bind leaves the port at 0, so the kernel picks a free one. getsockname then reads it back,
  // which is why port() is usable as soon as the constructor returns.
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram, or empty after ms.
  std::vector<uint8_t> Receive(int ms = 2000) {
    // Polling first keeps recv from blocking for good when nothing arrives, which is the expected
    // outcome in the tests that check for silence.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv cannot cut a datagram
    // short and size comparisons stay exact.
    std::vector<uint8_t> buf(70000);
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return buf;
  }
  void SendTo(uint16_t port, const std::vector<uint8_t>& data) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// Records each event as "type/id:first text" and drops the other two texts. The mutex lets a test
// read while another thread logs, and Events() hands out a copy, so the caller iterates without
// the lock.
class EventOwner : public ITcpSocketOwner {
 public:
  void ProcessPendingAccept(CTcpSocket*) override {}
  void LogEvent(uint16_t type, uint32_t id, const char* t1, const char*, const char*) override {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::to_string(type) + "/" + std::to_string(id) + ":" + t1);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }

 private:
  std::mutex m;
  std::vector<std::string> events;
};

class AmsUdp : public porttest::RouterFixture {
 protected:
  void SetUp() override {
    porttest::RouterFixture::SetUp();
    local = FreeUdpPort();
  }
  AmsAddr_ Remote(uint16_t port) { return AmsAddr_("10.9.8.7.1.1", port); }
  uint16_t local = 0;
  EventOwner owner;
};

// The payload limit is checked on both sides: 32 header bytes + 1440 data bytes = 1472 must arrive
// unchanged, while 1441 data bytes make 1473 and must not. Both sends return 0, so only the peer
// shows the difference.
TEST_F(AmsUdp, FrameLeavesAsOneDatagramAndOversizedFramesAreNotSent) {
  UdpPeer peer;
  CAmsUdpSocketHolder holder(&owner, nullptr, local, peer.port());
  EXPECT_FALSE(holder.HasUdpSocket());
  {
    // Nothing is bound before the first send.
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(local);
    // This bind succeeds only while the holder has not taken the port. The probe must be closed
    // again before the first send, which needs the same port.
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    close(fd);
  }
  std::vector<uint8_t> f = MakeFrame(Remote(851), AmsAddr_(LocalNetId(), 30000), 2,
                                     0x0004 | MV_AMS_STATE_UDP, 1440, 0x5A);
  // The pattern repeats only every 256 bytes (index 32 gives 224, index 37 gives 259 - 256 = 3),
  // so shifted or reordered data would show up in the comparison.
  for (size_t i = sizeof(AmsHead); i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(f.data()), "127.0.0.1"));
  EXPECT_TRUE(holder.HasUdpSocket());
  std::vector<uint8_t> got = peer.Receive();
  EXPECT_EQ(1472u, got.size());
  EXPECT_EQ(f, got);

  std::vector<uint8_t> big =
      MakeFrame(Remote(851), AmsAddr_(LocalNetId(), 30000), 2, 0x0004 | MV_AMS_STATE_UDP, 1441);
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(big.data()), "127.0.0.1"));
  EXPECT_TRUE(peer.Receive(300).empty());
  EXPECT_TRUE(owner.Events().empty());
}

TEST_F(AmsUdp, ResponsesReachTheirPortAndOtherDatagramsAreDropped) {
  RecordingPort target;
  ASSERT_EQ(1, target.AmsConnect(0, 4096, 80));
  UdpPeer peer;
  std::atomic<int> refused{0};
  // The callback accepts or refuses a datagram by its source NetId. It captures `refused` by
  // reference, so the counter is declared before the holder and outlives it. It is atomic because
  // the callback may run on another thread than the test.
  CAmsUdpSocketHolder holder(
      &owner,
      [&](const AmsNetId_& source, const sockaddr*, unsigned) {
        AmsNetId_ bad;
        bad = "6.6.6.6.1.1";
        if (memcmp(source.b, bad.b, 6) == 0) {
          refused++;
          return false;
        }
        return true;
      },
      local, peer.port());
  // Opens the socket without a send, so that it can receive. The returned reference must be
  // released; the socket still receives afterwards.
  CAmsUdpSocket* s = holder.GetUdpSocket();
  ASSERT_NE(nullptr, s);
  s->SocketRelease();

  AmsAddr_ to = target.AmsGetAddr();
  std::vector<uint8_t> request = MakeFrame(to, Remote(851), 2, 0x0004, 8);
  // One byte less than the 32-byte AMS header.
  std::vector<uint8_t> shortOne(31, 0);
  std::vector<uint8_t> mismatch = MakeFrame(to, Remote(851), 2, 0x0005, 8);
  // The header still announces 8 data bytes, so 40 in total, but the datagram now has 41.
  mismatch.push_back(0);
  std::vector<uint8_t> spoofed = MakeFrame(to, AmsAddr_("6.6.6.6.1.1", 851), 2, 0x0005, 8);
  std::vector<uint8_t> response = MakeFrame(to, Remote(851), 2, 0x0005, 8, 0x11, 77);
  // The valid response goes last, so its arrival suggests that the four before it have been
  // handled.
  for (auto* d : {&request, &shortOne, &mismatch, &spoofed, &response}) peer.SendTo(local, *d);

  ASSERT_TRUE(target.WaitFor(1));
  // Leaves time for a wrongly forwarded frame to turn up before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto frames = target.Frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(response, frames[0]);
  EXPECT_EQ(77u, Head(frames[0]).invokeId);
  EXPECT_EQ(1, refused.load());
  target.AmsDisconnect();
}

TEST_F(AmsUdp, BindFailureIsReportedOnEverySend) {
  // Occupies the port so that the holder's own bind fails.
  int fd = socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(local);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  UdpPeer peer;
  CAmsUdpSocketHolder holder(&owner, nullptr, local, peer.port());
  std::vector<uint8_t> f = MakeFrame(Remote(851), AmsAddr_(LocalNetId(), 30000), 2, 0x0044, 4);
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(f.data()), "127.0.0.1"));
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(f.data()), "127.0.0.1"));
  auto events = owner.Events();
  ASSERT_EQ(2u, events.size());
  // 10048 is the Winsock number for an address already in use.
  EXPECT_EQ("1/53:CTcpIpConnection::OnCreate; Error 10048 at Create UDP Socket!\n", events[0]);
  EXPECT_TRUE(peer.Receive(300).empty());

  // Once the port is free the same object opens and sends.
  close(fd);
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(f.data()), "127.0.0.1"));
  EXPECT_EQ(f, peer.Receive());
  // Still the two events from before: the successful send logs nothing.
  EXPECT_EQ(2u, owner.Events().size());
}

TEST_F(AmsUdp, RemoveWhileRouteThreadsSend) {
  UdpPeer peer;
  CAmsUdpSocketHolder holder(&owner, nullptr, local, peer.port());
  std::vector<uint8_t> f = MakeFrame(Remote(851), AmsAddr_(LocalNetId(), 30000), 2, 0x0044, 16);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i)
    senders.emplace_back([&] {
      // SendUdpDatagram takes a non-const pointer, so each thread sends from its own buffer.
      std::vector<uint8_t> copy = f;
      while (!stop.load())
        holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(copy.data()), "127.0.0.1");
    });
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holder.RemoveUdpSocket();
  }
  stop = true;
  // The senders must be finished before the last removal, because a send after it would open the
  // socket again and HasUdpSocket() would be true.
  for (auto& t : senders) t.join();
  holder.RemoveUdpSocket();
  EXPECT_FALSE(holder.HasUdpSocket());
}

// A datagram counts as a response when the response bit is set and its length is exactly 32 +
// cbData: with cbData 8, 40 bytes pass and 39 fail. With cbData 0xFFFFFFFF the sum would wrap to
// 31 in 32 bits, and that must not pass either. A null pointer with length 0 is refused.
TEST(AmsUdpDatagram, ResponseCheck) {
  std::vector<uint8_t> f(40, 0);
  AmsHead h{};
  h.cbData = 8;
  h.stateFlags = 0x0001;
  memcpy(f.data(), &h, sizeof(h));
  EXPECT_TRUE(IsAmsUdpResponse(reinterpret_cast<char*>(f.data()), 40));
  EXPECT_FALSE(IsAmsUdpResponse(reinterpret_cast<char*>(f.data()), 39));
  h.cbData = 0xFFFFFFFFu;
  memcpy(f.data(), &h, sizeof(h));
  EXPECT_FALSE(IsAmsUdpResponse(reinterpret_cast<char*>(f.data()), 40));
  EXPECT_FALSE(IsAmsUdpResponse(nullptr, 0));
}

}  // namespace
