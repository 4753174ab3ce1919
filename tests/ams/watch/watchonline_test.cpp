// Online change of the watch server (static and dynamic handles carried over to a new table,
// removed members made inactive, long dereference chains, a failed scratch allocation) and the
// symbol entry by name of ReadWrite 0xF009.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ams/WatchTestServer.h"

using namespace symtest;
using namespace watchtest;

namespace {

constexpr uint32_t kItem = ADSDATATYPEFLAG_DATAITEM;

Dt Member(const char* name, const char* type, uint32_t size, uint32_t offs, uint32_t id,
          uint32_t flags = kItem) {
  Dt d = D(name, type, size, offs, flags);
  d.dataType = id;
  return d;
}

// First table: a DINT, a pointer to ST, a reference, ST {X, Y} and one more symbol.
Bytes FirstTable() {
  std::vector<Dt> dts = {D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
                           {Member("X", "DINT", 4, 0, 3), Member("Y", "DINT", 4, 4, 3)})};
  std::vector<Sym> syms = {
      {"MAIN.A", "DINT", "", kGroup, 0, 4, 3, 0},
      {"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
      {"MAIN.R", "REFERENCE TO DINT", "", kGroup, 48, 8, 65, ADSSYMBOLFLAG_REFERENCE},
      {"MAIN.S", "ST", "", kGroup, 56, 8, 65, 0},
      {"MAIN.Z", "DINT", "", kGroup, 4, 4, 3, 0},
  };
  return Table(syms, dts, 32);
}

// The changed program: MAIN.A gone, MAIN.B new, MAIN.S moved with X moved inside it and Y gone.
Bytes ChangedTable() {
  std::vector<Dt> dts = {D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
                           {Member("W", "DINT", 4, 0, 3), Member("X", "DINT", 4, 4, 3)})};
  std::vector<Sym> syms = {
      {"MAIN.B", "DINT", "", kGroup, 8, 4, 3, 0},
      {"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
      {"MAIN.R", "REFERENCE TO DINT", "", kGroup, 48, 8, 65, ADSSYMBOLFLAG_REFERENCE},
      {"MAIN.S", "ST", "", kGroup, 100, 8, 65, 0},
      {"MAIN.Z", "DINT", "", kGroup, 4, 4, 3, 0},
  };
  return Table(syms, dts, 32, 1);
}

Bytes Value(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

TEST(WatchOnlineChange, HandlesSurviveAndRemovedMembersBecomeInactive) {
  WatchTestServer s;
  ASSERT_EQ(0u, s.Download(FirstTable()));
  uint32_t hA = s.Handle("MAIN.A"), hS = s.Handle("MAIN.S"), hZ = s.Handle("MAIN.Z");
  uint32_t hX = s.Handle("MAIN.S.X");
  ASSERT_EQ(hX, s.Handle("MAIN.S.X"));  // referenced twice
  uint32_t hY = s.Handle("MAIN.S.Y");
  uint32_t hPX = s.Handle("MAIN.P^.X");
  uint32_t hR = s.Handle("MAIN.R");
  ASSERT_TRUE(hX && hY && hPX && (hR & ADS_HANDLE_DYNAMIC));
  ASSERT_EQ(6u, s.InUse());  // X, Y, and the pointer and the reference with their steps

  ASSERT_EQ(0u, s.Download(ChangedTable()));
  EXPECT_EQ((Bytes{1}), s.Read(ADSIGRP_SYM_VERSION, 0, 1).data);  // the version stays

  // Static handles: kept by name, new symbols numbered after the old ones, removed ones gone.
  EXPECT_EQ(hS, s.Handle("MAIN.S"));
  EXPECT_EQ(hZ, s.Handle("MAIN.Z"));
  EXPECT_EQ(uint32_t{1} << 24 | 5, s.Handle("MAIN.B"));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, hA, 4).result);
  memcpy(s.mem + 100, "\x01\x00\x00\x00\x02\x00\x00\x00", 8);
  EXPECT_EQ((Bytes{1, 0, 0, 0, 2, 0, 0, 0}), s.Read(ADSIGRP_SYM_VALBYHND, hS, 8).data);

