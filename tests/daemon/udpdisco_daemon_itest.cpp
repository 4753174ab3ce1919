// The daemon's discovery socket on UDP 48899: opened by the system start and answering identify
// requests with the machine's host name; not serving requests when the System-key value
// "DisableAdsDiscovery" makes it a client only; and, as root, a route added and removed by an
// administrator whose password the system's PAM configuration checks (a test user in the group
// "MvAdmin", created and removed by the test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <sstream>

#include "platform/OsUserAuth.h"
#include "platform/OsUserHostName.h"
#include "tests/daemon/DaemonProcess.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace disco;

namespace {

std::optional<Answer> IdentifyWithin(int seconds) {
  std::optional<Answer> a;
  for (int i = 0; i < seconds && !a; ++i) a = Ask(UDPDISCO_PORT, Packet(), "127.0.0.2", 1000);
  return a;
}

TEST(DaemonDiscovery, IdentifyIsAnsweredOnPort48899) {
  DaemonProcess d;
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  auto a = IdentifyWithin(20);
  ASSERT_TRUE(a) << d.Log();
  std::string host;
  ASSERT_TRUE(OsUserGetHostName(host, false));
  EXPECT_EQ(a->Text(UDPDISCO_TAG_HOST), host);
  EXPECT_EQ(a->tags[UDPDISCO_TAG_OS_VERSION].size(), 148u);
  EXPECT_TRUE(a->sender.netId.IsValid());
  EXPECT_EQ(a->sender.port, 10000);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

TEST(DaemonDiscovery, ClientOnlyModeServesNoRequests) {
  DaemonProcess d("<Value Name=\"DisableAdsDiscovery\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  ASSERT_TRUE(WaitAtPath(
      d.Root() + "/sock", kFolderChanges,
      [&] { return std::filesystem::exists(d.Root() + "/sock/mvsyssrv.ams.sock"); }, 10000))
      << "the local AMS socket did not appear";
  EXPECT_FALSE(Ask(UDPDISCO_PORT, Packet(), "127.0.0.2", 1500));
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

bool Sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The file's text in lower case (route names are stored in upper case).
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  std::string text = s.str();
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The test user in an administrator group, created under the lock that test programs running at
// the same time take turns through, and removed again however the test ends.
class TestAdministrator {
 public:
  TestAdministrator() {
    lock_ = open("/tmp/mvdisco_pam_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    createdGroup_ = !OsUserGroupExists("MvAdmin") && Sh("groupadd MvAdmin");
    Sh("userdel mvdiscotest");
    ready = lock_ >= 0 && Sh("useradd -M -N -G MvAdmin -s /usr/sbin/nologin mvdiscotest") &&
            Sh("printf 'mvdiscotest:S3cret-pw.1\\n' | chpasswd -c SHA512 -s 5000");  // a quick hash
  }
  ~TestAdministrator() {
    Sh("userdel mvdiscotest");
    if (createdGroup_) Sh("groupdel MvAdmin");
    if (lock_ >= 0) close(lock_);  // releases the lock
  }
  bool ready = false;

 private:
  int lock_ = -1;
  bool createdGroup_ = false;
};

TEST(DaemonDiscovery, AdministratorAddsAndRemovesARoute) {
  if (geteuid() != 0) GTEST_SKIP() << "creating a test user needs root";
  TestAdministrator admin;
  ASSERT_TRUE(admin.ready) << "test user could not be created";
  {
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
    ASSERT_TRUE(IdentifyWithin(20)) << d.Log();
    {
      Packet add;
      add.service = UDPDISCO_ADD_ROUTE;
      add.Text(12, "disco-tool").Tag(7, Bytes{10, 1, 2, 3, 1, 1}).Text(5, "127.0.0.2");
      add.Text(13, "mvdiscotest").Text(2, "S3cret-pw.1");
      auto a = Ask(UDPDISCO_PORT, add, "127.0.0.2", 8000);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Result(), 0u) << d.Log();
      std::string routes = ReadFile(d.Root() + "/Target/StaticRoutes.xml");
      EXPECT_NE(routes.find("disco-tool"), std::string::npos) << routes;

      Packet del;
      del.service = UDPDISCO_DEL_ROUTE;
      del.Tag(7, Bytes{10, 1, 2, 3, 1, 1}).Text(12, "disco-tool");
      del.Text(13, "mvdiscotest").Text(2, "S3cret-pw.1");
      a = Ask(UDPDISCO_PORT, del, "127.0.0.2", 8000);
      ASSERT_TRUE(a);
      EXPECT_EQ(a->Result(), 0u) << d.Log();
      routes = ReadFile(d.Root() + "/Target/StaticRoutes.xml");
      EXPECT_EQ(routes.find("disco-tool"), std::string::npos) << routes;
    }
    kill(d.Pid(), SIGTERM);
    EXPECT_EQ(d.Wait(), 0);
  }
}

}  // namespace
