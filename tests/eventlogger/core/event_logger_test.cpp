// The assembled event logger: the choice of the history database file, and the service's
// handle over real ports (communication, enable and disable with replay, the wiring from port
// 130 to the handler) against a registry in a temporary root and the in-process router.
#include <gtest/gtest.h>

#include <filesystem>

#include "AdsPeer.h"
#include "EventTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "eventlogger/core/MvEventLogger.h"
#include "eventlogger/publishing/MvLoggerRecord.h"
#include "eventlogger/core/RegistryAccess.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/SyslogReceiver.h"

using MvEventLoggerUm::CMvEventLogger;

namespace {

// Settings with a database folder and a boot-project folder, each present or not.
class FakeSettings : public MvEventLoggerUm::RegistryAccess {
 public:
  bool haveDb = false, haveBoot = false;
  std::string db, boot;
  bool TryReadDatabasePath(std::string& p) override {
    if (haveDb) p = db;
    return haveDb;
  }
  bool TryReadBootProjectPath(std::string& p) override {
    p = haveBoot ? boot : "";
    return haveBoot;
  }
};

}  // namespace

TEST(DatabasePath, FromTheSettings) {
  namespace fs = std::filesystem;
  fs::path tmp = fs::temp_directory_path() / ("mvdb_" + std::to_string(getpid()));
  fs::create_directories(tmp / "db");
  std::string dir = (tmp / "db").string();
  std::string backslashed = dir;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  struct Case {
    const char* what;
    bool haveDb;
    std::string db;
    bool haveBoot;
    std::string boot;
    std::string want;
  } cases[] = {
      {"memory", true, ":memory:", true, "/boot/", ":memory:"},
      {"text with memory", true, "file::memory:?cache=shared", true, "/boot/",
       "file::memory:?cache=shared"},
      {"existing folder", true, dir, true, "/boot/", dir + "/LoggedEvents.db"},
      {"trailing slash", true, dir + "/", false, "", dir + "/LoggedEvents.db"},
      {"backslashes", true, backslashed, false, "", dir + "/LoggedEvents.db"},
      {"missing folder", true, dir + "/nope", true, "/boot", "/boot/LoggedEvents.db"},
      {"empty value", true, "", true, "/boot/", ""},  // handed on: a temporary database
      {"no value", false, "", true, "/boot/", "/boot/LoggedEvents.db"},
      {"empty boot folder", false, "", true, "", "LoggedEvents.db"},
      {"nothing", false, "", false, "", ""},
  };
  for (const Case& c : cases) {
    auto* s = new FakeSettings();
    s->MvAddRef();
    s->haveDb = c.haveDb;
    s->db = c.db;
    s->haveBoot = c.haveBoot;
    s->boot = c.boot;
    EXPECT_EQ(CMvEventLogger::DatabasePath(s), c.want) << c.what;
    s->MvRelease();
  }
  fs::remove_all(tmp);
}

// An empty DatabaseDir is handed on as it is (SQLite keeps a temporary database), and the log
// says that the history is not kept.
TEST_F(RegistryRoot, EmptyDatabaseDirKeepsNoHistoryAndSaysSo) {
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  SyslogReceiver rx(root);
  ASSERT_TRUE(rx.ok());
  CMvOsRegKey k;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\EventLogger", 0,
                              nullptr, 0, 0, nullptr, &k, nullptr),
            0);
  ASSERT_EQ(OsRegSetValueExA(k, "DatabaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1), 0);
  AmsNetId_ id = MvTest::TestNetId();
  ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
  CMvEventLoggerUmBase* logger = nullptr;
  ASSERT_EQ(CreateMvEventLogger(&logger), 0);
  std::string text = rx.NextText();
  EXPECT_NE(text.find("the history is not kept"), std::string::npos) << text;
  EXPECT_EQ(logger->ReleaseDatabase(), 0);
  delete logger;
  MvSimRouterDeviceUninstall();
  // Nothing was written beside the boot project.
  std::string boot;
  ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
  EXPECT_FALSE(std::filesystem::exists(boot + "/LoggedEvents.db"));
}

namespace {

class Assembled : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    CMvOsRegKey k;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\EventLogger", 0,
                                nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    const char mem[] = ":memory:";
    ASSERT_EQ(OsRegSetValueExA(k, "DatabaseDir", 0, REG_SZ, reinterpret_cast<const BYTE*>(mem),
                               sizeof(mem)),
              0);
    AmsNetId_ id = MvTest::TestNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    ASSERT_EQ(CreateMvEventLogger(&logger), 0);
    ASSERT_NE(logger, nullptr);
  }
  void TearDown() override {
    delete logger;
    MvSimRouterDeviceUninstall();
    RegistryRoot::TearDown();
  }
  int Started() {
    int started = -1;
    EXPECT_EQ(logger->IsCommunicationStarted(started), 0);
    return started;
  }
  CMvEventLoggerUmBase* logger = nullptr;
};

}  // namespace

