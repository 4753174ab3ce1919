// Start-up settings of the system service against a temporary registry: the reboot-loop guard
// (counter, forced CONFIG, the thread that marks a start valid), the first start state, the
// redundancy and discovery values, and the NetId generators.
#include <set>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;

namespace {

// Every value these tests write or read lies under this one key of HKEY_LOCAL_MACHINE.
const char kSys[] = "Software\\Dranholm\\Morvane3\\System";

// Gives each test a registry of its own. Values have to be in place before ReadMorvInitSettings
// runs, so a test writes them first, then makes the service and lets it read.
class Settings : public RegistryRoot {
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
  // The stored size counts the terminating null, as REG_SZ data should: "2" goes in as 2 bytes.
  void SetSz(const char* name, const char* text) {
    CMvOsRegKey k;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kSys, 0, nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    ASSERT_EQ(OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(strlen(text) + 1)),
              0);
  }
  // 0xDEADBEEF when absent.
  uint32_t Dword(const char* name) {
    // Failing to open covers only a missing key. For a missing value under an existing key the
    // result comes from QueryDword, and the table row with a maximum but no counter expects
    // 0xDEADBEEF there too.
    CMvOsRegKey k;
    if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSys, 0, KEY_READ, &k) != 0) return 0xDEADBEEF;
    return QueryDword(k, name);
  }
  // Type, id and the whole second text must match exactly; the other fields of an event are
  // ignored.
  static bool Has(const std::vector<Event>& ev, uint16_t type, uint32_t id, const std::string& t2) {
    for (const Event& e : ev)
      if (e.type == type && e.id == id && e.t2 == t2) return true;
    return false;
  }
};