  // Dynamic handles: X follows its member to the new place, through the pointer too.
  EXPECT_EQ(Value(2), s.Read(ADSIGRP_SYM_VALBYHND, hX, 4).data);
  EXPECT_EQ(hX, s.Handle("MAIN.S.X"));  // the carried entry is shared with new requests
  EXPECT_EQ(0u, s.Release(hX));
  int32_t target[2] = {11, 22};
  int32_t* p = target;
  memcpy(s.mem + 40, &p, 8);
  EXPECT_EQ(Value(22), s.Read(ADSIGRP_SYM_VALBYHND, hPX, 4).data);
  memcpy(s.mem + 48, &p, 8);
  EXPECT_EQ(Value(11), s.Read(ADSIGRP_SYM_VALBYHND, hR, 4).data);

  // Y is gone: its handle answers 1826 until released, and stays inactive through a further
  // online change.
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, hY, 4).result);
  EXPECT_EQ(1u, s.Inactive());
  ASSERT_EQ(0u, s.Download(ChangedTable()));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, hY, 4).result);
  EXPECT_EQ(Value(2), s.Read(ADSIGRP_SYM_VALBYHND, hX, 4).data);
  EXPECT_EQ(1u, s.Inactive());
  EXPECT_EQ(6u, s.InUse());  // X (shared), Y, the pointer and the reference with their steps
  EXPECT_EQ(0u, s.Release(hY));
  EXPECT_EQ(0u, s.Inactive());
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, hY, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDOFFSET, s.Release(hY));
  EXPECT_EQ(0u, s.Release(hX));
  EXPECT_EQ(0u, s.Release(hX));
  EXPECT_EQ(0u, s.Release(hPX));
  EXPECT_EQ(0u, s.Release(hR));
  EXPECT_EQ(0u, s.InUse());

  // A first download afterwards drops every handle (new version).
  ASSERT_EQ(0u, s.Download(FirstTable()));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLVERSIONINVALID, s.Read(ADSIGRP_SYM_VALBYHND, hS, 4).result);
}

TEST(WatchOnlineChange, MemberThatChangedSizeOrBecameWholeSymbolIsInactive) {
  WatchTestServer s;
  ASSERT_EQ(0u, s.Download(FirstTable()));
  uint32_t hX = s.Handle("MAIN.S.X");
  uint32_t hP = s.Handle("MAIN.P^");
  std::vector<Dt> dts = {D("ST", "", 10, 0, ADSDATATYPEFLAG_DATATYPE, {},
                           {Member("X", "INT", 2, 0, 2), Member("Y", "LREAL", 8, 2, 5)})};
  // MAIN.P^ now names a whole symbol of that name.
  std::vector<Sym> syms = {{"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
                           {"MAIN.P^", "DINT", "", kGroup, 0, 4, 3, 0},
                           {"MAIN.S", "ST", "", kGroup, 56, 10, 65, 0}};
  ASSERT_EQ(0u, s.Download(Table(syms, dts, 32, 1)));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, hX, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, hP, 4).result);
  EXPECT_EQ(2u, s.Inactive());
  EXPECT_EQ(2u, s.InUse());  // the steps went back to the free list
}

