// Route changes through discovery with an administrator's credentials, checked by PAM (pam_unix
// with a service file of the test's own) against a test user that the test creates in an
// administrator group and removes again. Needs root; skipped otherwise. Test processes that run
// at the same time take turns through a lock file, since they share the user names.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/OsUserAuth.h"
#include "service/discovery/UdpDiscoSocket.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace disco;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAdmin = "mvdiscotest";
constexpr const char* kPlain = "mvdiscoplain";
constexpr const char* kPassword = "S3cret-pw.1";
// A PAM check reads the password data base and hashes: slow on a loaded machine.
constexpr int kPamWaitMs = 20000;
// The test users' passwords are hashed with the cheapest method the system's PAM verifies
// (SHA-512, 5,000 rounds: about a millisecond) instead of the system's default (yescrypt: a third
// of a second and 16 MiB each time), so that checks stay quick when many tests run at once.
constexpr const char* kQuickHash = "-c SHA512 -s 5000";

bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

class DiscoPam : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) return;
    lock_ = open("/tmp/mvdisco_pam_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    createdGroup_ = !OsUserGroupExists("MvAdmin") && Sh("groupadd MvAdmin");
    Sh(std::string("userdel ") + kAdmin);
    Sh(std::string("userdel ") + kPlain);
    ready_ = Sh(std::string("useradd -M -N -G MvAdmin -s /usr/sbin/nologin ") + kAdmin) &&
             Sh(std::string("useradd -M -N -s /usr/sbin/nologin ") + kPlain) &&
             Sh(std::string("printf '%s:%s\\n%s:%s\\n' ") + kAdmin + " '" + kPassword + "' " +
                kPlain + " '" + kPassword + "' | chpasswd " + kQuickHash);
    dir_ = fs::temp_directory_path() / ("mvdisco_pam_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "mvsyssrvum") << "auth required pam_unix.so nodelay\n"
                                          "account required pam_unix.so\n";
    OsUserSetPamConfDir(dir_.string());
  }
  static void TearDownTestSuite() {
    if (geteuid() != 0) return;
    Sh(std::string("userdel ") + kAdmin);
    Sh(std::string("userdel ") + kPlain);
    if (createdGroup_) Sh("groupdel MvAdmin");
    OsUserSetPamConfDir("");
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (lock_ >= 0) close(lock_);  // releases the lock
    lock_ = -1;
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "creating a test user needs root";
    ASSERT_TRUE(ready_) << "test users could not be created";
    socket_ = std::make_unique<TestSocket>(&owner_, true, false);
    ASSERT_EQ(socket_->OpenSocket(), 1);
    port_ = socket_->GetBoundPort();
  }
  Packet AddRoute(const std::string& address, const std::string& password = kPassword) {
    Packet p;
    p.service = UDPDISCO_ADD_ROUTE;
    p.Text(12, "tool").Tag(7, Bytes{10, 1, 2, 3, 1, 1}).Text(5, address);
    p.Text(13, kAdmin).Text(2, password);
    return p;
  }
  static inline int lock_ = -1;
  static inline bool createdGroup_ = false;
  static inline bool ready_ = false;
  static inline fs::path dir_;
  FakeOwner owner_;
  std::unique_ptr<TestSocket> socket_;
  uint16_t port_ = 0;
};

TEST_F(DiscoPam, UserIsMemberOfNeedsGroupAndPassword) {
  const auto& groups = CUdpDiscoSocket::AdminGroups();
  EXPECT_TRUE(CUdpDiscoSocket::UserIsMemberOf(kAdmin, kPassword, groups));
  EXPECT_FALSE(CUdpDiscoSocket::UserIsMemberOf(kAdmin, "wrong", groups));
  EXPECT_FALSE(CUdpDiscoSocket::UserIsMemberOf(kPlain, kPassword, groups));
  EXPECT_FALSE(CUdpDiscoSocket::UserIsMemberOf("no-such-user-mvdisco", kPassword, groups));
  // Group names are compared without case.
  EXPECT_TRUE(CUdpDiscoSocket::UserIsMemberOf(kAdmin, kPassword, {"mvadmin"}));
}

