// ADS text tables: states, transmission modes, error codes and HRESULTs, including the slots
// that have no text at all.
#include "ams/ads/AdsText.h"

#include <gtest/gtest.h>

#include <string>

// State numbers fall into three groups: 0 to 16 have a text, 17 to 19 are slots that yield null,
// and anything outside, negative or 20 and above, yields the same text as state 0.
TEST(AdsText, States) {
  EXPECT_STREQ(AdsGetStateTextA(0), "INVALID");
  EXPECT_STREQ(AdsGetStateTextA(5), "RUN");
  EXPECT_STREQ(AdsGetStateTextA(9), "POWERFAILURE");
  EXPECT_STREQ(AdsGetStateTextA(15), "CONFIG");
  EXPECT_STREQ(AdsGetStateTextA(16), "RECONFIG");
  // A null result differs from the "INVALID" fallback, so a caller must check the pointer before
  // using it as a string.
  for (int s : {17, 18, 19}) {
    EXPECT_EQ(AdsGetStateTextA(s), nullptr) << s;
    EXPECT_EQ(AdsGetStateTextW(s), nullptr) << s;
  }
  EXPECT_STREQ(AdsGetStateTextA(20), "INVALID");
  EXPECT_STREQ(AdsGetStateTextA(-1), "INVALID");
  EXPECT_STREQ(AdsGetStateTextW(12), L"SHUTDOWN");
  EXPECT_STREQ(AdsGetStateTextW(1000), L"INVALID");
  // The wide table holds the same texts.
  for (int s = 0; s < 17; ++s) {
    // Building a std::string from null is undefined, so the loop has to stop before slot 17.
    std::string a = AdsGetStateTextA(s);
    EXPECT_EQ(std::wstring(a.begin(), a.end()), AdsGetStateTextW(s));
  }
}

// Modes add a fourth outcome: slots 5 and 7 hold an empty string, while 11, 12 and 31 are null.
TEST(AdsText, TransmissionModes) {
  EXPECT_STREQ(AdsGetTransmodeTextA(0), "NOTRANS");
  EXPECT_STREQ(AdsGetTransmodeTextA(4), "SERVERONCHANGE");
  EXPECT_STREQ(AdsGetTransmodeTextA(7), "");
  EXPECT_STREQ(AdsGetTransmodeTextA(10), "CLIENT1REQ");
  EXPECT_EQ(AdsGetTransmodeTextA(12), nullptr);
  EXPECT_EQ(AdsGetTransmodeTextA(31), nullptr);
  EXPECT_EQ(AdsGetTransmodeTextW(11), nullptr);
  EXPECT_STREQ(AdsGetTransmodeTextA(40), "NOTRANS");
  EXPECT_STREQ(AdsGetTransmodeTextA(-3), "NOTRANS");
  EXPECT_STREQ(AdsGetTransmodeTextW(2), L"CLIENTONCHANGE");
  EXPECT_STREQ(AdsGetTransmodeTextW(5), L"");
}

TEST(AdsText, Errors) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {1792, "generic error"},
      {1793, "service is not supported by server"},
      {1808, "symbol not found"},
      {1827, "access denied"},
      {1828, ""},
      {1836, "exception in device specific code"},
      {1849, "wrong context - forward to real time (port 11)"},
      {1861, ""},
      {static_cast<int>(0x80004005u), ""},
      {static_cast<int>(0x98110701u), ""},
  };
  // Codes without a text give an empty string, not null. 0x98110701 is among them because this
  // lookup does not unpack an HRESULT.
  for (const Case& c : cases) EXPECT_STREQ(AdsGetErrorText(c.code), c.text) << c.code;

  EXPECT_STREQ(AdsGetHResultText(static_cast<int>(0x80004005u)), "E_FAIL: Unspecified error");
  EXPECT_STREQ(AdsGetHResultText(static_cast<int>(0x80070057u)),
               "E_INVALIDARG: One or more arguments are invalid");
  // The low half 0x0701 is 1793, so the text equals that of the plain error code; a bare 1793
  // lacks the upper half and gives an empty string.
  EXPECT_STREQ(AdsGetHResultText(static_cast<int>(0x98110701u)),
               "service is not supported by server");
  EXPECT_STREQ(AdsGetHResultText(1793), "");
  EXPECT_STREQ(AdsGetHResultText(0), "");
}
