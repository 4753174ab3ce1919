// Paths resolved by the watch server: whole symbols by name in any case, members, array indices,
// oversampling, pointer and reference dereference, bit members; sharing of identical dynamic
// entries and their release; and the by-name ReadWrite groups 0xF003, 0xF007 and 0xF011.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace symtest;

namespace {

// Group that the tables below give their symbols; NameServer maps it onto mem. A bit member
// answers with kGroup | 1 and an offset counted in bits.
constexpr uint32_t kGroup = 0x4020;

// result starts at 0xFFFFFFFF so that an Answer no response has filled cannot pass for success,
// which is 0.
struct Answer {
  uint32_t result = 0xFFFFFFFF;
  Bytes data;
};

// The server under test with its transport and memory hooks replaced. The helpers call an
// indication directly and return last at once, so they rely on the response having reached
// AdsResponse before the indication returns.
class NameServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[128] = {};
  Answer last;
  int AdsGetTime(long long& t) override {
    t = 0;
    return 0;
  }
  // Checks just the start offset against mem, so a table must keep the end of each symbol within
  // 128 bytes. The highest one here, MAIN.OV, ends at 72 + 16 = 88.
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    if (group == kGroup && offset < sizeof mem) return mem + offset;
    return nullptr;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  // The body starts with the result; read and read-write answers follow it with a length at byte 4
  // and the data from byte 8. Clearing last first keeps old data out of an answer that has none.
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t, void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    last = Answer();
    memcpy(&last.result, p, 4);
    if (cmd == ADSSRVID_READ || cmd == ADSSRVID_READWRITE) {
      uint32_t n;
      memcpy(&n, p + 4, 4);
      last.data.assign(p + 8, p + 8 + n);
    }
    return 0;
  }
  // The path travels as the write data, its terminating zero not counted in the length. It is
  // copied because the indication is handed a writable pointer.
  Answer ReadWrite(uint32_t group, uint32_t readLength, const std::string& path) {
    std::string copy = path;
    AdsReadWriteInd(src, 1, group, 0, readLength, static_cast<uint32_t>(copy.size()), copy.data());
    return last;
  }
  Answer Read(uint32_t group, uint32_t offset, uint32_t length) {
    AdsReadInd(src, 1, group, offset, length);
    return last;
  }
  uint32_t Release(uint32_t handle) {
    AdsWriteInd(src, 1, ADSIGRP_SYM_RELEASEHND, handle, 0, nullptr);
    return last.result;
  }
  uint32_t Download(Bytes table) {
    AdsWriteInd(src, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()), table.data());
    return last.result;
  }
  // Counts entries, not references: two handles for one path count once, while a member reached
  // through a pointer takes two entries, one of them for the dereference step.
  uint32_t InUse() const { return m_nDynSymbolsInUse; }
  // The path of a dynamic handle, generated back from its entry.
  std::string NameOf(uint32_t handle) {
    char buf[512] = "";
    int n = AdsGenerateSymbolName(AdsGetDynSymbolArrayEntry(handle), buf, sizeof buf, nullptr);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("<none>");
  }
  AmsAddr_ src{"1.2.3.4.1.1", 30000};
};

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

class WatchNames : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint32_t item = ADSDATATYPEFLAG_DATAITEM;
    // Array bounds are pairs of lower bound and element count. ARR2D has rows 1 to 2 and columns 1
    // to 3, 6 INTs in 12 bytes; TNEG stores -5 as an unsigned word and runs from -5 to 4. The
    // offset of a bit member counts bits, so F1 is bit 3 of its byte.
    std::vector<Dt> dts = {
        D("ARR2D", "INT", 12, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 2}, {1, 3}}),
        D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
          {D("X", "DINT", 4, 0, item), D("Y", "DINT", 4, 4, item)}),
        D("TFLAGS", "", 1, 0, ADSDATATYPEFLAG_DATATYPE, {},
          {D("F0", "BIT", 1, 0, item | ADSDATATYPEFLAG_BITVALUES),
           D("F1", "BIT", 1, 3, item | ADSDATATYPEFLAG_BITVALUES)}),
        D("TNEG", "BYTE", 10, 0, ADSDATATYPEFLAG_DATATYPE, {{static_cast<uint32_t>(-5), 10}}),
        D("TOV", "DINT", 16, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 4}}),
    };
    std::vector<Sym> syms = {
        {"MAIN.ARR", "ARR2D", "", kGroup, 0, 12, 65, 0},
        {"MAIN.ARRN", "TNEG", "", kGroup, 16, 10, 65, 0},
        {"MAIN.COUNTER", "DINT", "", kGroup, 32, 4, 3, 0},
        {"MAIN.FL", "TFLAGS", "", kGroup, 64, 1, 65, 0},
        {"MAIN.OV", "TOV", "", kGroup, 72, 16, 65, 0},
        {"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
        {"MAIN.R", "REFERENCE TO DINT", "", kGroup, 48, 8, 65, ADSSYMBOLFLAG_REFERENCE},
        {"MAIN.S", "ST", "", kGroup, 56, 8, 65, 0},
    };
    ASSERT_EQ(0u, s.Download(Table(syms, dts, 32)));
  }
  NameServer s;
};

