// Socket-event reports: suppression per peer address and code within 20000 ms (injected clock),
// the report level, the format limit, an unconnected owner port, and the frame sent to the
// logger port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ams/routerlink/TcpSocket.h"
#include "transport/SocketEventReports.h"

namespace {

class RecordingPort : public CAmsPort {
 public:
  RecordingPort() {
    SetOwnAddr(AmsAddr_("5.1.2.3.1.1", 30123));
    m_connected = 1;
  }
  void SetConnected(bool c) { m_connected = c ? 1 : 0; }
  void AmsReceive(AmsCmd*) override {}
  AmsCmd* AmsAlloc(int size) override { return static_cast<AmsCmd*>(calloc(1, size)); }
  void AmsFree(AmsCmd* frame) override { free(frame); }
  bool AmsSend(AmsCmd* frame) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame);
    frames.emplace_back(p, p + sizeof(AmsHead) + frame->head.cbData);
    return true;
  }
  std::vector<std::vector<uint8_t>> frames;
};

DWORD g_now = 1000;
DWORD FakeTick() { return g_now; }

// A loopback listener and connected CTcpSocket objects whose peer is that listener.
class Peers {
 public:
  explicit Peers(bool v6) {
    lfd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      int zero = 0;
      setsockopt(lfd_, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
      bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    listen(lfd_, 8);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
               : reinterpret_cast<sockaddr_in*>(&ss)->sin_port;
  }
  ~Peers() {
    for (CTcpSocket* s : sockets_) delete s;
    for (int fd : accepted_) close(fd);
    close(lfd_);
  }
  // A connected socket; with mapped, an IPv6 socket to ::ffff:127.0.0.1.
  CTcpSocket* Connect(bool mapped) {
    int fd;
    if (mapped) {
      fd = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = port_;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &a.sin6_addr);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = port_;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    accepted_.push_back(accept(lfd_, nullptr, nullptr));
    auto* s = new CTcpSocket(nullptr, nullptr);
    *s = fd;
    sockets_.push_back(s);
    return s;
  }

 private:
  int lfd_;
  uint16_t port_ = 0;
  std::vector<int> accepted_;
  std::vector<CTcpSocket*> sockets_;
};

class SocketReports : public ::testing::Test {
 protected:
  SocketReports() : reports(&port) {
    g_now = 1000;
    reports.SetTickSource(FakeTick);
  }
  RecordingPort port;
  CSocketEventReports reports;
};

TEST_F(SocketReports, SamePeerAndCodeSuppressedFor20000Ms) {
  Peers peers(true);
  CTcpSocket* a = peers.Connect(false);
  CTcpSocket* b = peers.Connect(false);  // same address, another port
  CTcpSocket* m = peers.Connect(true);   // the same address as ::ffff:127.0.0.1
  EXPECT_EQ(0u, reports.ReportLog(a, 0, 3, 18, "first %d", 1));
  EXPECT_EQ(0u, reports.ReportLog(a, 0, 3, 18, "other text %s", "x"));
  EXPECT_EQ(0u, reports.ReportLog(b, 0, 3, 18, "from another port"));
  EXPECT_EQ(0u, reports.ReportLog(m, 0, 3, 18, "mapped form"));
  EXPECT_EQ(1u, port.frames.size());
  EXPECT_EQ(0u, reports.ReportLog(a, int64_t{25} << 32, 3, 18, "another code"));
  EXPECT_EQ(2u, port.frames.size());

  g_now += 20000;  // not yet more than 20000 ms
  reports.ReportLog(a, 0, 3, 18, "still suppressed");
  EXPECT_EQ(2u, port.frames.size());
  g_now += 1;
  reports.ReportLog(a, 0, 3, 18, "again");
  EXPECT_EQ(3u, port.frames.size());

  // Across the wrap of the tick count.
  reports.ClearReportList();
  g_now = 0xFFFFFF00u;
  reports.ReportLog(a, 7, 3, 18, "before wrap");
  g_now = 0x100;  // 512 ms later
  reports.ReportLog(a, 7, 3, 18, "after wrap");
  EXPECT_EQ(4u, port.frames.size());
}

TEST_F(SocketReports, UnthrottledCasesLevelAndLimits) {
  CTcpSocket unconnected(nullptr, nullptr);
  reports.ReportLog(&unconnected, 0, 3, 18, "one");
  reports.ReportLog(&unconnected, 0, 3, 18, "two");
  reports.ReportLog(nullptr, 0, 3, 18, "three");
  reports.ReportLog(3, 18, "four");
  EXPECT_EQ(4u, port.frames.size());
  EXPECT_EQ(0u, reports.ReportListSize());

  EXPECT_EQ(0u, reports.ReportLog(5, 17, "dropped by level"));
  EXPECT_EQ(0u, reports.ReportLog(4, 17, "dropped by level"));
  EXPECT_EQ(4u, port.frames.size());
  reports.SetReportLevel(4);
  reports.ReportLog(4, 17, "now sent");
  EXPECT_EQ(5u, port.frames.size());

  // An over-long format: 1803, and still a suppression entry for a connected peer.
  Peers peers(false);
  CTcpSocket* a = peers.Connect(false);
  std::string longFormat(847, 'f');
  EXPECT_EQ(1803u, reports.ReportLog(a, 0, 3, 18, longFormat.c_str()));
  EXPECT_EQ(1u, reports.ReportListSize());
  EXPECT_EQ(1803u, reports.ReportLog(3, 18, nullptr));
  EXPECT_EQ(5u, port.frames.size());

  port.SetConnected(false);
  EXPECT_EQ(1810u, reports.ReportLog(3, 18, "port down"));
  EXPECT_EQ(5u, port.frames.size());
}

TEST_F(SocketReports, FrameToTheLoggerPort) {
  ASSERT_EQ(0u, reports.ReportLog(3, 18, "Peer %s failed with %d", "10.0.0.1", 42));
  ASSERT_EQ(1u, port.frames.size());
  const std::vector<uint8_t>& f = port.frames[0];
  AmsHead head;
  memcpy(&head, f.data(), sizeof(head));
  uint32_t size;
  memcpy(&size, f.data() + 32, 4);
  EXPECT_EQ(36u + size, f.size());
  EXPECT_EQ(size + 4, head.cbData);
  EXPECT_EQ(8, head.cmdId);
  EXPECT_EQ(0x0004, head.stateFlags);
  EXPECT_EQ(100, head.target.port);
  EXPECT_EQ(0, memcmp(head.target.netId.b, port.AmsGetAddr().netId.b, 6));
  EXPECT_EQ(30123, head.source.port);
  EXPECT_EQ(0u, head.invokeId);
  AdsLogHeader log;
  memcpy(&log, f.data() + 36, sizeof(log));
  EXPECT_STREQ("CTcpSocketOwner", std::string(log.deviceName, 16).c_str());
  uint32_t ctrl = log.msgCtrl, id = log.msgId;
  EXPECT_EQ(18u & ~0x40u, ctrl);
  EXPECT_EQ(0u, id);
  int64_t stamp = log.timeStamp;
  EXPECT_GT(stamp, 0);
  std::string payload(reinterpret_cast<const char*>(f.data()) + 36 + sizeof(log), log.cbPayload);
  EXPECT_EQ(0u, payload.find("Peer %s failed with %d"));
  EXPECT_NE(payload.find("10.0.0.1"), std::string::npos);
}

}  // namespace
