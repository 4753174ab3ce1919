// Type helpers of the watch server: names generated from addresses, the data type found at an
// address, and alignment sizes and conversion between packings, over a downloaded table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace symtest;

namespace {

constexpr uint32_t kGroup = 0x4020;

class TypeServer : public CAdsWatchServerR3 {
 public:
  uint32_t result = 0xFFFFFFFF;
  int AdsGetTime(long long& t) override {
    t = 0;
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void* body) override {
    memcpy(&result, body, 4);
    return 0;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  uint32_t Download(Bytes table) {
    AmsAddr_ src{"1.2.3.4.1.1", 30000};
    AdsWriteInd(src, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()), table.data());
    return result;
  }
  const MvAdsSymbolData* Table() const { return m_pSymbolData; }
  const AdsDatatypeEntry* Type(const char* name) { return AdsGetTypeByName(name, nullptr, 0); }
};

class WatchTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t item = ADSDATATYPEFLAG_DATAITEM;
    Dt packed = D("S2", "", 5, 0, ADSDATATYPEFLAG_DATATYPE, {},
                  {D("A", "BYTE", 1, 0, item), D("B", "DWORD", 4, 1, item)});
    Dt st = D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
              {D("A", "DINT", 4, 0, item), D("B", "DINT", 4, 4, item)});
    Dt st2 = D("ST2", "", 12, 0, ADSDATATYPEFLAG_DATATYPE, {},
               {D("X", "ST", 8, 0, item), D("Y", "DINT", 4, 8, item)});
    Dt arr = D("TARR", "INT", 6, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 3}});
    Dt arrSt = D("TARRST", "ST", 16, 0, ADSDATATYPEFLAG_DATATYPE, {{0xFFFFFFFF, 2}});
    std::vector<Sym> syms = {{"MAIN.S", "ST", "", kGroup, 16, 8, 65, 0},
                             {"MAIN.T", "ST2", "", kGroup, 40, 12, 65, 0},
                             {"MAIN.V", "TARRST", "", kGroup, 64, 16, 65, 0}};
    ASSERT_EQ(0u, s.Download(Table(syms, {packed, st, st2, arr, arrSt})));
  }
  TypeServer s;
};

TEST_F(WatchTypes, AlignedSizeAndConversionBetweenPackings) {
  const AdsDatatypeEntry* t = s.Type("S2");
  ASSERT_NE(nullptr, t);
  EXPECT_EQ(8u, s.AdsGetAlignedSize(t, 4));
  EXPECT_EQ(5u, s.AdsGetAlignedSize(t, 1));
  EXPECT_EQ(4u, s.AdsGetAlignment(t, 4));
  EXPECT_EQ(1u, s.AdsGetAlignment(t, 1));
  EXPECT_EQ(2u, s.AdsGetAlignment(t, 2));
  EXPECT_EQ(16u, s.AdsGetAlignedSize(s.Type("TARRST"), 8));

  const uint8_t src[5] = {0x11, 0xA1, 0xA2, 0xA3, 0xA4};
  uint8_t dst[10];
  memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(0, s.AdsAlignDatatype(t, dst, src, 4, 1));
  const uint8_t want[10] = {0x11, 0xEE, 0xEE, 0xEE, 0xA1, 0xA2, 0xA3, 0xA4, 0xEE, 0xEE};
  EXPECT_EQ(0, memcmp(want, dst, sizeof dst));

  // And back: pack 4 to pack 1 gives the packed bytes, touching nothing beyond them.
  uint8_t back[6];
  memset(back, 0xEE, sizeof back);
  EXPECT_EQ(0, s.AdsAlignDatatype(t, back, dst, 1, 4));
  const uint8_t wantBack[6] = {0x11, 0xA1, 0xA2, 0xA3, 0xA4, 0xEE};
  EXPECT_EQ(0, memcmp(wantBack, back, sizeof back));
}

