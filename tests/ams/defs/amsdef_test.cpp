// NetId text forms, relative and redundancy ids, address ordering and the byte layout of the
// registration records.
#include "ams/defs/AmsDef.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Assigns after default construction, so each id in these tests goes through the text parser of
// the assignment operator.
AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

// Prints without a base, so the first four bytes show as stored. The longest form, six three-digit
// numbers and five dots, needs 23 characters and fits easily.
std::string Text(const AmsNetId_& id) {
  char buf[64];
  id.Id2String(buf, sizeof(buf));
  return buf;
}

// Copies the object's memory as it lies, padding included, so a comparison pins field offsets and
// total size as well as values.
template <typename T>
std::vector<uint8_t> Bytes(const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  return std::vector<uint8_t>(p, p + sizeof(T));
}

}  // namespace

TEST(AmsNetId, ParseAndPrintTable) {
  struct Case {
    const char* text;
    const char* parsed;
  } cases[] = {
      {"5.1.204.160.1.1", "5.1.204.160.1.1"},
      {"1.2.3.4.300.1", "1.2.3.4.44.1"},
      {"1.2.3.4.-1.1", "1.2.3.4.255.1"},
      {"[192.168.1.2].1.1", "0.0.0.0.1.1"},
      {"1.2.3", "0.0.0.0.0.0"},
      {"", "0.0.0.0.0.0"},
      {"1.2.3.4.5.6trailing", "1.2.3.4.5.6"},
      {" 1. 2.3.4.5.6", "1.2.3.4.5.6"},
      {"1 .2.3.4.5.6", "0.0.0.0.0.0"},
      {"a.b.c.d.e.f", "0.0.0.0.0.0"},
      {"[1.2.3.4.5.6", "0.0.0.0.0.0"},
      {"255.255.255.255.255.255", "255.255.255.255.255.255"},
      {"99999999999999999999.1.1.1.1.1", nullptr},  // only must not crash
  };
  // Numbers outside a byte keep their low eight bits: 300 becomes 300 - 256 = 44 and -1 becomes
  // 255. A bracketed address is dropped and leaves four zero bytes, while text that doesn't yield
  // all six numbers clears the whole id.
  for (const Case& c : cases) {
    AmsNetId_ id;
    // The fill makes stale bytes visible: a parser that returned early on bad text without
    // clearing the id would print 170 instead of 0.
    std::memset(&id, 0xAA, sizeof(id));
    id = c.text;
    if (c.parsed) {
      EXPECT_EQ(Text(id), c.parsed) << c.text;
    }
    std::wstring wide(c.text, c.text + std::strlen(c.text));
    AmsNetId_ w;
    w = wide.c_str();
    // The wide parser must agree with the narrow one on every row, including the overflowing
    // number that has no expected text.
    EXPECT_EQ(w, id) << c.text;
  }
  AmsNetId_ n;
  // The cast picks the narrow overload, since a bare nullptr would also fit the wide one.
  n = static_cast<const char*>(nullptr);
  EXPECT_EQ(Text(n), "0.0.0.0.0.0");
}

TEST(AmsNetId, Id2StringHasSnprintfSemantics) {
  char buf[8];
  AmsNetId_ id = Id("5.1.204.160.1.1");
  // The result is the length of the full text, 15, although only seven characters and the
  // terminator fit into the eight bytes. A caller detects a cut by comparing the result with the
  // buffer size.
  EXPECT_EQ(id.Id2String(buf, sizeof(buf)), 15);
  EXPECT_STREQ(buf, "5.1.204");
}

