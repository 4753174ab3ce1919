// The event record: its size, the check of records received from outside, copies, and the
// matching and ordering of alarm keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "EventTestUtil.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvEventKey.h"

using MvTest::EventFields;
using MvTest::MakeEvent;

namespace {

std::vector<uint8_t> Bytes(const MvTest::EventRecord& r) {
  const auto* p = reinterpret_cast<const uint8_t*>(r.get());
  return std::vector<uint8_t>(p, p + MvEventEntity::RecordSize(*r.get()));
}

template <class T>
void Put(std::vector<uint8_t>& b, size_t at, T v) {
  std::memcpy(b.data() + at, &v, sizeof(v));
}

// A record with every variable part: a source id, GUID and name, JSON and two arguments.
std::vector<uint8_t> FullRecord() {
  EventFields s;
  s.eventClass = MvTest::kClassA;
  s.eventId = 7;
  s.sourceId = 42;
  s.sourceGuid = MvTest::kClassA;
  s.sourceName = "Axis";
  s.json = "{\"a\":1}";
  std::vector<uint8_t> b = Bytes(MakeEvent(s));
  // Two arguments: type codes and 8 data bytes.
  uint32_t typesAt = static_cast<uint32_t>(b.size());
  b.insert(b.end(), {3, 0, 3, 0});
  uint32_t dataAt = static_cast<uint32_t>(b.size());
  b.insert(b.end(), 8, 0x11);
  Put<uint32_t>(b, 96, 2);
  Put<uint32_t>(b, 100, typesAt);
  Put<uint32_t>(b, 104, 4);
  Put<uint32_t>(b, 108, dataAt);
  Put<uint32_t>(b, 112, 8);
  return b;
}

}  // namespace

TEST(EventEntity, PlainMessageIs120BytesAndFullRecordChecks) {
  MvTest::EventRecord r = MakeEvent(EventFields{});
  EXPECT_EQ(MvEventEntity::RecordSize(*r.get()), 120u);
  uint64_t size = 0;
  EXPECT_TRUE(MvEventEntityCheck(r.get(), 120, &size));
  EXPECT_EQ(size, 120u);

  std::vector<uint8_t> b = FullRecord();
  ASSERT_TRUE(MvEventEntityCheck(b.data(), b.size(), &size));
  EXPECT_EQ(size, b.size());
  // Unaligned input is fine: the check copies what it reads.
  std::vector<uint8_t> shifted(b.size() + 1);
  std::memcpy(shifted.data() + 1, b.data(), b.size());
  EXPECT_TRUE(MvEventEntityCheck(shifted.data() + 1, b.size()));
  MvEventEntity* copy = MvEventEntityCopyBytes(shifted.data() + 1, size);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, b.data(), b.size()), 0);
  std::shared_ptr<MvEventEntity> shared = MvEventEntityShare(copy);
  std::free(copy);
  ASSERT_TRUE(shared);
  EXPECT_EQ(std::memcmp(shared.get(), b.data(), b.size()), 0);
}

TEST(EventEntity, MalformedRecordsAreRefused) {
  const std::vector<uint8_t> good = FullRecord();
  MvEventEntity h;
  std::memcpy(&h, good.data(), sizeof(h));
  const uint32_t table = h.sourceInfo.offset;
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
  } cases[] = {
      {"source size beyond the bytes", 36, 0xFFFFFF00u},
      {"JSON length beyond the bytes", 92, 1000},
      {"source table outside", 32, 0xFFFFFFF0u},
      {"source table inside the header", 32, 8},
      {"source count too large", 28, 0x20000000u},
      {"source id of 3 bytes", table + 8, 3},
      {"source GUID value outside", table + 12 + 4, 0xFFFFFFF0u},
      {"source name without NUL", table + 24 + 8, 4},
      {"JSON offset outside", 88, 0xFFFFFFFFu},
      {"type codes shorter than the count", 96, 3},
      {"argument data outside", 108, 0x7FFFFFFFu},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b = good;
    Put<uint32_t>(b, c.at, c.value);
    EXPECT_FALSE(MvEventEntityCheck(b.data(), b.size())) << c.what;
  }
  // JSON whose NUL was overwritten.
  std::vector<uint8_t> b = good;
  b[h.jsonAttribute.offset + h.jsonAttribute.length - 1] = 'x';
  EXPECT_FALSE(MvEventEntityCheck(b.data(), b.size()));
  // Fewer bytes than the record, and fewer than a header.
  EXPECT_FALSE(MvEventEntityCheck(good.data(), good.size() - 1));
  EXPECT_FALSE(MvEventEntityCheck(good.data(), 119));
  EXPECT_FALSE(MvEventEntityCheck(nullptr, 500));
  // A source of an unknown kind is not looked at.
  b = good;
  Put<uint32_t>(b, table, 8);
  Put<uint32_t>(b, table + 4, 0xFFFFFFFFu);
  EXPECT_TRUE(MvEventEntityCheck(b.data(), b.size()));
}

TEST(EventKey, MatchingAndTotalOrder) {
  _GUID c1 = MvTest::kClassA, c2 = MvTest::kClassA;
  c2.Data1 = 0x11111100;  // first byte in memory 0x00 < 0x11
  MvEventKey k5{c1, 1, 5}, k7{c1, 1, 7}, k0{c1, 1, 0}, other{c1, 2, 5}, cls{c2, 1, 5};
  EXPECT_TRUE(MvEventKeyMatches(k0, k5));
  EXPECT_TRUE(MvEventKeyMatches(k7, k0));
  EXPECT_FALSE(MvEventKeyMatches(k5, k7));
  EXPECT_FALSE(MvEventKeyMatches(k5, other));
  EXPECT_FALSE(MvEventKeyMatches(k5, cls));
  // Non-zero object ids order by object id alone, whatever the event ids.
  MvEventKey a{c1, 9, 5}, b{c1, 1, 7};
  EXPECT_TRUE(MvEventKeyOrder(a, b));
  EXPECT_FALSE(MvEventKeyOrder(b, a));
  // Classes order by their bytes in memory order.
  EXPECT_TRUE(MvEventKeyOrder(cls, k5));
  // The keys of the cyclic example sort without contradiction.
  std::vector<MvEventKey> keys{{c1, 1, 5}, {c1, 2, 0}, {c1, 3, 4}};
  std::sort(keys.begin(), keys.end(), MvEventKeyOrder);
  EXPECT_EQ(keys[0].objectId, 0u);
  EXPECT_EQ(keys[1].objectId, 4u);
  EXPECT_EQ(keys[2].objectId, 5u);
}