TEST_F(WatchNames, PathTable) {
  struct Row {
    const char* path;
    uint32_t result, group = 0, offset = 0, size = 0;
  };
  // Elements are laid out row by row: [2,3] is (1 * 3 + 2) * 2 = 10, and ARRN[-2] is 16 + (-2 + 5)
  // = 19. MAIN.P^.Y reports the pointer's own 8 bytes at 40, since the target is followed when the
  // value is read. A malformed index or one too few gives SYMBOLNOTFOUND; a well-formed index
  // outside its bounds gives INVALIDARRAYIDX.
  const Row rows[] = {
      {"main.counter", 0, kGroup, 32, 4},
      {"MAIN.COUNTER", 0, kGroup, 32, 4},
      {"MAIN.S.X", 0, kGroup, 56, 4},
      {"main.s.y", 0, kGroup, 60, 4},
      {"MAIN.ARR[1,2]", 0, kGroup, 2, 2},
      {"MAIN.ARR[2,3]", 0, kGroup, 10, 2},
      {"MAIN.ARRN[-2]", 0, kGroup, 19, 1},
      {"MAIN.FL.F1", 0, kGroup | 1, 64 * 8 + 3, 1},
      {"MAIN.OV[T]", 0, kGroup, 72, 4},
      {"MAIN.P^", 0, kGroup, 40, 8},
      {"MAIN.P^.Y", 0, kGroup, 40, 8},
      {"MAIN.R", 0, kGroup, 48, 8},
      {"MAIN.ARR[01,2]", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.ARR[+1,2]", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.ARR[ 1,2]", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.ARR[1]", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.ARR[1,2", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.ARR[3,1]", ADSERR_DEVICE_INVALIDARRAYIDX},
      {"MAIN.ARR[0,1]", ADSERR_DEVICE_INVALIDARRAYIDX},
      {"MAIN.ARRN[5]", ADSERR_DEVICE_INVALIDARRAYIDX},
      {"MAIN.S.Z", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.S.XY", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.S^", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.COUNTER.X", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"MAIN.NOPE.X", ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"", ADSERR_DEVICE_SYMBOLNOTFOUND},
  };
  uint32_t inUse = s.InUse();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    Answer a = s.ReadWrite(ADSIGRP_SYM_INFOBYNAME, 12, r.path);
    EXPECT_EQ(r.result, a.result);
    if (r.result == 0) {
      ASSERT_EQ(12u, a.data.size());
      EXPECT_EQ(r.group, U32(a.data, 0));
      EXPECT_EQ(r.offset, U32(a.data, 4));
      EXPECT_EQ(r.size, U32(a.data, 8));
    }
    EXPECT_EQ(inUse, s.InUse());  // 0xF007 releases what it resolved
  }
  // A path longer than 529 bytes is not looked up.
  std::string longPath = "MAIN.COUNTER" + std::string(530 - 12, ' ');
  // MAIN.COUNTER has 12 characters, so the padding makes 530, one more than the limit.
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.ReadWrite(ADSIGRP_SYM_INFOBYNAME, 12, longPath).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.ReadWrite(ADSIGRP_SYM_INFOBYNAME, 11, "MAIN.S").result);
}