TEST(AmsNetId, ValidityAndRelative) {
  EXPECT_FALSE(Id("0.0.0.0.1.0").IsValid());
  EXPECT_FALSE(Id("0.0.0.0.1.0").IsRelative());
  EXPECT_TRUE(Id("0.0.0.0.1.1").IsRelative());
  EXPECT_FALSE(Id("1.0.0.0.1.1").IsRelative());

  AmsNetId_ base = Id("10.1.2.3.1.1");
  AmsNetId_ rel = Id("[192.168.1.2].1.1");
  char buf[64];
  // The parsed id holds 0.0.0.0.1.1, so the bracketed part is printed from the base and not from
  // the address in the original text.
  rel.Id2String(buf, sizeof(buf), base);
  EXPECT_STREQ(buf, "[10.1.2.3].1.1");
  EXPECT_EQ(Text(rel.GetAbsolute(base)), "10.1.2.3.1.1");
  Id("1.2.3.4.5.6").Id2String(buf, sizeof(buf), base);
  EXPECT_STREQ(buf, "1.2.3.4.5.6");
  EXPECT_EQ(Text(Id("1.2.3.4.5.6").GetAbsolute(base)), "1.2.3.4.5.6");

  AmsNetId_ a = Id("10.1.2.3.7.8");
  EXPECT_TRUE(a.SetRelative(base));
  EXPECT_EQ(Text(a), "0.0.0.0.7.8");
  a.ClearRelative(base);
  EXPECT_EQ(Text(a), "10.1.2.3.7.8");
  AmsNetId_ other = Id("10.1.2.4.7.8");
  EXPECT_FALSE(other.SetRelative(base));
  EXPECT_EQ(Text(other), "10.1.2.4.7.8");
}

TEST(AmsNetId, RedundancyMode) {
  AmsNetId_ r = Id("127.254.7.9.1.1");
  EXPECT_TRUE(r.IsRedundancyNetId());
  EXPECT_EQ(r.GetRedundancyMode(), 1);
  // The mode sits in the low part of the fourth byte: 9 is 8 + 1, the active id has 8 + 0, and
  // setting mode 2 gives 8 + 2 = 10.
  EXPECT_EQ(Text(r.GetActiveRedundancy()), "127.254.7.8.1.1");
  EXPECT_FALSE(r.SetRedundancyMode(AMS_REDUNDANCYMODE_NONE));
  EXPECT_TRUE(r.SetRedundancyMode(2));
  EXPECT_EQ(Text(r), "127.254.7.10.1.1");

  AmsNetId_ plain = Id("10.0.0.1.1.1");
  EXPECT_EQ(plain.GetRedundancyMode(), AMS_REDUNDANCYMODE_NONE);
  EXPECT_FALSE(plain.SetRedundancyMode(2));
  EXPECT_EQ(Text(plain), "10.0.0.1.1.1");
  EXPECT_EQ(plain.GetActiveRedundancy(), plain);
}

TEST(AmsNetId, OrderingIsUnsignedLexicographic) {
  EXPECT_LT(Id("1.2.3.4.1.1"), Id("1.2.3.5.1.1"));
  EXPECT_LT(Id("1.2.3.4.1.1"), Id("200.2.3.4.1.1"));  // unsigned bytes
  EXPECT_LT(Id("1.2.3.4.1.255"), Id("1.2.3.4.2.0"));
  EXPECT_FALSE(Id("1.2.3.4.1.1") < Id("1.2.3.4.1.1"));
  EXPECT_GT(Id("9.0.0.0.0.0"), Id("8.255.255.255.255.255"));
  // The expected 7 is the remainder of the third byte alone, 37 % 10. The sum of all six bytes,
  // 46, would give 6.
  EXPECT_EQ(Id("1.2.37.4.1.1") % 10u, 7u);
  EXPECT_NE(Id("1.2.3.4.1.1"), Id("1.2.3.4.1.2"));
}