TEST_F(DiscoPam, AddRouteBuildsTheRecordForTheOwner) {
  owner_.addResult = 0;
  Packet p = AddRoute("10.0.0.5");
  p.U32(9, 1).U32(16, 1400);
  auto a = Ask(port_, p, "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 0u);
  ASSERT_EQ(owner_.added.size(), 1u);
  const FakeOwner::Added& r = owner_.added[0];
  EXPECT_EQ(Bytes(r.record.begin(), r.record.begin() + 6), (Bytes{10, 1, 2, 3, 1, 1}));
  uint16_t transport;
  uint32_t flags, timeout, fragment, addressLength, nameLength, subRoutes;
  std::memcpy(&transport, r.record.data() + 6, 2);
  std::memcpy(&flags, r.record.data() + 8, 4);
  std::memcpy(&timeout, r.record.data() + 12, 4);
  std::memcpy(&fragment, r.record.data() + 16, 4);
  std::memcpy(&addressLength, r.record.data() + 32, 4);
  std::memcpy(&nameLength, r.record.data() + 36, 4);
  std::memcpy(&subRoutes, r.record.data() + 40, 4);
  EXPECT_EQ(transport, 1);
  EXPECT_EQ(flags, 0x41u);
  EXPECT_EQ(timeout, 0u);
  EXPECT_EQ(fragment, 1400u);
  EXPECT_EQ(subRoutes, 0u);
  // NAT discovery: the address the tool is seen from replaces the dotted address it names.
  EXPECT_EQ(addressLength, 10u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.record.data() + 44), "127.0.0.2");
  EXPECT_EQ(nameLength, 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.record.data() + 44 + addressLength), "tool");
  EXPECT_EQ(r.user, kAdmin);
  EXPECT_EQ(r.sender, "127.0.0.2");
}

TEST_F(DiscoPam, AddRouteAddressRules) {
  struct Case {
    bool nat;
    std::string named, used;
    uint32_t flags;
  } cases[] = {
      {true, "plc-host.local", "plc-host.local", 0x40},  // a host name is kept
      {false, "10.0.0.5", "10.0.0.5", 0x40},             // without NAT discovery
  };
  for (const Case& c : cases) {
    FakeOwner owner;
    TestSocket socket(&owner, c.nat, false);
    ASSERT_EQ(socket.OpenSocket(), 1);
    auto a = Ask(socket.GetBoundPort(), AddRoute(c.named), "127.0.0.2", kPamWaitMs);
    ASSERT_TRUE(a);
    ASSERT_EQ(owner.added.size(), 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(owner.added[0].record.data() + 44), c.used.c_str());
    uint32_t flags;
    std::memcpy(&flags, owner.added[0].record.data() + 8, 4);
    EXPECT_EQ(flags, c.flags);
  }
}

TEST_F(DiscoPam, OwnerResultsAndBadRequestsReachTheTool) {
  owner_.addResult = 1827;  // route changes through discovery switched off
  auto a = Ask(port_, AddRoute("10.0.0.5"), "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1827u);

  Packet shortNetId;
  shortNetId.service = UDPDISCO_ADD_ROUTE;
  shortNetId.Text(12, "tool").Tag(7, Bytes{10, 1, 2, 3}).Text(5, "10.0.0.5");
  shortNetId.Text(13, kAdmin).Text(2, kPassword);
  a = Ask(port_, shortNetId, "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1798u);

  a = Ask(port_, AddRoute("10.0.0.5", "wrong"), "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1796u);
  EXPECT_EQ(owner_.added.size(), 1u);
}

TEST_F(DiscoPam, MaskedCredentialsAreAccepted) {
  UdpDiscoCredentialMask mask = UdpDiscoDefaultCredentialMask();
  mask.key[0] ^= 0x55;
  mask.tail = 0x33;
  socket_->CloseSocket();
  socket_->SetCredentialMask(mask);
  ASSERT_EQ(socket_->OpenSocket(), 1);
  port_ = socket_->GetBoundPort();
  auto masked = [&](const std::string& text) {
    Bytes b(text.begin(), text.end());
    b.push_back(0);
    UdpDiscoEncrypt(mask, b.data(), b.size());
    return b;
  };
  Packet p;
  p.service = UDPDISCO_DEL_ROUTE;
  p.Tag(7, Bytes{10, 1, 2, 3, 1, 1}).Text(12, "tool");
  p.Tag(15, masked(kAdmin)).Tag(14, masked(kPassword));
  owner_.delResult = 0;
  auto a = Ask(port_, p, "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 0u);
  ASSERT_EQ(owner_.deleted.size(), 1u);
  EXPECT_EQ(owner_.deleted[0], "tool");
  // Masked with the default value instead: not the administrator's password.
  Packet q;
  q.service = UDPDISCO_DEL_ROUTE;
  q.Tag(7, Bytes{10, 1, 2, 3, 1, 1}).Text(12, "tool");
  Bytes user(kAdmin, kAdmin + std::strlen(kAdmin) + 1);
  Bytes pw(kPassword, kPassword + std::strlen(kPassword) + 1);
  UdpDiscoEncrypt(UdpDiscoDefaultCredentialMask(), user.data(), user.size());
  UdpDiscoEncrypt(UdpDiscoDefaultCredentialMask(), pw.data(), pw.size());
  q.Tag(15, user).Tag(14, pw);
  a = Ask(port_, q, "127.0.0.2", kPamWaitMs);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Result(), 1796u);
}

}  // namespace
