// Time conversions: each text form against fixed times in UTC (TZ=UTC), fraction digits, the
// place of the fraction in a language's text, custom patterns and their edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "eventlogger/texts/TimeConversions.h"

using MvEventLoggerCommon::TimeConversions;

namespace {

constexpr uint64_t kTime = 133000000001234567;  // 2022-06-18 04:26:40.1234567 UTC
constexpr uint64_t kAuto = TimeConversions::kAutoDigits;

class TimeConversionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

std::string Iso(uint64_t t, uint64_t digits, bool utc = true) {
  char buf[64];
  size_t n = TimeConversions::FiletimeToIso8601(t, utc, digits, buf, sizeof buf);
  EXPECT_EQ(n, std::strlen(buf));
  return buf;
}
std::string Iec(uint64_t t, uint64_t digits) {
  char buf[64];
  TimeConversions::FiletimeToIecDateAndTime(t, true, digits, buf, sizeof buf);
  return buf;
}
std::string Localized(uint64_t t, uint64_t digits, bool utc = true) {
  char buf[256];
  TimeConversions::FiletimeToLocalizedTime(t, utc, digits, 0, buf, sizeof buf);
  return buf;
}

TEST_F(TimeConversionsTest, Iso8601AndIec) {
  struct Case {
    uint64_t time, digits;
    const char* iso;
  } cases[] = {
      {kTime, 3, "2022-06-18T04:26:40.123Z"},
      {kTime, 0, "2022-06-18T04:26:40Z"},
      {kTime, kAuto, "2022-06-18T04:26:40.1234567Z"},
      {kTime, 9, "2022-06-18T04:26:40.123456700Z"},
      {kTime, 12, "2022-06-18T04:26:40.123456700Z"},
      {kTime - 1234567, kAuto, "2022-06-18T04:26:40Z"},
      {kTime - 1234567 + 5000000, kAuto, "2022-06-18T04:26:40.5Z"},
      {kTime - 1234567, 2, "2022-06-18T04:26:40.00Z"},
      {116444736000000000, 0, "1970-01-01T00:00:00Z"},
      {5, 1, "1970-01-01T00:00:00.0Z"},  // before 1970: the epoch, fraction from the value
  };
  for (const Case& c : cases) EXPECT_EQ(Iso(c.time, c.digits), c.iso) << c.time;
  EXPECT_EQ(Iec(kTime, 3), "DT#2022-06-18-04:26:40.123");
  EXPECT_EQ(Iec(kTime, 0), "DT#2022-06-18-04:26:40");
}

TEST_F(TimeConversionsTest, Iso8601InLocalTimeCarriesTheOffset) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Iso(kTime, 3, false), "2022-06-18T06:26:40.123+02:00");
  SetZone("EST5");
  EXPECT_EQ(Iso(kTime, 0, false), "2022-06-17T23:26:40-05:00");
}

TEST_F(TimeConversionsTest, LocalizedFractionFollowsTheSeconds) {
  EXPECT_EQ(Localized(kTime, 0), "06/18/22 04:26:40");
  EXPECT_EQ(Localized(kTime, 3), "06/18/22 04:26:40.123");
  EXPECT_EQ(Localized(kTime - 1234567, kAuto), "06/18/22 04:26:40");
  EXPECT_EQ(Localized(kTime - 1234567, 2), "06/18/22 04:26:40.00");
  // Minutes equal to the seconds: the fraction follows the last 40.
  uint64_t t = kTime + (40 - 26) * 60 * 10000000ull;
  EXPECT_EQ(Localized(t, 3), "06/18/22 04:40:40.123");
  // A text in another zone.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(Localized(kTime, 1, false), "06/18/22 06:26:40.1");
}

TEST_F(TimeConversionsTest, CustomPatterns) {
  struct Case {
    const char* pattern;
    uint64_t digits;
    const char* text;
  } cases[] = {
      {"%d.%m.%Y %H:%M:%S.%f", 3, "18.06.2022 04:26:40.123"},
      {"%d.%m.%Y %H:%M:%S.%f", 0, "18.06.2022 04:26:40"},
      {"%H:%M:%S", 3, "04:26:40"},  // no %f: the digits are ignored
      {"%f|%S", 0, "|40"},          // nothing before %f to take with it
      {"%f|%S", 2, "12|40"},
      {"x%f %f", 1, "x1 %f"},  // only the first %f is replaced
  };
  for (const Case& c : cases) {
    std::string p = c.pattern;
    TimeConversions::EmplaceDecimal(kTime, p, c.digits);
    EXPECT_EQ(TimeConversions::FormatFileTime(kTime, true, 0, p), c.text) << c.pattern;
  }
}

// Inside a seconds cache the texts are those made without one: times of one second with other
// fractions, the same second in UTC and in local time, and other forms of the same second.
TEST_F(TimeConversionsTest, SecondsCacheGivesTheSameTexts) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const uint64_t second = kTime - 1234567;
  const uint64_t times[] = {kTime, second, second + 9999999, second + 10000000, kTime, 0};
  auto texts = [&] {
    std::string all;
    for (uint64_t t : times) {
      char iec[64];
      TimeConversions::FiletimeToIecDateAndTime(t, false, kAuto, iec, sizeof iec);
      all += Iso(t, 3) + "|" + Iso(t, kAuto, false) + "|" + Localized(t, 3) + "|" +
             Localized(t, 2, false) + "|" + iec + "\n";
    }
    return all;
  };
  std::string plain = texts();
  {
    TimeConversions::SecondsCache cache;
    EXPECT_EQ(texts(), plain);
    EXPECT_EQ(texts(), plain);
  }
  // Without a cache a new zone shows at once.
  SetZone("EST5");
  EXPECT_EQ(Iso(kTime, 0, false), "2022-06-17T23:26:40-05:00");
}

TEST_F(TimeConversionsTest, OleDateAndBufferCut) {
  EXPECT_DOUBLE_EQ(TimeConversions::FiletimeToOleDate(116444736000000000), 25569.0);
  char text[32];
  std::snprintf(text, sizeof text, "%.16g", TimeConversions::FiletimeToOleDate(kTime));
  EXPECT_STREQ(text, "44730.18518661409");
  char small[8];
  EXPECT_EQ(TimeConversions::FiletimeToIso8601(kTime, true, 3, small, sizeof small), 7u);
  EXPECT_STREQ(small, "2022-06");
  EXPECT_EQ(TimeConversions::FiletimeToIso8601(kTime, true, 3, small, 0), 0u);
}

}  // namespace