TEST(AmsAddr, OrderingIsSignedPortFirst) {
  AmsAddr_ a851("1.2.3.4.1.1", 851), a8001("1.2.3.4.1.1", 0x8001);
  // Ports compare as signed 16-bit numbers, so 0x8001 counts as -32767 and comes before 851. The
  // NetId matters only when the ports are equal.
  EXPECT_LT(a8001, a851);
  EXPECT_GT(a851, a8001);
  EXPECT_LT(AmsAddr_("200.0.0.0.1.1", 0x8000), AmsAddr_("1.0.0.0.1.1", 0x7FFF));
  EXPECT_LT(AmsAddr_("200.0.0.0.1.1", 10), AmsAddr_("1.0.0.0.1.1", 11));
  // Same port: the NetId bytes count little endian, so byte 5 outranks byte 0.
  EXPECT_LT(AmsAddr_("9.0.0.0.1.1", 851), AmsAddr_("1.0.0.0.1.2", 851));
  EXPECT_EQ(AmsAddr_("1.2.3.4.1.1", 851), AmsAddr_(Id("1.2.3.4.1.1"), 851));

  std::map<AmsAddr_, int> m;
  for (uint16_t port : {851, 0x8001, 10000, 0xFFFF, 0x8000, 1})
    m[AmsAddr_("1.2.3.4.1.1", port)] = port;
  std::vector<int> order;
  for (auto& [k, v] : m) order.push_back(v);
  // As signed values the keys run -32768, -32767, -1, 1, 851, 10000.
  EXPECT_EQ(order, (std::vector<int>{0x8000, 0x8001, 0xFFFF, 1, 851, 10000}));

  AmsAddr_ z;
  EXPECT_EQ(Bytes(z), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(Bytes(AmsAddr_("1.2.3.4.5.6", 0x1234)),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0x34, 0x12}));
}

TEST(AmsRegister, GoldenBytes) {
  AmsRegisterPort def;
  // Bytes not set below must be zero, among them the flags at offset 12 and the rest of the
  // 32-byte name that starts at 16.
  std::vector<uint8_t> want(48, 0);
  want[6] = 80;
  want[8] = want[9] = want[10] = want[11] = 0xFF;
  std::memcpy(&want[16], "INVALID_PORT", 12);
  EXPECT_EQ(Bytes(def), want);

  AmsRegisterR3PortIn r3(851, "Plc", 1, 0, 120, 1, 0x14);
  std::vector<uint8_t> w3(52, 0);
  w3[0] = 1;
  w3[4] = 0x53, w3[5] = 0x03, w3[6] = 120, w3[8] = 1, w3[12] = 0x14;
  std::memcpy(&w3[16], "Plc", 3);
  EXPECT_EQ(Bytes(r3), w3);

  AmsRegisterR3PortIn r3d;
  EXPECT_EQ(r3d.usePort, 0);
  EXPECT_EQ(r3d.queueSize, 80);
  EXPECT_EQ(r3d.type, 1u);
  EXPECT_EQ(r3d.flags, 4u);
  EXPECT_EQ(r3d.unregister, 0);
  EXPECT_EQ(r3d.name[31], 0);

  AmsRegisterTpPortIn tp(0x8100, Id("5.6.7.8.1.1"), "TcpRoute", 1, 1);
  // The NetId follows the unregister field at 52 and ends the record at 58 bytes. Tail padding to
  // a multiple of four would make it 60 and fail the comparison.
  std::vector<uint8_t> wt(58, 0);
  wt[0] = 1, wt[4] = 0x00, wt[5] = 0x81, wt[6] = 80, wt[8] = 5, wt[12] = 2, wt[48] = 1;
  std::memcpy(&wt[16], "TcpRoute", 8);
  wt[52] = 5, wt[53] = 6, wt[54] = 7, wt[55] = 8, wt[56] = 1, wt[57] = 1;
  EXPECT_EQ(Bytes(tp), wt);
  AmsRegisterTpPortIn tpd;
  EXPECT_EQ(tpd.type, 5u);
  EXPECT_EQ(tpd.flags, 2u);

  AmsRegisterR3PortOut out{};
  // Both words are little endian: 0x0353 is port 851 and 0x050A is the result code.
  const uint8_t answer[4] = {0x53, 0x03, 0x0A, 0x05};
  std::memcpy(&out, answer, 4);
  EXPECT_EQ(out.port, 851);
  EXPECT_EQ(out.result, AMS_REGISTER_NOT_ACTIVE);
}

TEST(AmsRegister, LongNameIsCut) {
  std::string name(40, 'x');
  AmsRegisterR3PortIn r(1, name.c_str());
  // The name field has 32 bytes, the last kept for the terminator, so 31 of the 40 characters
  // remain. A null name gives an empty string.
  EXPECT_EQ(std::string(r.name), std::string(31, 'x'));
  EXPECT_EQ(r.name[31], 0);
  AmsRegisterPort p(1, nullptr);
  EXPECT_EQ(p.name[0], 0);
}