TEST(WatchOnlineChange, DereferenceChainLongerThanTheScratchBecomesInactive) {
  // A linked list: MAIN.N^.NEXT^.NEXT^ ... .V takes one dereference step per NEXT.
  Dt node = D("NODE", "", 16, 0, ADSDATATYPEFLAG_DATATYPE, {},
              {Member("NEXT", "POINTER TO NODE", 8, 0, 65), Member("V", "DINT", 4, 8, 3)});
  Bytes table = Table({{"MAIN.N", "POINTER TO NODE", "", kGroup, 0, 8, 65, 0}}, {node}, 64);
  auto path = [](int next) {
    std::string p = "MAIN.N^";
    for (int i = 0; i < next; ++i) p += ".NEXT^";
    return p + ".V";
  };
  WatchTestServer s;
  ASSERT_EQ(0u, s.Download(table));
  uint32_t deep = s.Handle(path(20));
  uint32_t shallow = s.Handle(path(3));
  ASSERT_TRUE(deep && shallow);
  // A list of four nodes, the last one pointing nowhere.
  struct Node {
    Node* next;
    int32_t v, pad;
  } nodes[4] = {{&nodes[1], 1, 0}, {&nodes[2], 2, 0}, {&nodes[3], 3, 0}, {nullptr, 4, 0}};
  Node* head = nodes;
  memcpy(s.mem, &head, 8);
  EXPECT_EQ(Value(4), s.Read(ADSIGRP_SYM_VALBYHND, shallow, 4).data);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Read(ADSIGRP_SYM_VALBYHND, deep, 4).result);
  Set32(table, 20, 1);  // the online-change flag of the header
  ASSERT_EQ(0u, s.Download(table));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, deep, 4).result);
  EXPECT_EQ(Value(4), s.Read(ADSIGRP_SYM_VALBYHND, shallow, 4).data);
}

// A server whose heap refuses the scratch buffer of the online change.
class NoScratchServer : public WatchTestServer {
 public:
  bool refuse = false;
  void* AdsAlloc(uint32_t size) override {
    return refuse && size == 18 * sizeof(AdsDynSymbolArrayEntry) ? nullptr : CAds::AdsAlloc(size);
  }
};

TEST(WatchOnlineChange, NoScratchLeavesTheServerWithoutTable) {
  NoScratchServer s;
  ASSERT_EQ(0u, s.Download(FirstTable()));
  uint32_t hS = s.Handle("MAIN.S");
  s.refuse = true;
  EXPECT_EQ(ADSERR_DEVICE_NOMEMORY, s.Download(ChangedTable()));
  EXPECT_FALSE(s.SymbolsAvailable());
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, hS, 4).result);
  s.refuse = false;
  EXPECT_EQ(0u, s.Download(FirstTable()));
  EXPECT_EQ(0u, s.Read(ADSIGRP_SYM_VALBYHND, s.Handle("MAIN.S"), 4).result);
}

// ---- 0xF009 ---------------------------------------------------------------------------------

struct Entry {
  uint32_t length, group, offset, size, dataType, flags;
  std::string name, type, comment;
  Bytes guid;
};

Entry Parse(const Bytes& b) {
  Entry e{};
  EXPECT_GE(b.size(), 30u);
  if (b.size() < 30) return e;
  e.length = U32(b, 0);
  e.group = U32(b, 4);
  e.offset = U32(b, 8);
  e.size = U32(b, 12);
  e.dataType = U32(b, 16);
  e.flags = U32(b, 20);
  uint16_t n = static_cast<uint16_t>(b[24] | b[25] << 8);
  uint16_t t = static_cast<uint16_t>(b[26] | b[27] << 8);
  uint16_t c = static_cast<uint16_t>(b[28] | b[29] << 8);
  EXPECT_EQ(e.length, b.size());
  EXPECT_EQ(e.length, 30u + n + t + c + 3 + ((e.flags & 8) ? 16 : 0));
  if (e.length != b.size()) return e;
  const char* p = reinterpret_cast<const char*>(b.data()) + 30;
  e.name.assign(p, n);
  e.type.assign(p + n + 1, t);
  e.comment.assign(p + n + t + 2, c);
  if (e.flags & 8) e.guid.assign(b.end() - 16, b.end());
  return e;
}

class SymbolInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    Dt y = Member("Y", "LREAL", 8, 4, 5, kItem | ADSDATATYPEFLAG_TYPEGUID);
    y.comment = "the y";
    std::vector<Dt> dts = {
        D("ARRAY [0..2] OF POINTER TO DINT", "POINTER TO DINT", 24, 0, ADSDATATYPEFLAG_DATATYPE,
          {{0, 3}}),
        D("ST", "", 12, 0, ADSDATATYPEFLAG_DATATYPE, {}, {Member("X", "DINT", 4, 0, 3), y}),
    };
    syms = {
        {"MAIN.AP", "ARRAY [0..2] OF POINTER TO DINT", "", kGroup, 128, 24, 65, 0},
        {"MAIN.P", "POINTER TO ST", "", kGroup, 40, 8, 65, 0},
        {"MAIN.PD", "POINTER TO DINT", "", kGroup, 48, 8, 65, 0},
        {"MAIN.R", "REFERENCE TO DINT", "", kGroup, 64, 8, 65, ADSSYMBOLFLAG_REFERENCE},
        {"MAIN.S", "ST", "a struct", kGroup, 80, 12, 65, 0},
    };
    ASSERT_EQ(0u, s.Download(Table(syms, dts, 32)));
  }
  std::vector<Sym> syms;
  WatchTestServer s;
};

TEST_F(SymbolInfo, WholeSymbolAnswersItsOwnEntry) {
  Bytes own = SymbolEntry(syms[4]);
  Answer a = s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 1000, "main.s");
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ(own, a.data);
  EXPECT_EQ(Bytes(own.begin(), own.begin() + 10),
            s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 10, "MAIN.S").data);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND,
            s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 1000, "MAIN.NONE").result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDARRAYIDX,
            s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 1000, "MAIN.AP[3]^").result);
}

TEST_F(SymbolInfo, PathsBelowSymbolsAnswerBuiltEntries) {
  struct Case {
    const char* path;
    uint32_t group, offset, size, dataType, flags;
    const char* name;
    const char* type;
    const char* comment;
  };
  const Case cases[] = {
      {"MAIN.S.X", kGroup, 80, 4, 3, 0, "MAIN.S.X", "DINT", ""},
      {"main.s.y", kGroup, 84, 8, 5, ADSSYMBOLFLAG_TYPEGUID, "MAIN.S.Y", "LREAL", "the y"},
      {"MAIN.P^", ADSIGRP_SYM_DEREF_POINTER, 0, 12, 65, 0, "MAIN.P^", "ST", ""},
      {"MAIN.P^.X", ADSIGRP_SYM_DEREF_POINTER, 0, 4, 3, 0, "MAIN.P^.X", "DINT", ""},
      {"MAIN.PD^", ADSIGRP_SYM_DEREF_POINTER, 0, 4, 3, 0, "MAIN.PD^", "DINT", ""},
      {"MAIN.R", ADSIGRP_SYM_DEREF_REFERENCE, 0, 4, 3, 0, "MAIN.R", "DINT", ""},
      {"MAIN.AP[2]^", ADSIGRP_SYM_DEREF_POINTER, 0, 4, 3, 0, "MAIN.AP[2]^", "DINT", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 1000, c.path);
    ASSERT_EQ(0u, a.result);
    Entry e = Parse(a.data);
    EXPECT_EQ(c.group, e.group);
    EXPECT_EQ(c.offset, e.offset);
    EXPECT_EQ(c.size, e.size);
    EXPECT_EQ(c.dataType, e.dataType);
    EXPECT_EQ(c.flags, e.flags);
    EXPECT_EQ(c.name, e.name);
    EXPECT_EQ(c.type, e.type);
    EXPECT_EQ(c.comment, e.comment);
    if (c.flags) {
      EXPECT_EQ(Bytes(16, 0xCD), e.guid);
    }
    EXPECT_EQ(0u, s.InUse());  // released after the answer
  }
  // A short wanted length cuts the entry.
  Answer a = s.ReadWrite(ADSIGRP_SYM_INFOBYNAMEEX, 8, "MAIN.S.X");
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ(8u, a.data.size());
}

}  // namespace
