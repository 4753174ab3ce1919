// The error-string table: quoted texts, the bit-31 rule, gaps and the table's shape.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "sysutil/adslogtext/ErrorStrings.h"

TEST(ErrorStrings, Lookup) {
  // A null text means the lookup must find nothing. 0x80000700 must give the text of 0x700, and
  // 0xFFFFFFFF must not return the end row, whose code -1 has the same bits.
  struct Case {
    unsigned code;
    const char* text;
  } cases[] = {
      {0x0, "GLOBAL: no error"},
      {0x12, "GLOBAL: ams port is disabled, router down?"},
      {0x14, "Win32 Error in AmsSyncSend!"},
      {0x1B, "IP host unreachable!"},
      {0x50A, "ROUTER: router is not activated"},
      {0x600, "TASKERR: unknown task type"},
      {0x700, "ADS ERROR: General ADS Error"},
      {0x80000700, "ADS ERROR: General ADS Error"},
      {0x745, "ADS ERROR: timeout elapsed"},
      {0x1000, "RTIME: internal error"},
      {0x1900, "TRACE: error in registry data"},
      {0x2000, "IO: internal error"},
      {0x4000, "NC: internal error"},
      {0x4101, "NCChn: illegal nr in group"},
      {0x4105, "NcChn: Out of buffer memory"},
      {0x4150, "NcTrafo: Cannot change tool params here"},
      {0x13, nullptr},
      {0xFFFFFFFF, nullptr},
      {0x80006000, nullptr},
      {0x7FFFFFFF, nullptr},
  };
  for (const Case& c : cases) {
    const char* got = GetErrorString(c.code);
    if (c.text) {
      EXPECT_STREQ(got, c.text) << std::hex << c.code;
    } else {
      EXPECT_EQ(got, nullptr) << std::hex << c.code;
    }
  }
  const char* clock = GetErrorString(0x1013);
  // Stops the test here on null, since building a std::string from it below would be undefined.
  ASSERT_NE(clock, nullptr);
  // rfind with position 0 can match only at the start, so this checks the prefix and ignores the
  // rest.
  EXPECT_EQ(std::string(clock).rfind("RTIME: system clock setup fails. \r\n", 0), 0u);
  EXPECT_NE(strstr(clock, "\"%MV_SYSTEMPATH%\""), nullptr);
}

TEST(ErrorStrings, TableShape) {
  size_t rows = 0;
  std::set<int32_t> seen;
  const char* prefixes[] = {"GLOBAL: ", "ROUTER: ", "RTIME: ", "TASKERR: ", "TRACE: ",     "IO: ",
                            "NC: ",     "NCChn: ",  "NcChn: ", "NcTrafo: ", "ADS ERROR: ", "PLC: "};
  // Declared outside the loop so that the end row can be checked after the walk.
  const ErrStringRow* r = errStrings;
  // Code -1 ends the walk, so no ordinary row may use it.
  for (; r->code != -1; ++r) {
    ++rows;
    EXPECT_TRUE(seen.insert(r->code).second) << "duplicate " << std::hex << r->code;
    bool prefixed = false;
    for (const char* p : prefixes) prefixed |= strncmp(r->text, p, strlen(p)) == 0;
    // These seven codes carry no prefix and end in an exclamation mark, such as 0x14, "Win32 Error
    // in AmsSyncSend!". Every other row must start with a listed prefix.
    bool amsRow = (r->code >= 0x14 && r->code <= 0x18) || r->code == 0x1A || r->code == 0x1B;
    EXPECT_EQ(prefixed, !amsRow) << std::hex << r->code;
    if (amsRow) {
      EXPECT_EQ(r->text[strlen(r->text) - 1], '!');
    }
  }
  EXPECT_STREQ(r->text, "Last Entry");
  // The end row is not counted. Adding or removing a row means changing this number.
  EXPECT_EQ(rows, 382u);  // 380 rows and the two rows with bit 31 set
}