// The counter is raised and stored before it is compared with the maximum. With a maximum of 3, a
// counter of 3 becomes 4, which is above it and forces state 15 (CONFIG); a counter of 2 becomes
// 3, which is not, so the stored 5 (RUN) stands.
TEST_F(Settings, RebootLoopTable) {
  struct Case {
    const char* what;
    bool maxSet;
    uint32_t max;
    bool counterSet;
    uint32_t counter;
    uint32_t stored;  // SysStartupState
    // 0xDEADBEEF here means that the value must still be absent afterwards, not created by the
    // service.
    uint32_t counterAfter;
    uint16_t state;
    bool thread;
  } cases[] = {
      {"counter above max forces CONFIG", true, 3, true, 3, 5, 4, 15, true},
      {"counter equal to max keeps RUN", true, 3, true, 2, 5, 3, 5, true},
      {"no maximum: counter untouched", false, 0, true, 9, 5, 9, 5, false},
      {"maximum without counter", true, 3, false, 0, 5, 0xDEADBEEF, 5, true},
      {"stored state other than RUN or CONFIG", false, 0, false, 0, 6, 0xDEADBEEF, 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The test framework has already run SetUp once, so each row first tears that down and starts
    // on an empty registry. The SetUp of the last row is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    SetDword("SysStartupState", c.stored);
    // Long enough that the thread cannot reset the counter while the row is being checked.
    SetDword("RebootLoopTimeout", 3600);
    if (c.maxSet) SetDword("RebootLoopMax", c.max);
    if (c.counterSet) SetDword("RebootLoopCounter", c.counter);
    TestService s;
    EXPECT_EQ(s.ReadMorvInitSettings(), 1);
    EXPECT_EQ(Dword("RebootLoopCounter"), c.counterAfter);
    EXPECT_EQ(s.QuerySysStartupState(), c.state);
    EXPECT_EQ(s.RebootLoopRunning(), c.thread);
    auto ev = s.Events();
    // State 15 alone does not prove a forced start: the last row reaches it from a stored 6,
    // without this message.
    EXPECT_EQ(Has(ev, 1, 45, "unintended reboot loop detected. Forcing config mode!"),
              c.state == 15 && c.stored == 5);
    EXPECT_EQ(Has(ev, 1, 45, "RebootLoopMax configured, but RebootLoopCounter value is missing."),
              c.maxSet && !c.counterSet);
    // Destroying the service ends the wait of the thread without marking the start valid.
  }
}

// Even a start forced to CONFIG is marked valid: 3 becomes 4, above the maximum of 3, and the
// thread still sets the stored counter back to 0.
TEST_F(Settings, ThreadMarksTheStartValidAfterTheTimeout) {
  SetDword("SysStartupState", 5);
  SetDword("RebootLoopMax", 3);
  SetDword("RebootLoopCounter", 3);
  SetDword("RebootLoopTimeout", 1);
  TestService s;
  s.ReadMorvInitSettings();
  EXPECT_EQ(s.RebootLoop().counter, 4u);
  EXPECT_EQ(s.RebootLoop().timeout, 1u);
  EXPECT_EQ(s.QuerySysStartupState(), 15);
  EXPECT_EQ(Dword("RebootLoopCounter"), 4u);
  // Waits for the thread to finish, so the stored 0 and the event are there when checked.
  s.JoinRebootLoop();
  EXPECT_EQ(Dword("RebootLoopCounter"), 0u);
  EXPECT_TRUE(Has(s.Events(), 4, 45, "system start marked as valid."));
  // The counter in memory stays as it was.
  EXPECT_EQ(s.RebootLoop().counter, 4u);
}

TEST_F(Settings, MissingTimeoutIsReportedAndStartupStateDefaults) {
  SetDword("RebootLoopMax", 2);
  SetDword("RebootLoopCounter", 0);
  TestService s;
  s.ReadMorvInitSettings();
  EXPECT_TRUE(
      Has(s.Events(), 1, 45, "RebootLoopMax configured, but RebootLoopTimeout value is missing."));
  EXPECT_EQ(s.RebootLoop().timeout, 0u);
  // No SysStartupState: CONFIG without a message, and no guard thread for this start.
  size_t events = s.Events().size();
  EXPECT_EQ(s.QuerySysStartupState(), 15);
  EXPECT_EQ(s.Events().size(), events);
  EXPECT_FALSE(s.RebootLoopRunning());
  // The start was still counted, from 0 to 1, although no thread runs to reset it.
  EXPECT_EQ(Dword("RebootLoopCounter"), 1u);
}

TEST_F(Settings, RedundancyModeAsDword) {
  SetDword("RedundancyMode", 2);
  TestService s;
  s.ReadMorvInitSettings();
  EXPECT_EQ(s.RedundancyMode(), 2);
  // A fresh registry removes the DWORD, so the second service sees only the string, which is not
  // converted: the mode stays 0.
  TearDown();
  SetUp();
  SetSz("RedundancyMode", "2");
  TestService t;
  t.ReadMorvInitSettings();
  EXPECT_EQ(t.RedundancyMode(), 0);
}

// The low byte of the draw becomes the third part of the id and the high byte the fourth. Neither
// may be 255, so 0x12FF moves on to 0x1300, giving 0 and 19.
TEST(NetIdGenerators, RandomDraws) {
  struct Case {
    uint32_t draw;
    const char* id;
  } cases[] = {
      {0x12FF, "169.254.0.19.1.1"},
      {0xFEFE, "169.254.254.254.1.1"},
      {0x0000, "169.254.0.0.1.1"},
      {0x01FF, "169.254.0.2.1.1"},
  };
  for (const Case& c : cases) {
    char text[32];
    CSysServiceSettings::RandomNetIdFromDraw(c.draw, nullptr).Id2String(text, sizeof(text));
    EXPECT_STREQ(text, c.id) << c.draw;
  }
  // Taken ids are skipped, past 255 and round to 0.
  std::vector<char> used(65536, 0);
  // The table is indexed by the 16-bit draw. From 0x12FF the search passes 0x1300 and 0x1301 and
  // ends at 0x1302, giving 2 and 19.
  used[0x1300] = used[0x1301] = 1;
  char text[32];
  CSysServiceSettings::RandomNetIdFromDraw(0x12FF, reinterpret_cast<bool*>(used.data()))
      .Id2String(text, sizeof(text));
  EXPECT_STREQ(text, "169.254.2.19.1.1");
  // After 0xFEFE every higher value has a byte of 255, so the search wraps to 0x0000.
  used[0xFEFE] = 1;
  CSysServiceSettings::RandomNetIdFromDraw(0xFEFE, reinterpret_cast<bool*>(used.data()))
      .Id2String(text, sizeof(text));
  EXPECT_STREQ(text, "169.254.0.0.1.1");
}

TEST(NetIdGenerators, GeneratedIdsStayInRange) {
  TestService s;
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    AmsNetId_ id;
    s.Settings().GenerateRandomNetId(id, nullptr);
    EXPECT_EQ(id.b[0], 169);
    EXPECT_EQ(id.b[1], 254);
    EXPECT_NE(id.b[2], 255);
    EXPECT_NE(id.b[3], 255);
    EXPECT_EQ(id.b[4], 1);
    EXPECT_EQ(id.b[5], 1);
    char text[32];
    id.Id2String(text, sizeof(text));
    seen.insert(text);
  }
  // Not 200, because no table of taken ids is passed and draws may repeat.
  EXPECT_GT(seen.size(), 150u);
  // The MAC rule with real adapters is shown in a network namespace (netcfg_netns_itest).
  AmsNetId_ mac = s.Settings().GenerateAmsNetIdFromMac();
  // The first four parts depend on the machine, so only the fixed ending 1.1 can be checked.
  EXPECT_EQ(mac.b[4], 1);
  EXPECT_EQ(mac.b[5], 1);
  AmsNetId_ host = s.Settings().GenerateAmsNetIdFromHostIp();
  EXPECT_EQ(host.b[4], 1);
  EXPECT_EQ(host.b[5], 1);
  // An id built from the loopback address would be the same on every host.
  EXPECT_FALSE(host.b[0] == 127 && host.b[1] == 0 && host.b[2] == 0 && host.b[3] == 1);
}

}  // namespace
