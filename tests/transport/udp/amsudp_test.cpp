// AMS over UDP with the native router in-process and plain loopback UDP sockets as the remote
// router: frames leave as one datagram each (the size limit included), responses reach their
// target port through the router, everything else is dropped, a port that cannot be bound is
// reported on every send, and removing the socket while route threads send is safe. Through the
// connection owner, answers are taken from a route's address whatever NetId they come from.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "RouteTestSupport.h"
#include "tests/FreePort.h"
#include "tests/ams/PortTestUtil.h"
#include "transport/TcpIpConnection.h"
#include "transport/udp/AmsUdpSocket.h"

namespace {

using porttest::Head;
using porttest::LocalNetId;
using porttest::MakeFrame;
using porttest::RecordingPort;

uint16_t FreeUdpPort() { return MvFreeUdpPort(); }

// A plain UDP socket on a loopback address playing the remote router.
class UdpPeer {
 public:
  explicit UdpPeer(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram, or empty after ms.
  std::vector<uint8_t> Receive(int ms = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return {};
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
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    close(fd);
  }
  std::vector<uint8_t> f = MakeFrame(Remote(851), AmsAddr_(LocalNetId(), 30000), 2,
                                     0x0004 | MV_AMS_STATE_UDP, 1440, 0x5A);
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
  UdpPeer peer, stranger("127.0.0.3");
  std::atomic<int> refused{0};
  CAmsUdpSocketHolder holder(
      &owner,
      [&](const sockaddr* from, unsigned length) {
        // The holder's socket is dual-stack: IPv4 senders arrive mapped.
        EXPECT_EQ(from->sa_family, AF_INET6);
        EXPECT_EQ(length, sizeof(sockaddr_in6));
        const auto* in = reinterpret_cast<const sockaddr_in6*>(from);
        if (from->sa_family == AF_INET6 && in->sin6_addr.s6_addr[15] == 3) {
          refused++;
          return false;
        }
        return true;
      },
      local, peer.port());
  CAmsUdpSocket* s = holder.GetUdpSocket();
  ASSERT_NE(nullptr, s);
  s->SocketRelease();

  AmsAddr_ to = target.AmsGetAddr();
  std::vector<uint8_t> request = MakeFrame(to, Remote(851), 2, 0x0004, 8);
  std::vector<uint8_t> shortOne(31, 0);
  std::vector<uint8_t> mismatch = MakeFrame(to, Remote(851), 2, 0x0005, 8);
  mismatch.push_back(0);
  std::vector<uint8_t> refusedOne = MakeFrame(to, Remote(851), 2, 0x0005, 8, 0x11, 76);
  // Any source NetId is taken from an accepted sender.
  std::vector<uint8_t> response =
      MakeFrame(to, AmsAddr_("6.6.6.6.1.1", 851), 2, 0x0005, 8, 0x11, 77);
  for (auto* d : {&request, &shortOne, &mismatch}) peer.SendTo(local, *d);
  stranger.SendTo(local, refusedOne);
  peer.SendTo(local, response);

  // Datagrams are handled in order: the first frame to arrive is the last one sent.
  ASSERT_TRUE(target.WaitFor(1));
  auto frames = target.Frames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(response, frames[0]);
  EXPECT_EQ(77u, Head(frames[0]).invokeId);
  EXPECT_EQ(1, refused.load());
  target.AmsDisconnect();
}

TEST_F(AmsUdp, BindFailureIsReportedOnEverySend) {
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
  EXPECT_EQ("1/53:CTcpIpConnection::OnCreate; Error 10048 at Create UDP Socket!\n", events[0]);
  EXPECT_TRUE(peer.Receive(300).empty());

  // Once the port is free the same object opens and sends.
  close(fd);
  EXPECT_EQ(0, holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(f.data()), "127.0.0.1"));
  EXPECT_EQ(f, peer.Receive());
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
      std::vector<uint8_t> copy = f;
      while (!stop.load())
        holder.SendUdpDatagram(reinterpret_cast<AmsCmd*>(copy.data()), "127.0.0.1");
    });
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    holder.RemoveUdpSocket();
  }
  stop = true;
  for (auto& t : senders) t.join();
  holder.RemoveUdpSocket();
  EXPECT_FALSE(holder.HasUdpSocket());
}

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

// The connection owner's check: a route's address is enough, whatever NetId answers from it.
class AmsUdpOwner : public routetest::RouteFixture {
 protected:
  void TearDown() override {
    if (owner) {
      owner->RemoveClientSockets();
      owner->RemoveServerSockets();
      owner.reset();
    }
    routetest::RouteFixture::TearDown();
  }
  std::unique_ptr<CTcpIpConnection> owner;
};

TEST_F(AmsUdpOwner, AnswersFromARouteAddressReachTheRouterWhateverTheirSourceNetId) {
  WriteRoutes(
      "<Route><Name>R</Name><Address>127.0.0.2</Address><NetId>7.7.7.7.1.1</NetId>"
      "<Type>TCP_IP</Type><SubRoute><Name>S</Name><NetId>7.7.7.7.1.2</NetId></SubRoute></Route>");
  UdpPeer peer("127.0.0.2"), stranger("127.0.0.3");
  const uint16_t local = FreeUdpPort();
  owner = std::make_unique<CTcpIpConnection>(&service);
  owner->SetUdpPorts(local, peer.port());
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  RecordingPort client;
  ASSERT_EQ(1, client.AmsConnect(0, 4096, 80));

  // A request to the system behind the route leaves as one datagram to the route's address.
  std::vector<uint8_t> request = MakeFrame(AmsAddr_("7.7.7.7.1.2", 851), client.AmsGetAddr(), 2,
                                           AMSCMDSF_ADSCMD | MV_AMS_STATE_UDP, 12, 0x21, 40);
  ASSERT_TRUE(client.Send(request));
  EXPECT_EQ(request, peer.Receive());

  // Answers from the route's address come back whether they name the system behind the route,
  // the route itself or another system; the same answer from an address without a route does
  // not. Datagrams are handled in order, so the stranger's would have arrived first.
  std::vector<std::vector<uint8_t>> answers;
  for (const char* source : {"7.7.7.7.1.2", "7.7.7.7.1.1", "9.8.7.6.1.1"})
    answers.push_back(MakeFrame(client.AmsGetAddr(), AmsAddr_(source, 851), 2,
                                AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE, 8, 0x31,
                                41 + uint32_t(answers.size())));
  std::vector<uint8_t> fromStranger = answers[0];
  reinterpret_cast<AmsCmd*>(fromStranger.data())->head.invokeId = 99;
  stranger.SendTo(local, fromStranger);
  for (auto& a : answers) peer.SendTo(local, a);
  ASSERT_TRUE(client.WaitFor(answers.size()));
  EXPECT_EQ(answers, client.Frames());
}

}  // namespace