TEST_F(WatchTypes, NameInsideDataType) {
  char buf[64] = "";
  EXPECT_EQ(3, s.AdsGenerateSymbolName(s.Type("TARR"), 4, 2, nullptr, buf, sizeof buf, nullptr,
                                       false, 0, 0));
  EXPECT_STREQ("[3]", buf);
  // Appends to the text already there; without a buffer it only counts.
  EXPECT_EQ(5, s.AdsGenerateSymbolName(s.Type("TARRST"), 12, 4, nullptr, buf, sizeof buf, nullptr,
                                       false, 0, 0));
  EXPECT_STREQ("[3][0].B", buf);
  EXPECT_EQ(5, s.AdsGenerateSymbolName(s.Type("TARRST"), 12, 4, nullptr, nullptr, 0, nullptr, false,
                                       0, 0));
  // An append that would fill the buffer fails and leaves it as it was.
  char small[3] = "";
  EXPECT_EQ(0, s.AdsGenerateSymbolName(s.Type("TARR"), 4, 2, nullptr, small, sizeof small, nullptr,
                                       false, 0, 0));
  EXPECT_STREQ("", small);
  // A member path picks the member by number: index 1 of 2 sub-items is B.
  buf[0] = 0;
  EXPECT_EQ(2, s.AdsGenerateSymbolName(s.Type("ST"), 0, 4, nullptr, buf, sizeof buf, nullptr, false,
                                       1, 2));
  EXPECT_STREQ(".B", buf);
}

TEST_F(WatchTypes, NamesFromAddresses) {
  struct Case {
    uint32_t offset, size;
    const char* name;  // none: failure
  };
  const Case cases[] = {
      {16, 8, "MAIN.S"},   {20, 4, "MAIN.S.B"}, {48, 4, "MAIN.T.Y"},
      {40, 8, "MAIN.T.X"}, {44, 4, nullptr},  // a member of a member
      {90, 4, nullptr},                       // no symbol there
  };
  for (const Case& c : cases) {
    char buf[64] = "junk";
    int n = s.AdsGenerateSymbolName(kGroup, c.offset, c.size, buf, sizeof buf);
    SCOPED_TRACE(c.offset);
    if (c.name) {
      EXPECT_EQ(static_cast<int>(strlen(c.name)), n);
      EXPECT_STREQ(c.name, buf);
    } else {
      EXPECT_EQ(0, n);
    }
  }
  EXPECT_EQ(0, s.AdsGenerateSymbolName(kGroup + 1, 16, 8, nullptr, 0));

  // The symbol-entry form descends through the table's types.
  const MvAdsSymbolData* t = s.Table();
  const AdsSymbolEntry* symT = t->pSymbolArray[1].pEntry;
  char buf[64];
  EXPECT_EQ(
      10, s.AdsGenerateSymbolName(symT, kGroup, 44, 4, 0, nullptr, buf, sizeof buf, nullptr, 0, 0));
  EXPECT_STREQ("MAIN.T.X.B", buf);
  EXPECT_EQ(
      0, s.AdsGenerateSymbolName(symT, kGroup, 52, 4, 0, nullptr, buf, sizeof buf, nullptr, 0, 0));
  // A stop type ends the descent at its member.
  EXPECT_EQ(8, s.AdsGenerateSymbolName(symT, kGroup, 44, 4, 0, s.Type("ST"), buf, sizeof buf,
                                       nullptr, 0, 0));
  EXPECT_STREQ("MAIN.T.X", buf);
  // Array indices keep a negative lower bound.
  const AdsSymbolEntry* symV = t->pSymbolArray[2].pEntry;
  EXPECT_GT(
      s.AdsGenerateSymbolName(symV, kGroup, 76, 4, 0, nullptr, buf, sizeof buf, nullptr, 0, 0), 0);
  EXPECT_STREQ("MAIN.V[0].B", buf);
}

TEST_F(WatchTypes, TypeAtAddress) {
  EXPECT_EQ(s.Type("ST2"), s.AdsGetTypeBySymbolAddress(kGroup, 40, 12, false));
  EXPECT_EQ(s.Type("ST"), s.AdsGetTypeBySymbolAddress(kGroup, 40, 8, false));
  EXPECT_EQ(nullptr, s.AdsGetTypeBySymbolAddress(kGroup, 44, 4, false));  // a base type
  EXPECT_EQ(s.Type("ST"),
            s.AdsGetTypeBySymbolAddress(kGroup, 72, 8, false));  // the second element, [0]
  EXPECT_EQ(nullptr, s.AdsGetTypeBySymbolAddress(kGroup, 200, 4, false));
  EXPECT_EQ(s.Type("ST"), s.AdsGetTypeBySymbolAddress(s.Type("ST2"), 0, 8, false));
}

}  // namespace
