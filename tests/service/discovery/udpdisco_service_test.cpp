// The discovery socket as part of the system ADS server: created by the settings (client-only
// and masking values of the System key), the routing of index group 141 (subscription once per
// handle, packets written and read-written), 1799 while no socket exists, and the password
// throttle shared by the threads that check passwords.
#include <arpa/inet.h>

#include <atomic>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsUserClock.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace systest;

namespace {
const char kSys[] = "Software\\Dranholm\\Morvane3\\System";

class DiscoService : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  void SetDword(const char* name, uint32_t v) {
    CMvOsRegKey k;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kSys, 0, nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    ASSERT_EQ(OsRegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  }
  static AmsAddr_ Peer() { return AmsAddr_("7.7.7.7.1.1", 32905); }
};

std::vector<uint8_t> Packet16(uint16_t port) {
  std::vector<uint8_t> b(16 + 24, 0);
  b[0] = 16;
  b[1] = 2;
  uint16_t n = htons(port);
  std::memcpy(b.data() + 2, &n, 2);
  uint32_t a = inet_addr("127.0.0.1");
  std::memcpy(b.data() + 4, &a, 4);
  uint32_t magic = 0x71146603, service = 1;
  std::memcpy(b.data() + 16, &magic, 4);
  std::memcpy(b.data() + 24, &service, 4);
  return b;
}

TEST_F(DiscoService, WithoutSocketGroup141Answers1799) {
  TestService s;
  std::vector<uint8_t> p = Packet16(9);
  s.AdsWriteInd(Peer(), 1, 141, 0, static_cast<uint32_t>(p.size()), p.data());
  EXPECT_EQ(s.Last().result, 1799u);
  s.AdsReadWriteInd(Peer(), 2, 141, 0, 100, static_cast<uint32_t>(p.size()), p.data());
  EXPECT_EQ(s.Last().cmd, 9);
  EXPECT_EQ(s.Last().result, 1799u);
}

TEST_F(DiscoService, SettingsCreateTheSocketAndGroup141ReachesIt) {
  SetDword("DisableAdsDiscovery", 1);  // client only: opened on demand
  TestService s;
  ASSERT_EQ(s.ReadMorvInitSettings(), 1);
  CUdpDiscoSocket* socket = s.GetUdpDiscoSocket();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->OpenSocket(), 0);
  EXPECT_FALSE(socket->IsOpen());

  AdsNotificationAttrib attrib{};
  s.AdsAddDeviceNotificationInd(Peer(), 1, 141, 0, attrib);
  Response r = s.Last();
  EXPECT_EQ(r.result, 0u);
  uint32_t handle;
  std::memcpy(&handle, r.body.data() + 4, 4);
  EXPECT_NE(handle, 0u);
  EXPECT_TRUE(socket->IsOpen());  // the subscription holds the socket
  s.AdsDelDeviceNotificationInd(Peer(), 2, handle);
  EXPECT_EQ(s.Last().result, 0u);
  s.AdsDelDeviceNotificationInd(Peer(), 3, handle);
  EXPECT_EQ(s.Last().result, 1793u);

  std::vector<uint8_t> p = Packet16(9);
  s.AdsWriteInd(Peer(), 4, 141, 0, static_cast<uint32_t>(p.size()), p.data());
  EXPECT_EQ(s.Last().result, 0u);
  s.AdsWriteInd(Peer(), 5, 141, 0, 10, p.data());
  EXPECT_EQ(s.Last().result, 1797u);
  // A forwarded read-write is answered later, by the answer or the time-out.
  size_t before = s.responses.size();
  s.AdsReadWriteInd(Peer(), 6, 141, 0, 100, static_cast<uint32_t>(p.size()), p.data());
  EXPECT_EQ(s.responses.size(), before);
  s.AdsReadWriteInd(Peer(), 7, 141, 0, 100, static_cast<uint32_t>(p.size()), p.data());
  EXPECT_EQ(s.Last().result, 1800u);
}

// Wrong passwords guessed from two threads at once (the receive thread and the thread of the
// slow requests check them both): the throttle counts every failure, so after three checked
// failures every further guess in quick succession is refused without a check. The clock stands
// still, so that guesses stay in quick succession while a loaded machine holds both threads up.
TEST(DiscoThrottle, GuessesFromTwoThreadsAreCountedTogether) {
  if (!disco::MachineHasAdminGroup()) GTEST_SKIP() << "no administrator group on this machine";
  OsUserTestClockScope clock;
  CUdpDiscoSocket socket(nullptr, true, false);
  char userText[] = "no-such-user-mvdisco", passwordText[] = "guess";
  UdpDiscoTagRef user{13, sizeof userText, reinterpret_cast<uint8_t*>(userText)};
  UdpDiscoTagRef password{2, sizeof passwordText, reinterpret_cast<uint8_t*>(passwordText)};
  constexpr int kGuesses = 40;
  std::atomic<int> checked{0}, refused{0}, admitted{0};
  auto guess = [&] {
    for (int i = 0; i < kGuesses; ++i) {
      int r = socket.CheckPassword(&user, &password, UDPDISCO_ADD_ROUTE);
      (r == 0 ? checked : r < 0 ? refused : admitted)++;
    }
  };
  std::thread a(guess), b(guess);
  a.join();
  b.join();
  EXPECT_EQ(admitted.load(), 0);
  EXPECT_EQ(checked.load(), 3);
  EXPECT_EQ(refused.load(), 2 * kGuesses - 3);
}

}  // namespace
