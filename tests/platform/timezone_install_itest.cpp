// Zone installation into a temporary root: the real zic compiles the zone, zdump checks the
// compiled transitions against the system's own zone, and the local-time link is replaced. The
// machine's own zone and "/etc/localtime" are never touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>

#include "platform/OsUser.h"

namespace fs = std::filesystem;

namespace {
std::string Run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// zdump's transitions of a zone over the next years, without the zone-name column.
std::string Transitions(const std::string& zone) {
  time_t now = time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  const int y = tm.tm_year + 1900;
  std::istringstream in(
      Run("zdump -V -c " + std::to_string(y) + "," + std::to_string(y + 4) + " '" + zone + "'"));
  std::string line, out;
  while (std::getline(in, line)) {
    size_t cut = line.find("  ");
    out += (cut == std::string::npos ? line : line.substr(cut + 2)) + "\n";
  }
  return out;
}

class ZoneInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // A blank in the root: the paths reach zic through the launcher's command line as words.
    char tmpl[] = "/tmp/mv tz root.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/zoneinfo");
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/tmp");
    saved_ = OsUserGetTimeZonePaths();
    OsUserTimeZonePaths p = saved_;
    p.zoneinfoDir = root_ + "/zoneinfo";
    p.localtime = root_ + "/etc/localtime";
    p.tempDir = root_ + "/tmp";
    OsUserSetTimeZonePaths(p);
    const char* tz = getenv("TZ");
    hadTz_ = tz != nullptr;
    if (hadTz_) tz_ = tz;
  }
  void TearDown() override {
    OsUserSetTimeZonePaths(saved_);
    if (hadTz_)
      setenv("TZ", tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    fs::remove_all(root_);
  }

  std::string LinkTarget() {
    std::error_code ec;
    return fs::read_symlink(root_ + "/etc/localtime", ec).string();
  }
  bool TempDirEmpty() { return fs::is_empty(root_ + "/tmp"); }

  static OS_USER_TIME_ZONE_INFORMATIONA RecordOf(const char* zone) {
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", zone, 1);
    tzset();
    OS_USER_TIME_ZONE_INFORMATIONA tzi{};
    OsUserGetTimeZoneInformation(&tzi);
    if (old)
      setenv("TZ", saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
    return tzi;
  }

  std::string root_;
  OsUserTimeZonePaths saved_;
  bool hadTz_ = false;
  std::string tz_;
};
}  // namespace

TEST_F(ZoneInstall, DefaultsAreTheSystemPaths) {
  EXPECT_EQ(saved_.zic, "/usr/sbin/zic");
  EXPECT_EQ(saved_.zoneinfoDir, "/usr/share/zoneinfo");
  EXPECT_EQ(saved_.localtime, "/etc/localtime");
  EXPECT_EQ(saved_.tempDir, "/tmp");
}

// The record read from a real zone, installed, compiles to the same transitions as that zone.
TEST_F(ZoneInstall, RecordOfARealZoneInstallsTheSameRules) {
  for (const char* zone : {"Europe/Berlin", "America/New_York", "Australia/Sydney"}) {
    SCOPED_TRACE(zone);
    OS_USER_TIME_ZONE_INFORMATIONA tzi = RecordOf(zone);
    ASSERT_NE(tzi.StandardDate.wMonth, 0);
    ASSERT_EQ(OsUserSetTimeZoneInformation(&tzi), 1);
    const std::string target = LinkTarget();
    ASSERT_TRUE(target == root_ + "/zoneinfo/MvCustom0/Timezone" ||
                target == root_ + "/zoneinfo/MvCustom1/Timezone")
        << target;
    const std::string want = Transitions(zone);
    EXPECT_NE(want.find("isdst=1"), std::string::npos) << want;
    EXPECT_EQ(Transitions(target), want);
    // The process now runs in the installed zone.
    EXPECT_EQ(std::string(getenv("TZ")), ":" + target);
    OS_USER_TIME_ZONE_INFORMATIONA again{};
    OsUserGetTimeZoneInformation(&again);
    EXPECT_EQ(memcmp(&again, &tzi, sizeof tzi), 0);
    EXPECT_TRUE(TempDirEmpty());
  }
}

TEST_F(ZoneInstall, InstallationsAlternateBetweenTwoNamesAndReplaceTheLink) {
  // An old link and a leftover temporary link name from an interrupted run.
  ASSERT_EQ(symlink("/nonexistent/old", (root_ + "/etc/localtime").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/stale", (root_ + "/etc/localtime.mvnew").c_str()), 0);
  OS_USER_TIME_ZONE_INFORMATIONA tzi{};
  tzi.Bias = -540;
  strcpy(tzi.StandardName, "JST");
  ASSERT_EQ(OsUserSetTimeZoneInformation(&tzi), 1);
  const std::string first = LinkTarget();
  ASSERT_EQ(OsUserSetTimeZoneInformation(&tzi), 1);
  const std::string second = LinkTarget();
  EXPECT_NE(first, second);
  for (const std::string& t : {first, second}) {
    EXPECT_TRUE(t == root_ + "/zoneinfo/MvCustom0/Timezone" ||
                t == root_ + "/zoneinfo/MvCustom1/Timezone")
        << t;
    EXPECT_TRUE(fs::is_regular_file(t));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/etc/localtime.mvnew")));
  // A zone without daylight time: no transitions, a fixed offset.
  EXPECT_EQ(Transitions(second).find("isdst=1"), std::string::npos);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  EXPECT_EQ(tm.tm_gmtoff, 9 * 3600);
  EXPECT_STREQ(tm.tm_zone, "JST");
  EXPECT_TRUE(TempDirEmpty());
}

TEST_F(ZoneInstall, FailuresLeaveTheLocalTimeLinkAlone) {
  ASSERT_EQ(symlink("/nonexistent/old", (root_ + "/etc/localtime").c_str()), 0);
  const char* tz = getenv("TZ");
  const std::string tzBefore = tz ? tz : "<unset>";

  // A name that would add lines to the zone source.
  OS_USER_TIME_ZONE_INFORMATIONA tzi{};
  tzi.Bias = -60;
  strcpy(tzi.StandardName, "CET\"\nZone\tEvil\t0\t-\t\"X");
  EXPECT_EQ(OsUserSetTimeZoneInformation(&tzi), 0);
  EXPECT_FALSE(fs::exists(root_ + "/zoneinfo/Evil"));

  // The compiler refuses the source (an invalid month name).
  tzi = OS_USER_TIME_ZONE_INFORMATIONA{};
  strcpy(tzi.StandardName, "AAA");
  strcpy(tzi.DaylightName, "BBB");
  tzi.StandardDate.wMonth = 13;
  tzi.DaylightDate.wMonth = 3;
  EXPECT_EQ(OsUserSetTimeZoneInformation(&tzi), 0);

  // The compiler is missing.
  OsUserTimeZonePaths p = OsUserGetTimeZonePaths();
  p.zic = root_ + "/no-zic";
  OsUserSetTimeZonePaths(p);
  tzi.StandardDate.wMonth = 10;
  EXPECT_EQ(OsUserSetTimeZoneInformation(&tzi), 0);

  // The private directory for the source cannot be made.
  p.zic = saved_.zic;
  p.tempDir = root_ + "/missing";
  OsUserSetTimeZonePaths(p);
  EXPECT_EQ(OsUserSetTimeZoneInformation(&tzi), 0);

  EXPECT_EQ(LinkTarget(), "/nonexistent/old");
  tz = getenv("TZ");
  EXPECT_EQ(tz ? tz : "<unset>", tzBefore);
  EXPECT_TRUE(TempDirEmpty());
}
