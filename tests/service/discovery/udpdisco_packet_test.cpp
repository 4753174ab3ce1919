// Discovery datagram handling without a socket: request checks and tag lookup, the answer
// builder, the group-141 address prefixes, the reported host name, the credential masking, and
// the server role's answers through ReceivedFrom on a closed socket (nothing is sent, the owner
// records what reaches it).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include "service/discovery/UdpDiscoCrypt.h"
#include "service/discovery/UdpDiscoPacket.h"
#include "tests/service/UdpDiscoTestUtil.h"

using namespace disco;

namespace {

// Parsing has two stages: ParseHeader judges the length and the magic number, ParseTags the tag
// count and the tag lengths. A damaged tag area therefore passes the first stage and fails in the
// second.
TEST(DiscoRequest, HeaderAndTagChecks) {
  Packet p;
  p.Text(UDPDISCO_TAG_ROUTE_NAME, "a")
      .U32(UDPDISCO_TAG_ROUTE_INDEX, 3)
      .Text(UDPDISCO_TAG_ROUTE_NAME, "b");
  Bytes ok = p.Build();
  struct Case {
    const char* what;
    Bytes data;
    bool header, tags;
  };
  // The header takes 24 bytes, so 23 is the longest datagram that is still too short.
  Bytes shortOne(ok.begin(), ok.begin() + 23);
  Bytes badMagic = ok;
  badMagic[3] = 0;
  Bytes cut(ok.begin(), ok.end() - 1);
  Bytes countTooLarge = ok;
  // A tag takes at least 4 bytes for its id and length, so (size - 24) / 4 is the most that could
  // fit; one more cannot be true whatever the tags contain.
  countTooLarge[20] = static_cast<uint8_t>((ok.size() - 24) / 4 + 1);
  Bytes trailing = ok;
  trailing.push_back(0xEE);  // bytes behind the last tag are allowed
  Bytes search = ok;
  uint32_t magic = UDPDISCO_MAGIC_SEARCH;
  std::memcpy(search.data(), &magic, 4);
  Case cases[] = {
      {"ok", ok, true, true},
      {"short", shortOne, false, false},
      {"magic", badMagic, false, false},
      {"cut", cut, true, false},
      {"count", countTooLarge, true, false},
      {"trailing", trailing, true, true},
      {"search", search, true, true},
  };
  for (Case& c : cases) {
    CUdpDiscoRequest r;
    EXPECT_EQ(r.ParseHeader(c.data.data(), c.data.size()), c.header) << c.what;
    // Tags are parsed only after an accepted header, the order the class is used in.
    if (c.header) {
      EXPECT_EQ(r.ParseTags(), c.tags) << c.what;
    }
  }
  CUdpDiscoRequest r;
  ASSERT_TRUE(r.ParseHeader(ok.data(), ok.size()) && r.ParseTags());
  ASSERT_NE(r.Find(UDPDISCO_TAG_ROUTE_NAME), nullptr);
  EXPECT_STREQ(r.Find(UDPDISCO_TAG_ROUTE_NAME)->Text(), "a");  // the first of an id counts
  uint32_t v = 0;
  EXPECT_TRUE(r.Find(UDPDISCO_TAG_ROUTE_INDEX)->GetU32(v));
  EXPECT_EQ(v, 3u);
  EXPECT_EQ(r.Find(UDPDISCO_TAG_USER), nullptr);
}

// The fields are id, length and data. Text needs a NUL within the stated length: "ab" with length
// 2 has none, and length 0 is not text even though the pointer leads to a terminated string.
TEST(DiscoRequest, TextTagsNeedTheirNulInside) {
  uint8_t text[] = {'a', 'b', 0};
  uint8_t raw[] = {'a', 'b'};
  EXPECT_TRUE((UdpDiscoTagRef{1, 3, text}.IsText()));
  EXPECT_FALSE((UdpDiscoTagRef{1, 2, raw}.IsText()));
  EXPECT_FALSE((UdpDiscoTagRef{1, 0, text}.IsText()));
}

TEST(DiscoAnswer, TagsAppendUntilTheBufferIsFull) {
  CUdpDiscoAnswer a(9, UDPDISCO_ROUTE_ENTRY, AmsAddr_("1.2.3.4.1.1", 10000));
  EXPECT_TRUE(a.AddU32(UDPDISCO_TAG_RESULT, 0));
  // Overwrites the value of the first tag in place: 24 bytes of header plus 4 of id and length put
  // it at offset 28. A result can thus be reserved first and filled in later.
  a.SetU32At(28, 1814);
  auto parsed = Answer::Parse(Bytes(a.Data(), a.Data() + a.Size()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->service, UDPDISCO_ROUTE_ENTRY | UDPDISCO_ANSWER_FLAG);
  EXPECT_EQ(parsed->Result(), 1814u);
  EXPECT_EQ(a.Size(), 32u);
  // Sized to fill the buffer exactly: 32 bytes are used and 4 go to the tag's id and length,
  // leaving 1498 of 1534 for data.
  Bytes big(1534 - 32 - 4, 7);
  EXPECT_TRUE(a.AddTag(5, big.data(), static_cast<uint16_t>(big.size())));
  EXPECT_EQ(a.Size(), 1534u);
  // Even an empty tag needs 4 bytes, so it is refused, and the tag count stays at 2.
  EXPECT_FALSE(a.AddTag(5, nullptr, 0));
  EXPECT_EQ(a.TagCount(), 2u);
}

TEST(DiscoPrefix, RequestPrefixes) {
  struct Case {
    const char* what;
    Bytes data;
    size_t length;
    const char* address;
    uint16_t port;
  };
  // Lays out an IPv4 prefix: two leading bytes that vary by case, the port in network order at 2,
  // the address at 4 and zeros up to 16.
  auto v4 = [](uint8_t b0, uint8_t b1) {
    Bytes b(16, 0);
    b[0] = b0;
    b[1] = b1;
    b[2] = 0x12, b[3] = 0x34;
    b[4] = 192, b[5] = 168, b[6] = 1, b[7] = 20;
    return b;
  };
  // The IPv6 layout has its length and the BSD family number, both 28, in front, then the port at
  // 2 and the address at bytes 8 to 23, here fe80::1.
  Bytes v6(28, 0);
  v6[0] = 28, v6[1] = 28, v6[2] = 0xBF, v6[3] = 0x03;
  v6[8] = 0xFE, v6[9] = 0x80, v6[23] = 1;
  Bytes v6Wrong = v6;
  // A length byte of 16 contradicts the IPv6 family, so the prefix must be refused although 28
  // bytes are present.
  v6Wrong[0] = 16;
  Case cases[] = {
      {"BSD IPv4", v4(16, 2), 16, "::ffff:192.168.1.20", 0x1234},
      {"answer form", v4(0, 2), 16, "::ffff:192.168.1.20", 0x1234},
      {"IPv6", v6, 28, "fe80::1", 0xBF03},
      {"IPv6 length byte", v6Wrong, 0, nullptr, 0},
      {"short", Bytes(15, 0), 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    sockaddr_in6 t;
    // The return value is the number of bytes the prefix takes, with 0 for a refusal; the address
    // is looked at only after a success. IPv4 comes out in mapped form, so callers handle one
    // address type.
    EXPECT_EQ(UdpDiscoParsePrefix(c.data.data(), c.data.size(), t), c.length) << c.what;
    if (!c.length) continue;
    char text[64];
    inet_ntop(AF_INET6, &t.sin6_addr, text, sizeof(text));
    EXPECT_STREQ(text, c.address) << c.what;
    EXPECT_EQ(ntohs(t.sin6_port), c.port) << c.what;
  }
}

TEST(DiscoPrefix, AnswerPrefixes) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(48899);
  in.sin_addr.s_addr = inet_addr("10.1.2.3");
  uint8_t out[28];
  ASSERT_EQ(UdpDiscoMakePrefix(s, out), 16u);
  // An IPv4 answer starts with 0, 2, not with the 16, 2 of the BSD form, and the parser accepts
  // both. Port 48899 is 0xBF03, high byte first.
  EXPECT_EQ(Bytes(out, out + 16), (Bytes{0, 2, 0xBF, 0x03, 10, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The same sender arriving IPv4-mapped gives the same prefix.
  sockaddr_storage m{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(m);
  ASSERT_TRUE(UdpDiscoMappedAddress(s, in6));
  uint8_t out2[28];
  ASSERT_EQ(UdpDiscoMakePrefix(m, out2), 16u);
  EXPECT_EQ(Bytes(out, out + 16), Bytes(out2, out2 + 16));
  // A real IPv6 sender: the BSD layout, and back again.
  inet_pton(AF_INET6, "fe80::7", &in6.sin6_addr);
  // Only the address and the scope are replaced; the family and port stay as the mapping left
  // them, which is why 48899 is expected again after the round trip.
  in6.sin6_scope_id = 3;
  ASSERT_EQ(UdpDiscoMakePrefix(m, out2), 28u);
  EXPECT_EQ(out2[0], 28);
  EXPECT_EQ(out2[1], 28);
  sockaddr_in6 back;
  ASSERT_EQ(UdpDiscoParsePrefix(out2, 28, back), 28u);
  EXPECT_EQ(std::memcmp(&back.sin6_addr, &in6.sin6_addr, 16), 0);
  EXPECT_EQ(back.sin6_scope_id, 3u);
  EXPECT_EQ(back.sin6_port, htons(48899));
}

// Mode 1 removes a final "-P" or "1", mode 2 a final "-S" or "2", and -1 leaves the name alone.
// Just one ending goes, so "cell-P1" becomes "cell-P"; a name that is nothing but the ending
// becomes empty.
TEST(DiscoHostName, RedundancyModes) {
  struct Case {
    const char* host;
    int mode;
    const char* reported;
  } cases[] = {
      {"cell-S", 2, "cell"}, {"cell2", 2, "cell"},     {"cell-S", 1, "cell-S"},
      {"cell1", 1, "cell"},  {"cell-P", 1, "cell"},    {"cell-P", -1, "cell-P"},
      {"2", 2, ""},          {"cell-P1", 1, "cell-P"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UdpDiscoReportedHostName(c.host, c.mode), c.reported) << c.host << " " << c.mode;
}

TEST(DiscoMask, BlocksAloneAndTheTailXored) {
  UdpDiscoCredentialMask mask = UdpDiscoDefaultCredentialMask();
  // 37 bytes are two blocks of 16 and a tail of 5. The pattern repeats after 16 bytes, which makes
  // the two blocks equal.
  Bytes plain(37);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 16);
  Bytes masked = plain;
  ASSERT_TRUE(UdpDiscoEncrypt(mask, masked.data(), masked.size()));
  // Equal plain blocks give equal masked blocks: no chaining.
  EXPECT_EQ(Bytes(masked.begin(), masked.begin() + 16),
            Bytes(masked.begin() + 16, masked.begin() + 32));
  // Without this check, a mask that changed nothing would also pass the comparison of the two
  // blocks.
  EXPECT_NE(Bytes(masked.begin(), masked.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));
  // The tail is too short for a block and is XORed with one byte: plain[32] is 0, so masked[32]
  // equals mask.tail. The length stays the same, and the same XOR restores the tail.
  for (size_t i = 32; i < 37; ++i) EXPECT_EQ(masked[i], plain[i] ^ mask.tail);
  Bytes back = masked;
  ASSERT_TRUE(UdpDiscoDecrypt(mask, back.data(), back.size()));
  EXPECT_EQ(back, plain);
  // Another shared value unmasks to something else.
  UdpDiscoCredentialMask other = mask;
  // One changed bit in the key is enough to spoil both blocks. The tail byte is left as it was, so
  // the last 5 bytes would still unmask correctly and are kept out of the comparison.
  other.key[15] ^= 1;
  Bytes wrong = masked;
  UdpDiscoDecrypt(other, wrong.data(), wrong.size());
  EXPECT_NE(Bytes(wrong.begin(), wrong.begin() + 32), Bytes(plain.begin(), plain.begin() + 32));
}

}  // namespace