TEST_F(WatchNames, ValuesThroughPathsAndDereference) {
  struct St {
    int32_t x, y;
  } target{7, 9};
  St* p = &target;
  // MAIN.P lies at offset 40 and gets a real address of this process, which the server then
  // follows. Copying 8 bytes assumes 64-bit pointers.
  memcpy(s.mem + 40, &p, 8);
  int32_t refTarget = 0x11223344;
  int32_t* r = &refTarget;
  memcpy(s.mem + 48, &r, 8);
  s.mem[2] = 0x5A;

  // Goes by handle: resolve, read, release. The checks are EXPECT because ASSERT returns without a
  // value and cannot stand in a lambda that returns data. Releasing each time lets the count below
  // reach 0.
  auto valueOf = [&](const char* path, uint32_t n) {
    Answer h = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, path);
    EXPECT_EQ(0u, h.result) << path;
    Answer v = s.Read(ADSIGRP_SYM_VALBYHND, U32(h.data, 0), n);
    EXPECT_EQ(0u, v.result) << path;
    EXPECT_EQ(0u, s.Release(U32(h.data, 0)));
    return v.data;
  };
  EXPECT_EQ((Bytes{9, 0, 0, 0}), valueOf("MAIN.P^.Y", 4));
  EXPECT_EQ((Bytes{7, 0, 0, 0}), valueOf("MAIN.P^.X", 4));
  // A symbol flagged as a reference is followed without a ^ in the path.
  EXPECT_EQ((Bytes{0x44, 0x33, 0x22, 0x11}), valueOf("MAIN.R", 4));
  EXPECT_EQ((Bytes{0x5A, 0}), valueOf("MAIN.ARR[1,2]", 2));
  EXPECT_EQ(0u, s.InUse());

  // Value by name: the same bytes as a ReadWrite answer, and the entry is released after.
  Answer v = s.ReadWrite(ADSIGRP_SYM_VALBYNAME, 4, "MAIN.P^.Y");
  EXPECT_EQ(0u, v.result);
  EXPECT_EQ((Bytes{9, 0, 0, 0}), v.data);
  EXPECT_EQ((Bytes{0x5A, 0}), s.ReadWrite(ADSIGRP_SYM_VALBYNAME, 2, "main.arr[1,2]").data);
  EXPECT_EQ(0u, s.InUse());
  EXPECT_EQ(ADSERR_DEVICE_INVALIDARRAYIDX,
            s.ReadWrite(ADSIGRP_SYM_VALBYNAME, 2, "MAIN.ARR[9,9]").result);
  // The path still resolves, as it does in PathTable where mem is all zero, but the read fails,
  // and the entries taken for it must come back on this way out too.
  memset(s.mem + 40, 0, 8);  // a null pointer
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.ReadWrite(ADSIGRP_SYM_VALBYNAME, 4, "MAIN.P^.Y").result);
  EXPECT_EQ(0u, s.InUse());
}

// The comparison is exact, so the paths are spelled as in the table. The handles stay referenced,
// which does not matter because the fixture makes a new server for each test.
TEST_F(WatchNames, DynamicEntriesNameTheirPathAgain) {
  for (const char* path : {"MAIN.S.Y", "MAIN.P^.X", "MAIN.P^", "MAIN.ARR[1,2]", "MAIN.ARRN[-2]"}) {
    Answer h = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, path);
    ASSERT_EQ(0u, h.result) << path;
    EXPECT_EQ(path, s.NameOf(U32(h.data, 0)));
  }
}

