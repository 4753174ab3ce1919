// Tests of the typed ADS value: GUIDs and ids of the setters, conversions with range checks,
// inline/heap storage, copies and arrays.
#include <gtest/gtest.h>

#include <cstring>

#include "ams/ads/AdsVariantType.h"

namespace {

// Each row runs one setter with the value 1 on a fresh variant and then checks the type
// description it leaves: the GUID, the byte length and the numeric id. The rows use lambdas
// without captures, since only those convert to the plain function pointer in the table.
TEST(AdsVariantType, ScalarSettersWriteGuidLengthAndId) {
  struct Row {
    void (*set)(AdsVariantType&);
    uint8_t code;
    uint32_t length;
    uint8_t id;
  };
  const Row rows[] = {
      {[](AdsVariantType& v) { v.set_uint8(1); }, 2, 1, 17},
      {[](AdsVariantType& v) { v.set_int8(1); }, 3, 1, 16},
      {[](AdsVariantType& v) { v.set_uint16(1); }, 5, 2, 18},
      {[](AdsVariantType& v) { v.set_int16(1); }, 6, 2, 2},
      {[](AdsVariantType& v) { v.set_uint32(1); }, 8, 4, 19},
      {[](AdsVariantType& v) { v.set_int32(1); }, 9, 4, 3},
      {[](AdsVariantType& v) { v.set_uint64(1); }, 11, 8, 21},
      {[](AdsVariantType& v) { v.set_int64(1); }, 12, 8, 20},
      {[](AdsVariantType& v) { v.set_float(1); }, 13, 4, 4},
      {[](AdsVariantType& v) { v.set_double(1); }, 14, 8, 5},
      {[](AdsVariantType& v) { v.set_bool(true); }, 30, 1, 11},
  };
  for (const Row& r : rows) {
    AdsVariantType v;
    r.set(v);
    SCOPED_TRACE(int(r.code));
    // The GUID is copied to bytes because the type code sits in its very last byte. Data1 is
    // compared as an integer instead, which keeps that check independent of byte order.
    uint8_t g[16];
    std::memcpy(g, &v.guid(), 16);
    EXPECT_EQ(0x18071995u, v.guid().Data1);
    for (int i = 4; i < 15; ++i) EXPECT_EQ(0, g[i]);
    EXPECT_EQ(r.code, g[15]);
    EXPECT_EQ(r.length, v.length());
    EXPECT_EQ(r.id, v.ads_type());
    // Every setter stored 1, so integer, floating and boolean values must all convert back to 1.
    EXPECT_EQ(1, v.as_int32());
    // The GUID maps back to the same id (the boolean code included).
    EXPECT_EQ(r.id, AdsVariantType::IdFromGuid(v.guid(), v.length()));
  }
}

TEST(AdsVariantType, IdFromGuidTable) {
  // Some codes share an id, for example 1 and 2 both map to 17, so an id cannot be turned back
  // into a single code. The entry for code 0 is only a placeholder, as the loop starts at 1.
  const uint8_t ids[] = {0, 17, 17, 16, 18, 18, 2, 19, 19, 3, 21, 21, 20, 4, 5, 65};  // codes 0..15
  for (uint8_t code = 1; code < 16; ++code)
    EXPECT_EQ(ids[code], AdsVariantType::IdFromGuid(AdsVariantType::BaseGuid(code), 4))
        << int(code);
  // Length 0 gives id 0 even though code 2 is known.
  EXPECT_EQ(0, AdsVariantType::IdFromGuid(AdsVariantType::BaseGuid(2), 0));
  GUID other = AdsVariantType::BaseGuid(2);
  other.Data1 = 1;
  // With a different Data1 the last byte no longer counts: code 2 would give 17, but the result is
  // 65.
  EXPECT_EQ(65, AdsVariantType::IdFromGuid(other, 1));
}

TEST(AdsVariantType, TextGuidAndHeapStorage) {
  AdsVariantType v;
  const char* text = "a longer text value";
  ASSERT_TRUE(v.set_string(text));
  uint8_t g[16];
  std::memcpy(g, &v.guid(), 16);
  EXPECT_EQ(1, g[11]);
  EXPECT_EQ(0, g[12]);
  EXPECT_EQ(0, g[13]);
  EXPECT_EQ(0, g[14]);
  // The GUID carries the character count, 19 here, while length() also counts the terminator and
  // is 20.
  EXPECT_EQ(std::strlen(text), g[15]);
  EXPECT_EQ(std::strlen(text) + 1, v.length());
  EXPECT_EQ(30, v.ads_type());
  EXPECT_EQ(AdsVariantType::kOnHeap | AdsVariantType::kOwned, v.flags());
  EXPECT_STREQ(text, v.as_string());
  // Text is not parsed as a number; it converts to 0.
  EXPECT_EQ(0, v.as_int32());

  // Both variants own their storage, so a shared pointer would be released twice. Equality must
  // therefore compare contents, not addresses.
  AdsVariantType copy(v);  // own buffer, not the same pointer
  EXPECT_NE(v.data(), copy.data());
  EXPECT_TRUE(copy == v);
  AdsVariantType noAlloc;
  noAlloc.set(v, false, false, false, true);  // noAlloc ignored above 8 bytes
  EXPECT_NE(v.data(), noAlloc.data());
  EXPECT_STREQ(text, noAlloc.as_string());

  AdsVariantType shortText;
  shortText.set_string("abc");
  // With its terminator "abc" takes 4 bytes, which fits the inline storage, so neither heap flag
  // is set.
  EXPECT_EQ(0, shortText.flags());
  EXPECT_STREQ("abc", shortText.as_string());
  EXPECT_EQ(nullptr, AdsVariantType().as_string());
}

// A value that does not fit the requested type converts to 0; it is neither clamped nor wrapped. A
// result of 0 therefore does not tell a stored zero from a failed conversion.
TEST(AdsVariantType, ConversionsCheckRange) {
  AdsVariantType v;
  v.set_int32(-1);
  EXPECT_EQ(-1, v.as_int8());
  EXPECT_EQ(0u, v.as_uint32());
  EXPECT_EQ(0u, v.as_uint8());
  EXPECT_TRUE(v.is_signed());
  // 300 exceeds both 8-bit ranges; plain truncation would have given 44.
  v.set_int32(300);
  EXPECT_EQ(0, v.as_int8());
  EXPECT_EQ(0, v.as_uint8());
  EXPECT_EQ(300, v.as_int16());
  v.set_uint64(0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(0, v.as_int64());
  EXPECT_EQ(0xFFFFFFFFFFFFFFFFull, v.as_uint64());
  EXPECT_FALSE(v.is_signed());
  v.set_double(3.75);
  // The fraction is cut off, not rounded.
  EXPECT_EQ(3, v.as_int32());
  EXPECT_FLOAT_EQ(3.75f, v.as_float());
  v.set_double(1e300);
  EXPECT_EQ(0, v.as_int64());
  // 1e300 is beyond the float range and gives 0, not infinity.
  EXPECT_EQ(0.0f, v.as_float());
  v.set_double(-2.0);
  EXPECT_EQ(0u, v.as_uint16());
  EXPECT_EQ(-2, v.as_int16());
  v.set_double(9.3e18);  // beyond int64, within uint64
  EXPECT_EQ(0, v.as_int64());
  EXPECT_NE(0u, v.as_uint64());
  v.set_bool(true);
  EXPECT_TRUE(v.as_bool());
  EXPECT_EQ(1, v.as_double());
}

TEST(AdsVariantType, SameTypeSetterKeepsDescription) {
  AdsVariantType v;
  v.set_uint16(7);
  // Setting the same type again replaces the value and leaves the length at 2.
  v.set_uint16(9);
  EXPECT_EQ(9, v.as_uint16());
  EXPECT_EQ(2u, v.length());
  v.set_uint8(5);  // another type clears first
  EXPECT_EQ(1u, v.length());
  EXPECT_EQ(17, v.ads_type());
}

TEST(AdsVariantType, ArraysMoveBetweenInlineAndHeap) {
  AdsVariantType v;
  v.set_uint16(0x1234);
  EXPECT_EQ(0x1234, v.as_uint16());
  // The argument counts elements, and the element size stays that of the scalar: 3 times 2 bytes
  // is 6, still inline, while 10 elements need 20 bytes and move to the heap.
  ASSERT_TRUE(v.set_array(3));
  EXPECT_EQ(6u, v.length());
  EXPECT_EQ(0, v.flags());
  EXPECT_EQ(0, v.as_uint16());  // an array converts to 0
  ASSERT_TRUE(v.set_array(10));
  EXPECT_EQ(20u, v.length());
  EXPECT_EQ(AdsVariantType::kOnHeap | AdsVariantType::kOwned, v.flags());
  // The initializer zero-fills the other 18 bytes, so the comparison proves that the first element
  // survived the growth and that the added ones are zero. The byte order is little-endian.
  const uint8_t expect[20] = {0x34, 0x12};
  EXPECT_EQ(0, std::memcmp(expect, v.data(), 20));
  ASSERT_TRUE(v.set_array(2));
  // Shrinking to 4 bytes brings the data back inline and drops both heap flags.
  EXPECT_EQ(0, v.flags());
  EXPECT_EQ(0, std::memcmp(expect, v.data(), 4));
}

TEST(AdsVariantType, SetByGuidAndCopyFlags) {
  uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  GUID g = AdsVariantType::BaseGuid(40);
  AdsVariantType v;
  ASSERT_TRUE(v.set(g, 12, bytes, 0));
  EXPECT_EQ(65, v.ads_type());
  EXPECT_EQ(0, std::memcmp(bytes, v.data(), 12));
  AdsVariantType zeroed;
  // A null source with a nonzero length gives zero-filled storage of that length.
  ASSERT_TRUE(zeroed.set(g, 12, nullptr, 0));
  EXPECT_EQ(0, zeroed.data()[11]);
  EXPECT_FALSE(zeroed == v);

  AdsVariantType desc;
  // These flags take over the type and length without the data, so length() is 12 while data() is
  // null.
  desc.set(v, false, true);
  EXPECT_EQ(12u, desc.length());
  EXPECT_EQ(nullptr, desc.data());

  // clearUnused zeroes the bytes behind a short value.
  AdsVariantType s;
  s.set_uint32(0xAABBCCDD);
  AdsVariantType t;
  t.set_uint64(~0ull);
  t.set(s, true, false, true);
  EXPECT_EQ(0xAABBCCDDu, t.as_uint32());

  // set_pointer_missing forgets an owned buffer (the caller frees it).
  const uint8_t* p = v.data();
  // The pointer has to be fetched before this call, because data() is null afterwards and the
  // buffer could no longer be freed. A second call finds nothing to forget and returns false.
  EXPECT_TRUE(v.set_pointer_missing());
  EXPECT_EQ(nullptr, v.data());
  std::free(const_cast<uint8_t*>(p));
  EXPECT_FALSE(v.set_pointer_missing());
}

}  // namespace
