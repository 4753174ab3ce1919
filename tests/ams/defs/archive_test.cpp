// Byte archives: growth of the transport archive, typed values in wire order, refills and the
// sticky error.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ams/routerlink/R3TpArchive.h"

namespace {

// The inner cast uses the archive's conversion to a pointer to its data. The bytes are copied out,
// so the result stays usable when the archive later grows or is flushed.
std::vector<uint8_t> Contents(CR3TpArchive& ar) {
  const uint8_t* p = static_cast<const uint8_t*>(static_cast<const void*>(ar));
  return std::vector<uint8_t>(p, p + ar.GetDataSize());
}

}  // namespace

TEST(R3TpArchive, StoringGrowsByDoubling) {
  CR3TpArchive ar(nullptr, CAdsArchive::store, 4);
  EXPECT_TRUE(ar.IsStoring());
  EXPECT_FALSE(ar.IsLoading());
  EXPECT_TRUE(ar.BufferEmpty());
  const char ten[] = "0123456789";
  ar.Write(ten, 3);
  // The second write brings the total to 10 bytes, more than one doubling from 4 to 8 can hold, so
  // the buffer must reach 16 and keep the first three bytes.
  ar.Write(ten + 3, 7);
  EXPECT_EQ(ar.GetResult(), 0u);
  EXPECT_EQ(ar.GetDataSize(), 10u);
  EXPECT_EQ(Contents(ar), std::vector<uint8_t>(ten, ten + 10));
  ar.Write(ten, 6);  // 16 bytes exactly fill the grown buffer
  EXPECT_EQ(ar.GetDataSize(), 16u);
  ar << 'x';
  EXPECT_EQ(ar.GetDataSize(), 17u);  // grew to 32
  ar.Flush();
  EXPECT_TRUE(ar.BufferEmpty());
  EXPECT_EQ(ar.GetDataSize(), 0u);
}

TEST(R3TpArchive, TypedValuesInWireOrder) {
  CR3TpArchive ar(nullptr, CAdsArchive::store, 4);
  // The values take 2 + 4 + 4 + 1 + 1 + 2 + 4 + 8 + 8 + 4 = 38 bytes, without padding between
  // them. Starting at 4 bytes makes the buffer grow in the middle of the sequence.
  ar << short(-2) << 0x11223344 << 0xAABBCCDDu << static_cast<unsigned char>(0x7F) << true
     << static_cast<unsigned short>(0x0102) << 1.0f << 2.0 << 0x0102030405060708LL
     << static_cast<AdsDataTypeId>(0x21);
  std::vector<uint8_t> want = {0xFE, 0xFF, 0x44, 0x33, 0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA,
                               0x7F, 0x01, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F, 0,    0,
                               0,    0,    0,    0,    0,    0x40, 8,    7,    6,    5,
                               4,    3,    2,    1,    0x21, 0,    0,    0};
  EXPECT_EQ(Contents(ar), want);

  // Loading the same bytes back from a source block.
  CR3TpArchive in(want.data(), CAdsArchive::load, static_cast<uint32_t>(want.size()));
  // The window is still empty because the constructor doesn't fetch from the source block; the
  // first read does.
  EXPECT_TRUE(in.BufferEmpty());
  short s;
  int i;
  unsigned u;
  unsigned char c;
  bool b;
  unsigned short us;
  float f;
  double d;
  long long ll;
  AdsDataTypeId t;
  in >> s >> i >> u >> c >> b >> us >> f >> d >> ll >> t;
  EXPECT_EQ(in.GetResult(), 0u);
  EXPECT_EQ(s, -2);
  EXPECT_EQ(i, 0x11223344);
  EXPECT_EQ(u, 0xAABBCCDDu);
  EXPECT_EQ(c, 0x7F);
  EXPECT_TRUE(b);
  EXPECT_EQ(us, 0x0102);
  EXPECT_EQ(f, 1.0f);
  EXPECT_EQ(d, 2.0);
  EXPECT_EQ(ll, 0x0102030405060708LL);
  EXPECT_EQ(static_cast<uint32_t>(t), 0x21u);
  EXPECT_TRUE(in.BufferEmpty());
  // The source block is used up: a further read fails and copies nothing.
  int more = 55;
  in >> more;
  EXPECT_EQ(in.GetResult(), 1802u);
  EXPECT_EQ(more, 55);
}

TEST(R3TpArchive, LoadingWithoutSourceFailsAndSticks) {
  CR3TpArchive ar(nullptr, CAdsArchive::load, 8);
  char buf[4] = {'a', 'a', 'a', 'a'};
  ar.Read(buf, 4);
  EXPECT_EQ(ar.GetResult(), 1802u);
  // The earlier error is still set, so this read leaves the buffer alone too. Flush is what resets
  // the result to 0.
  ar.Read(buf, 2);
  EXPECT_EQ(std::string(buf, 4), "aaaa");
  ar.Flush();
  EXPECT_EQ(ar.GetResult(), 0u);
}

TEST(R3TpArchive, NullReadSkipsAndSourceBoundsRefills) {
  const char src[] = "ABCDEFGH";
  // The constructor takes a writable pointer, hence the cast. The size of 8 leaves out the
  // string's terminator.
  CR3TpArchive ar(const_cast<char*>(src), CAdsArchive::load, 8);
  char c = 0;
  ar >> c;  // the first read fills the window from the source block
  EXPECT_EQ(c, 'A');
  ar.Read(nullptr, 5);
  // While loading, the data size counts the bytes consumed: 1 read plus 5 skipped.
  EXPECT_EQ(ar.GetDataSize(), 6u);
  char rest[4] = {};
  // A read that runs past the end still delivers what is left before it reports 1802, so a failed
  // read may have changed part of its target.
  ar.Read(rest, 4);  // two bytes remain; the source block holds no more
  EXPECT_EQ(std::string(rest, 2), "GH");
  EXPECT_EQ(ar.GetResult(), 1802u);
}

TEST(R3TpArchive, StickyErrorAndNullWrite) {
  CR3TpArchive ar(nullptr, CAdsArchive::store, 4);
  // A null pointer with a length is an error, and the value written next is dropped until Flush
  // clears it. With length 0, as at the end, null is accepted.
  ar.Write(nullptr, 3);
  EXPECT_EQ(ar.GetResult(), 1803u);
  ar << 5;
  EXPECT_EQ(ar.GetDataSize(), 0u);
  ar.Flush();
  ar << 5;
  EXPECT_EQ(ar.GetDataSize(), 4u);
  ar.Write(nullptr, 0);
  EXPECT_EQ(ar.GetResult(), 0u);
}

TEST(AdsObject, SerializeRoundTrip) {
  // The two starting bytes are fewer than one 4-byte field, so serializing has to grow the buffer.
  CR3TpArchive out(nullptr, CAdsArchive::store, 2);
  CAdsObject o;
  o.Serialize(out);
  std::vector<uint8_t> bytes = Contents(out);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));

  std::vector<uint8_t> src = {7, 0, 0, 0, 9, 0, 0, 0};
  CR3TpArchive in(src.data(), CAdsArchive::load, 8);
  // The derived type exposes the base's members, so the test can see which value each one
  // received.
  struct Probe : CAdsObject {
    uint32_t one() const { return m_one; }
    uint32_t zero() const { return m_zero; }
  } p;
  // The same Serialize call now fills the members, because the archive's direction decides whether
  // it writes or reads, in the same field order.
  p.Serialize(in);
  EXPECT_EQ(p.one(), 7u);
  EXPECT_EQ(p.zero(), 9u);
}