TEST_F(WatchNames, IdenticalPathsShareOneEntry) {
  Answer a = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.S.X");
  Answer b = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "main.S.x");
  ASSERT_EQ(0u, a.result);
  ASSERT_EQ(0u, b.result);
  uint32_t h = U32(a.data, 0);
  EXPECT_EQ(h, U32(b.data, 0));
  EXPECT_TRUE(h & ADS_HANDLE_DYNAMIC);
  EXPECT_EQ(1u, s.InUse());
  // Pointer paths with their steps are shared as well.
  Answer p1 = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.P^.Y");
  Answer p2 = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.P^.Y");
  EXPECT_EQ(U32(p1.data, 0), U32(p2.data, 0));
  EXPECT_EQ(3u, s.InUse());
  // The step through MAIN.P is not shared between different members: this path takes two entries
  // of its own, so the count goes from 3 to 5.
  EXPECT_NE(U32(p1.data, 0), U32(s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.P^.X").data, 0));
  EXPECT_EQ(5u, s.InUse());

  // Two requests gave two references. The first release leaves the handle readable, the second
  // frees its one entry, 5 to 4, and from then on reading and releasing it fail with different
  // errors.
  EXPECT_EQ(0u, s.Release(h));
  EXPECT_EQ(0u, s.Read(ADSIGRP_SYM_VALBYHND, h, 4).result);
  EXPECT_EQ(0u, s.Release(h));
  EXPECT_EQ(4u, s.InUse());
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, h, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDOFFSET, s.Release(h));

  // An oversampled array and its first element have the same location and name length but are
  // not the same entry.
  uint32_t whole = U32(s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.OV[T]").data, 0);
  uint32_t first = U32(s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.OV[0]").data, 0);
  EXPECT_NE(whole, first);
}

// A server whose heap hook gives no further pools.
class NoPoolServer : public NameServer {
 public:
  void* AdsAllocPool(uint32_t) override { return nullptr; }
};

TEST(WatchNamesSmallPool, FreeListRunsOut) {
  // A table with room for three dynamic entries (a fresh server: a later download keeps the
  // capacity) and no pools beyond it.
  NoPoolServer s;
  Bytes table = Table({{"MAIN.ARR", "ARR2D", "", kGroup, 0, 12, 65, 0},
                       {"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
                       {"MAIN.S", "ST", "", kGroup, 56, 8, 65, 0}},
                      {D("ARR2D", "INT", 12, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 2}, {1, 3}}),
                       D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
                         {D("X", "DINT", 4, 0, ADSDATATYPEFLAG_DATAITEM),
                          D("Y", "DINT", 4, 4, ADSDATATYPEFLAG_DATAITEM)})},
                      3);
  ASSERT_EQ(0u, s.Download(table));
  EXPECT_EQ(0u, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.S.X").result);
  EXPECT_EQ(0u, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.S.Y").result);
  // A pointer path needs two entries: the step taken is given back.
  EXPECT_EQ(ADSERR_DEVICE_NOMOREHDLS, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.P^.X").result);
  // The step took the third entry and the member found none left. Had the step not been returned,
  // the count would be 3 and the next request would fail as well.
  EXPECT_EQ(2u, s.InUse());
  EXPECT_EQ(0u, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.ARR[1,1]").result);
  // Even a path that would be shared needs a free entry to be parsed into first.
  EXPECT_EQ(ADSERR_DEVICE_NOMOREHDLS, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.S.X").result);
  EXPECT_EQ(ADSERR_DEVICE_NOMOREHDLS,
            s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.ARR[1,2]").result);
  EXPECT_EQ(3u, s.InUse());
  // Whole symbols need no entry.
  EXPECT_EQ(0u, s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, "MAIN.S").result);
}

// Six elements are requested from a table with room for two, so the rest need pools from
// AdsAllocPool, which this server does not override.
TEST(WatchNamesSmallPool, PoolsGrowFromTheHeapNearTheLimit) {
  NameServer s;
  Bytes table = Table({{"MAIN.ARR", "ARR2D", "", kGroup, 0, 12, 65, 0}},
                      {D("ARR2D", "INT", 12, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 2}, {1, 3}})}, 2);
  ASSERT_EQ(0u, s.Download(table));
  std::vector<uint32_t> handles;
  for (int row = 1; row <= 2; ++row)
    for (int col = 1; col <= 3; ++col) {
      Answer a = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4,
                             "MAIN.ARR[" + std::to_string(row) + "," + std::to_string(col) + "]");
      ASSERT_EQ(0u, a.result);
      handles.push_back(U32(a.data, 0));
    }
  EXPECT_EQ(6u, s.InUse());
  // Entries beyond pool 0 answer like any other.
  s.mem[10] = 0x77;
  // handles[5] is [2,3], the last one requested, at offset (1 * 3 + 2) * 2 = 10, the byte set
  // above.
  EXPECT_EQ((Bytes{0x77, 0}), s.Read(ADSIGRP_SYM_VALBYHND, handles[5], 2).data);
  EXPECT_EQ("MAIN.ARR[2,3]", s.NameOf(handles[5]));
  for (uint32_t h : handles) EXPECT_EQ(0u, s.Release(h));
  EXPECT_EQ(0u, s.InUse());
}

TEST_F(WatchNames, HandleLongFormAndDataTypeByName) {
  // A read length well above the 4 bytes of a handle gets the long form: handle, size, name length
  // and name with its zero, 4 + 4 + 2 + 3 = 13 bytes. Size and name are those of ST, the type that
  // contains X, not of the DINT itself.
  Answer a = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 100, "MAIN.S.X");
  ASSERT_EQ(0u, a.result);
  ASSERT_EQ(13u, a.data.size());
  EXPECT_TRUE(U32(a.data, 0) & ADS_HANDLE_DYNAMIC);
  EXPECT_EQ(8u, U32(a.data, 4));
  EXPECT_EQ((Bytes{2, 0, 'S', 'T', 0}), Bytes(a.data.begin() + 8, a.data.end()));

  // A whole symbol has one more word, 0 here, between size and name length: 4 + 4 + 4 + 2 + 5 = 19
  // bytes. That fits exactly, and 18 below is refused rather than cut short.
  a = s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 19, "MAIN.COUNTER");
  ASSERT_EQ(0u, a.result);
  ASSERT_EQ(19u, a.data.size());
  EXPECT_EQ(4u, U32(a.data, 4));
  EXPECT_EQ(0u, U32(a.data, 8));
  EXPECT_EQ((Bytes{4, 0, 'D', 'I', 'N', 'T', 0}), Bytes(a.data.begin() + 12, a.data.end()));
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE,
            s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 18, "MAIN.COUNTER").result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE,
            s.ReadWrite(ADSIGRP_SYM_HNDBYNAME, 3, "MAIN.COUNTER").result);

  // Four bytes get just the length of the entry, which a client can use to size its second
  // request. One byte less than that length is an error.
  Answer t = s.ReadWrite(ADSIGRP_SYM_DT_INFOBYNAMEEX, 4, "st");
  ASSERT_EQ(0u, t.result);
  ASSERT_EQ(4u, t.data.size());
  uint32_t entryLength = U32(t.data, 0);
  t = s.ReadWrite(ADSIGRP_SYM_DT_INFOBYNAMEEX, 1000, "ST");
  ASSERT_EQ(0u, t.result);
  EXPECT_EQ(entryLength, t.data.size());
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE,
            s.ReadWrite(ADSIGRP_SYM_DT_INFOBYNAMEEX, entryLength - 1, "ST").result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND,
            s.ReadWrite(ADSIGRP_SYM_DT_INFOBYNAMEEX, 1000, "NOPE").result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDDATA,
            s.ReadWrite(ADSIGRP_SYM_DT_INFOBYNAMEEX, 1000, std::string(500, 'A')).result);
}

TEST(WatchNamesArithmetic, ArrayOffsetsAndIndices) {
  NameServer s;
  // The indices passed in count from 0, with the lower bounds already taken off, and the result is
  // added to the offset given: 100 + 10 = 110.
  const AdsDatatypeArrayInfo info[2] = {{1, 2}, {1, 3}};
  int32_t idx[2] = {1, 2};
  uint32_t off = 100;
  EXPECT_TRUE(s.AdsCalcArrayOffs(2, 2, info, idx, off));
  EXPECT_EQ(100u + (1 * 3 + 2) * 2, off);
  idx[1] = 3;
  EXPECT_FALSE(s.AdsCalcArrayOffs(2, 2, info, idx, off));
  int32_t back[2];
  // The reverse takes an element number and adds the lower bounds: 4 = 1 * 3 + 1 is row 1, column
  // 1 from zero, so [2,2]. Six elements end at number 5, so 6 fails.
  EXPECT_TRUE(s.AdsCalcArrayDim(4, 2, 6, info, back));
  EXPECT_EQ(2, back[0]);
  EXPECT_EQ(2, back[1]);
  EXPECT_FALSE(s.AdsCalcArrayDim(6, 2, 6, info, back));
}

}  // namespace
