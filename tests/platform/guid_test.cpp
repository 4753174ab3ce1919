// GUID text forms, byte layout and creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/OsUserGuid.h"

namespace {
// These tests turn GUID text into 16 bytes and back, and check newly created GUIDs. The array is
// the memory layout expected of the sample: the first three fields are little-endian, so 00112233
// is stored as 33 22 11 00, while the last eight bytes keep their text order.
const uint8_t kBytes[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                            0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// The formatter hands over a C string that must be released with free, so it is copied first. A
// failure yields a text that no expected value equals.
std::string Text(const _GUID& g) {
  char* text = nullptr;
  if (OsStringFromCLSIDA(g, &text) != 0) return "<failed>";
  std::string out = text;
  free(text);
  return out;
}
}  // namespace

TEST(Guid, ParsesTheTextForms) {
  struct Case {
    const char* text;
    // Length alone does not decide: "0011223-34455-..." has the right 36 characters, but its first
    // hyphen stands one place early.
    bool ok;
  } cases[] = {
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}", true},
      {"00112233-4455-6677-8899-AABBCCDDEEFF", true},
      {"00112233-4455-6677-8899-aabbccddeeff", true},
      {"{00112233-4455-6677-8899-aabbccddeeff)", true},  // the last character goes, whatever it is
      {"{00112233-4455-6677-8899-AABBCCDDEEFF", false},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF}x", false},
      {"00112233-4455-6677-8899-AABBCCDDEEF", false},
      {"00112233-4455-6677-8899-AABBCCDDEEFFF", false},
      {"0011223-34455-6677-8899-AABBCCDDEEFF", false},
      {"00112233-4455-6677-8899-AABBCCDDEEFG", false},
      {"{}", false},
      {"{x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    _GUID g;
    // The fill pattern reveals a parser that writes some fields before it rejects the text.
    memset(&g, 0x5A, sizeof(g));
    LONG rc = OsCLSIDFromStringA(c.text, &g);
    if (c.ok) {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(memcmp(&g, kBytes, 16), 0) << c.text;
      EXPECT_EQ(g.Data1, 0x00112233u);
      EXPECT_EQ(g.Data2, 0x4455);
      EXPECT_EQ(g.Data3, 0x6677);
    } else {
      EXPECT_EQ(rc, OS_E_FAIL) << c.text;
      uint8_t untouched[16];
      memset(untouched, 0x5A, sizeof(untouched));
      EXPECT_EQ(memcmp(&g, untouched, 16), 0) << c.text;
    }
  }
  EXPECT_EQ(OsCLSIDFromStringA(nullptr, nullptr), OS_E_FAIL);
}

TEST(Guid, FormatsLowerCaseWithBraces) {
  _GUID g;
  // Parsed from upper case, so the lower case below comes from the formatter.
  ASSERT_EQ(OsCLSIDFromStringA("{00112233-4455-6677-8899-AABBCCDDEEFF}", &g), 0);
  EXPECT_EQ(Text(g), "{00112233-4455-6677-8899-aabbccddeeff}");
  _GUID zero{};
  EXPECT_EQ(Text(zero), "{00000000-0000-0000-0000-000000000000}");
}

TEST(Guid, CreatesDistinctRandomGuids) {
  _GUID a, b;
  ASSERT_EQ(OsUserCoCreateGuid(&a), 0);
  ASSERT_EQ(OsUserCoCreateGuid(&b), 0);
  EXPECT_NE(memcmp(&a, &b, 16), 0);
  // The shift leaves the top four bits of Data3, which hold the version.
  EXPECT_EQ(a.Data3 >> 12, 4);         // version 4
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);  // RFC 4122 variant
  _GUID back;
  ASSERT_EQ(OsCLSIDFromStringA(Text(a).c_str(), &back), 0);
  EXPECT_EQ(memcmp(&a, &back, 16), 0);
  EXPECT_EQ(OsUserCoCreateGuid(nullptr), OS_E_FAIL);
}