TEST_F(Assembled, CommunicationAndPortsThroughTheHandle) {
  EXPECT_EQ(Started(), 0);
  EXPECT_EQ(logger->StartCommunication(), 0);
  EXPECT_EQ(Started(), 1);
  EXPECT_EQ(logger->StartCommunication(), 0);  // connected ports answer at once

  // The last unique id of the history is stored in the registry.
  CMvOsRegKey k;
  ASSERT_EQ(
      OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\EventLogger", 0, 0, &k),
      0);
  uint32_t last = 99;
  DWORD size = 4;
  EXPECT_EQ(OsRegQueryValueExA(k, "LastUniqueId", nullptr, nullptr, reinterpret_cast<BYTE*>(&last),
                               &size),
            0);

  // A message from the real-time logger while the ports are disabled: handled at once, its
  // answer held until the ports are enabled.
  MvTest::AdsPeer peer(131, "RtLogger");
  ASSERT_TRUE(peer.Connect());
  MvTest::EventRecord m = MvTest::MakeEvent(MvTest::EventFields{});
  std::vector<uint8_t> rec = MvEventLoggerUm::BuildLoggerRecord(0, 0, m.get(), 120);
  AmsAddr_ port130(MvTest::TestNetId(), 130);
  ASSERT_TRUE(peer.Write(port130, 5, 100, 0, rec));
  EXPECT_TRUE(peer.WaitFrames(1, 100).empty());  // no answer comes meanwhile
  EXPECT_EQ(logger->EnableAmsPorts(), 0);
  auto frames = peer.WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].head.invokeId, 5u);
  EXPECT_EQ(frames[0].U32(0), 0u);
  // Enabled: answered at once; disabled again: held.
  ASSERT_TRUE(peer.Write(port130, 6, 100, 0, rec));
  EXPECT_EQ(peer.WaitFrames(2).size(), 2u);
  EXPECT_EQ(logger->DisableAmsPorts(), 0);
  ASSERT_TRUE(peer.Write(port130, 7, 100, 0, rec));
  EXPECT_EQ(peer.WaitFrames(3, 100).size(), 2u);  // no answer comes meanwhile

  EXPECT_NE(logger->ReleaseDatabase(), MvEventLoggerCommon::MV_E_FAIL);
  EXPECT_EQ(logger->AdsLogMessage(1, nullptr, 0), MvEventLoggerCommon::MV_E_POINTER);
  EXPECT_EQ(logger->EndCommunication(), 0);
  EXPECT_EQ(Started(), 0);
}

TEST_F(Assembled, AFailedConnectIsReportedAndTriedAgain) {
  {
    MvTest::AdsPeer squatter(132, "Squatter");  // holds the publisher's port
    ASSERT_TRUE(squatter.Connect());
    EXPECT_EQ(logger->StartCommunication(), MvEventLoggerCommon::MV_E_FAIL);
    EXPECT_EQ(Started(), 0);  // only port 130 is connected
  }
  EXPECT_EQ(logger->StartCommunication(), 0);
  EXPECT_EQ(Started(), 1);
}
