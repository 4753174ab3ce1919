// Symbol and watch server: download and check of symbol tables, upload and table information,
// access by handle (static and dynamic, bits, dereference steps) with every error code, handle
// release, and the base data-type table. The server runs without a port: a test endpoint keeps
// the responses it would send, and its hook reveals a memory area of the test as index group
// 0x4020 (bytes) and 0x4021 (bit addresses).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace symtest;

namespace {

// The hook reads an offset in this group as a byte position in the test memory, so offset 8 is
// mem[8].
constexpr uint32_t kGroup = 0x4020;
// Offsets in this group count bits. MAIN.BIT has offset 8 * 16 + 3 = 131, which the hook divides
// by 8 to reach mem[16]; the remainder 3 selects the bit, mask 0x08.
constexpr uint32_t kBitGroup = 0x4021;

// The last response in decoded form. The result starts as 0xFFFFFFFF so that a server that has not
// answered yet cannot pass for one that answered 0.
struct Answer {
  uint16_t cmd = 0;
  uint32_t result = 0xFFFFFFFF;
  Bytes data;
};

// Stands in for the port on both sides: Read and Write call the indication methods directly, and
// the overridden AdsResponse catches the reply before they return. This works because the server
// answers within the call, so no waiting is needed. MakeDynamic and TakeFree reach into the
// protected pool state to build entries without going through a symbol path.
class TestServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[256] = {};
  Answer last;
  std::vector<Bytes> requests;
  int hookCalls = 0;

  // A fixed time keeps the tests independent of the clock.
  int AdsGetTime(long long& t) override {
    t = 0;
    return 0;
  }
  // The address handed out is that of the byte even for a bit offset; picking the bit is left to
  // the caller. An unknown group or an offset past the 256 bytes gives null, which the tests use
  // to provoke ADSERR_DEVICE_INVALIDDATA.
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t& len) override {
    ++hookCalls;
    if (group == kGroup && offset < sizeof mem) return mem + offset;
    if (group == kBitGroup && offset / 8 < sizeof mem) return mem + offset / 8;
    return nullptr;
  }
  // Requests the server sends on its own are copied, since the body belongs to the caller, and
  // reported as sent. PoolZeroKeepsTheCapacity checks that there were none.
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t length, void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    requests.emplace_back(p, p + length);
    return 0;
  }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  // The body starts with the 4-byte result. Only read and read-write replies go on with a 4-byte
  // data length and the data at byte 8, so for a write nothing past the result may be touched.
  // Starting from a fresh Answer keeps data of an earlier read out of a later reply.
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    last = Answer();
    last.cmd = cmd;
    memcpy(&last.result, p, 4);
    if (cmd == ADSSRVID_READ || cmd == ADSSRVID_READWRITE) {
      uint32_t n;
      memcpy(&n, p + 4, 4);
      last.data.assign(p + 8, p + 8 + n);
    }
    (void)length;
    return 0;
  }

  // Requests as the port would deliver them.
  Answer Read(uint32_t group, uint32_t offset, uint32_t length) {
    AdsReadInd(src, 1, group, offset, length);
    return last;
  }
  // Empty data is passed as a null pointer with length 0. The release tests rely on this form to
  // give the handle in the offset instead of in the data.
  Answer Write(uint32_t group, uint32_t offset, Bytes data) {
    AdsWriteInd(src, 1, group, offset, static_cast<uint32_t>(data.size()),
                data.empty() ? nullptr : data.data());
    return last;
  }
  uint32_t Download(const Bytes& table) { return Write(ADSIGRP_SYM_DOWNLOAD, 0, table).result; }

  // A dynamic entry as the path parser would make it: pool-0 entry j on a symbol.
  AdsDynSymbolArrayEntry* MakeDynamic(uint32_t j, uint32_t symbol, uint32_t group, uint32_t offset,
                                      uint32_t size) {
    // The free list hands out its head, so j must follow the order of taking: 0 for the first
    // entry after a download, then 1, and so on. A step taken with TakeFree uses up a number as
    // well.
    AdsDynSymbolArrayEntry* d = TakeFree();
    EXPECT_EQ(d, m_pSymbolData->pDynPoolArray[0][j]);
    d->iGroup = group;
    d->iOffs = offset;
    d->size = size;
    d->pSymbol = &m_pSymbolData->pSymbolArray[symbol];
    // The same link that held the entry in the free list now chains it to its symbol. It must have
    // been unlinked first, which TakeFree does.
    ListAppend(&d->pSymbol->dynList, &d->link);
    return d;
  }
  // Takes the head of the free list with one reference and counts it as in use, so that a later
  // release balances. The cast from the link to the entry holds only while link is the first
  // member of the entry, and the list must not be empty.
  AdsDynSymbolArrayEntry* TakeFree() {
    auto* d = reinterpret_cast<AdsDynSymbolArrayEntry*>(m_freeList.next);
    ListUnlink(&d->link);
    d->refCount = 1;
    ++m_nDynSymbolsInUse;
    return d;
  }
  uint32_t InUse() const { return m_nDynSymbolsInUse; }
  // A view of the table in force. Fetch it again after a download, which can put another block in
  // its place.
  const MvAdsSymbolData* Table() const { return m_pSymbolData; }

  AmsAddr_ src{"1.2.3.4.1.1", 30000};
};

// A static handle carries the table version in its top byte and the symbol's index below:
// Static(1, 5) is 0x01000005.
uint32_t Static(uint8_t version, uint32_t index) { return uint32_t{version} << 24 | index; }
// Same layout as a static handle, with the dynamic flag set and the number counting pool entries
// instead of symbols.
uint32_t Dynamic(uint8_t version, uint32_t number) {
  return uint32_t{version} << 24 | ADS_HANDLE_DYNAMIC | number;
}
Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

// Symbols sorted by name: a DINT, a 2-byte read-only INT, a bit, a pointer and one the hook does
// not know.
std::vector<Sym> Symbols() {
  // The position in this list is the index in the static handles used throughout: 0 BIT, 1
  // COUNTER, 2 FIXED, 3 LOST, 4 P, 5 SMALL. Adding or reordering symbols shifts these numbers, and
  // the expected count of 6 with them.
  return {
      {"MAIN.BIT", "BOOL", "", kBitGroup, 8 * 16 + 3, 1, 33, ADSSYMBOLFLAG_BITVALUE},
      {"MAIN.COUNTER", "DINT", "a counter", kGroup, 0, 4, 3, 0},
      {"MAIN.FIXED", "INT", "", kGroup, 4, 2, 2, ADSSYMBOLFLAG_READONLY},
      {"MAIN.LOST", "INT", "", 0x9999, 0, 2, 2, 0},
      {"MAIN.P", "POINTER TO DINT", "", kGroup, 32, 8, 65, 0},
      {"MAIN.SMALL", "INT", "", kGroup, 8, 2, 2, ADSSYMBOLFLAG_TYPEGUID},
  };
}
std::vector<Dt> Datatypes() {
  // Two DINT members at offsets 0 and 4 fill the 8 bytes. This is the only one of the three types
  // with sub-items.
  Dt st = D("ST", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {},
            {D("A", "DINT", 4, 0, ADSDATATYPEFLAG_DATAITEM),
             D("B", "DINT", 4, 4, ADSDATATYPEFLAG_DATAITEM)});
  // For this bit type the offset 5 is a bit number, not a byte position: DynamicHandles reads it
  // with mask 0x20.
  Dt bits = D("TBITS", "", 1, 5, ADSDATATYPEFLAG_DATATYPE | ADSDATATYPEFLAG_BITVALUES);
  // One dimension with lower bound 1 and 3 elements; three 2-byte INTs give the size 6.
  Dt arr = D("TARR", "INT", 6, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 3}});
  // TARR must stay first and TBITS at index 1: the refused-table cases patch the first data-type
  // entry, and DynamicHandles takes pDatatypeArray[1].
  return {arr, bits, st};
}

class WatchServer : public ::testing::Test {
 protected:
  // Each test gets a new server, so this first download always has version 1, the version written
  // into the handles below.
  void SetUp() override { ASSERT_EQ(0u, s.Download(Table(Symbols(), Datatypes()))); }
  TestServer s;
};

TEST(WatchServerEmpty, EveryAccessWithoutTableAnswers1808) {
  TestServer s;
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VERSION, 0, 1).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, 0, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_UPLOAD, 0, 100).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_UPLOADINFO, 0, 8).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_UPLOADINFO2, 0, 64).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Write(ADSIGRP_SYM_VALBYHND, 0, {1, 2}).result);
  EXPECT_FALSE(s.SymbolsAvailable());
  // Other groups reach the CAds base.
  EXPECT_EQ(ADSERR_DEVICE_SRVNOTSUPP, s.Read(0x1234, 0, 4).result);
}

TEST_F(WatchServer, FirstDownloadNumbersVersionAndHandles) {
  // The offset 77 has no meaning for this group and must not disturb the answer.
  Answer a = s.Read(ADSIGRP_SYM_VERSION, 77, 1);
  ASSERT_EQ(0u, a.result);
  EXPECT_EQ(Bytes{1}, a.data);
  EXPECT_TRUE(s.SymbolsAvailable());
  const MvAdsSymbolData* t = s.Table();
  EXPECT_EQ(Static(1, 1), t->pHandleArray[1].handle);
  // Pool entries already carry their final handle before anyone takes them.
  EXPECT_EQ(Dynamic(1, 3), t->pDynPool[0][3].handle);
  EXPECT_EQ(16u, t->nDynSymbols);

  // A second first download invalidates the old handles; 255 is followed by 1.
  uint32_t old = Static(1, 1);
  ASSERT_EQ(0u, s.Download(Table(Symbols(), Datatypes())));
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLVERSIONINVALID, s.Read(ADSIGRP_SYM_VALBYHND, old, 4).result);
  // The server is at version 2 here. The loop runs 253 times, for i from 2 to 254, and so ends at
  // exactly 255.
  for (int i = 2; i < 255; ++i) ASSERT_EQ(0u, s.Download(Table(Symbols(), {})));
  EXPECT_EQ(255, s.GetSymbolVersion());
  ASSERT_EQ(0u, s.Download(Table(Symbols(), {})));
  EXPECT_EQ(1, s.GetSymbolVersion());
}

TEST(WatchServerDownload, TableWithoutSymbolsOnlyReplacesTheBlock) {
  TestServer s;
  ASSERT_EQ(0u, s.Download(Table({}, Datatypes())));
  EXPECT_TRUE(s.SymbolsAvailable());
  // With no symbols there are no handles to tell apart, so the version stays at its initial 0.
  EXPECT_EQ(0, s.GetSymbolVersion());
}

TEST(WatchServerDownload, OnlineChangeWithoutOldTableIsNumbered) {
  TestServer s;
  // The last argument sets the online-change flag. With no earlier table there is nothing to carry
  // over, so the download counts as a first one and takes version 1 instead of keeping 0.
  ASSERT_EQ(0u, s.Download(Table(Symbols(), {}, 16, 1)));
  EXPECT_EQ(1, s.GetSymbolVersion());
  s.mem[0] = 7;
  EXPECT_EQ((Bytes{7, 0, 0, 0}), s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 1), 4).data);
}

TEST_F(WatchServer, StaticReadAndWrite) {
  int32_t v = -5;
  memcpy(s.mem, &v, 4);
  s.mem[8] = 0x34;
  s.mem[9] = 0x12;
  Answer a = s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 1), 4);
  EXPECT_EQ(0u, a.result);
  // -5 is 0xFFFFFFFB, lowest byte first.
  EXPECT_EQ((Bytes{0xFB, 0xFF, 0xFF, 0xFF}), a.data);
  // A 2-byte symbol read with 8 wanted bytes answers 2 bytes; fewer wanted, fewer answered.
  EXPECT_EQ((Bytes{0x34, 0x12}), s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 5), 8).data);
  EXPECT_EQ((Bytes{0x34}), s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 5), 1).data);

  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, Static(1, 5), {0xCD, 0xAB}).result);
  EXPECT_EQ(0xCD, s.mem[8]);
  EXPECT_EQ(0xAB, s.mem[9]);
  // A write shorter than the symbol is accepted and changes just the leading bytes; a longer one
  // is refused, as AccessErrors shows.
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, Static(1, 1), {1, 2, 3}).result);
  EXPECT_EQ(3, s.mem[2]);
  // The hook is asked once per handle.
  int calls = s.hookCalls;
  // This handle was resolved by the reads above, so the server must reuse the address it kept.
  s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 1), 4);
  EXPECT_EQ(calls, s.hookCalls);
}

TEST_F(WatchServer, StaticBitSymbol) {
  // Index 0 is MAIN.BIT, which lives in bit 3 of mem[16].
  uint32_t h = Static(1, 0);
  s.mem[16] = 0x08;
  // A bit is answered as one byte holding 0 or 1, however many bytes were wanted. Zero wanted
  // bytes leave no room for it and are an error, unlike a short read of a byte value, which is
  // cut.
  EXPECT_EQ(Bytes{1}, s.Read(ADSIGRP_SYM_VALBYHND, h, 4).data);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Read(ADSIGRP_SYM_VALBYHND, h, 0).result);
  // Write 0xF005 takes bit 0 of the data byte.
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, h, {0x02}).result);
  EXPECT_EQ(0x00, s.mem[16]);
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, h, {0x01}).result);
  EXPECT_EQ(0x08, s.mem[16]);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Write(ADSIGRP_SYM_VALBYHND, h, {1, 1}).result);
  // AdsSetWatchValue sets the bit for any non-zero byte.
  s.mem[16] = 0;
  uint8_t two = 2;
  EXPECT_EQ(0, s.AdsSetWatchValue(ADSIGRP_SYM_VALBYHND, h, 1, &two));
  EXPECT_EQ(0x08, s.mem[16]);
  uint8_t out = 0xFF;
  // The length goes in as the room available and comes back as the bytes delivered, here 4 and
  // then 1.
  uint32_t len = 4;
  EXPECT_EQ(0, s.AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, h, len, &out));
  EXPECT_EQ(1u, len);
  EXPECT_EQ(1, out);
}

// One access expected to fail. For a read, data must hold at least one byte, because its first
// byte is taken as the wanted length.
struct AccessCase {
  const char* what;
  bool write;
  uint32_t handle;
  Bytes data;  // write data, or one byte giving the wanted read length
  uint32_t expected;
};

TEST_F(WatchServer, AccessErrors) {
  // The table has version 1, symbol indexes 0 to 5 and 16 pool entries. Version 0 and version 2
  // are both refused, so the check is for equality, not age. Index 6 is the first one out of
  // range. Dynamic number 2 exists but has no reference, and 500 lies beyond the pool; both give
  // the same error.
  const AccessCase cases[] = {
      {"old version", false, Static(0, 1), {4}, ADSERR_DEVICE_SYMBOLVERSIONINVALID},
      {"index beyond the table", false, Static(1, 6), {4}, ADSERR_DEVICE_INVALIDOFFSET},
      {"hook gives no address", false, Static(1, 3), {2}, ADSERR_DEVICE_INVALIDDATA},
      {"unreferenced dynamic", false, Dynamic(1, 2), {4}, ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"dynamic beyond the pools", false, Dynamic(1, 500), {4}, ADSERR_DEVICE_SYMBOLNOTFOUND},
      {"write too long", true, Static(1, 5), {1, 2, 3}, ADSERR_DEVICE_INVALIDSIZE},
      {"write read-only", true, Static(1, 2), {1, 2}, ADSERR_DEVICE_ACCESSDENIED},
      {"write old version", true, Static(2, 1), {1}, ADSERR_DEVICE_SYMBOLVERSIONINVALID},
      {"write no address", true, Static(1, 3), {1}, ADSERR_DEVICE_INVALIDDATA},
      {"write unreferenced dynamic", true, Dynamic(1, 2), {1}, ADSERR_DEVICE_SYMBOLNOTFOUND},
  };
  for (const AccessCase& c : cases) {
    Answer a = c.write ? s.Write(ADSIGRP_SYM_VALBYHND, c.handle, c.data)
                       : s.Read(ADSIGRP_SYM_VALBYHND, c.handle, c.data[0]);
    EXPECT_EQ(c.expected, a.result) << c.what;
    // An error reply must carry no data, so that a client cannot take leftovers for a value.
    EXPECT_TRUE(a.data.empty()) << c.what;
  }
  // The dereference groups only mark steps inside a dynamic entry; they are no address a client
  // can access directly.
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Read(ADSIGRP_SYM_DEREF_POINTER, 0, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Write(ADSIGRP_SYM_DEREF_REFERENCE, 0, {1}).result);
  EXPECT_EQ(0u, s.Read(ADSIGRP_SYM_0xF013, 0, 4).result);
}

TEST_F(WatchServer, DynamicHandles) {
  // The entry covers bytes 2 and 3 of MAIN.COUNTER. Its own size of 2 limits the access, not the 4
  // bytes of the symbol: a read of 10 gives 2 bytes and a write of 3 is refused.
  AdsDynSymbolArrayEntry* d = s.MakeDynamic(0, 1, kGroup, 2, 2);
  s.mem[2] = 0x11;
  s.mem[3] = 0x22;
  EXPECT_EQ((Bytes{0x11, 0x22}), s.Read(ADSIGRP_SYM_VALBYHND, d->handle, 10).data);
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, d->handle, {0x33}).result);
  EXPECT_EQ(0x33, s.mem[2]);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Write(ADSIGRP_SYM_VALBYHND, d->handle, {1, 2, 3}).result);

  // A one-bit value through its data type.
  const MvAdsSymbolData* t = s.Table();
  AdsDynSymbolArrayEntry* b = s.MakeDynamic(1, 1, kGroup, 20, 1);
  // The data type alone turns this entry into a bit: the group is the byte group, and bit 5 of
  // mem[20] is 0x20.
  b->pDatatype = t->pDatatypeArray[1];  // TBITS, bit 5
  s.mem[20] = 0x20;
  EXPECT_EQ(Bytes{1}, s.Read(ADSIGRP_SYM_VALBYHND, b->handle, 1).data);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Read(ADSIGRP_SYM_VALBYHND, b->handle, 0).result);
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, b->handle, {0}).result);
  EXPECT_EQ(0x00, s.mem[20]);

  // Inactive: 1826; the address of 0xF012 is that of the memory.
  Answer addr = s.Read(ADSIGRP_SYM_ADDRBYHND, d->handle, 8);
  ASSERT_EQ(8u, addr.data.size());
  uint64_t p;
  memcpy(&p, addr.data.data(), 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.mem + 2), p);
  // An entry without a symbol is how the server marks a handle as inactive. The reference stays,
  // which is why the answer differs from that for a free entry. The symbol is put back below for
  // the release steps.
  d->pSymbol = nullptr;
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTACTIVE, s.Read(ADSIGRP_SYM_VALBYHND, d->handle, 2).result);
  d->pSymbol = &const_cast<MvAdsSymbolData*>(t)->pSymbolArray[1];

  // A read-only symbol's dynamic entries refuse writes.
  AdsDynSymbolArrayEntry* ro = s.MakeDynamic(2, 2, kGroup, 4, 1);
  EXPECT_EQ(ADSERR_DEVICE_ACCESSDENIED, s.Write(ADSIGRP_SYM_VALBYHND, ro->handle, {1}).result);

  // Release: a second reference needs a second release; then the entry is free (1795).
  d->refCount = 2;
  uint32_t h = d->handle;
  uint32_t inUse = s.InUse();
  // The handle may come in the data or, with no data, in the offset; both forms are used here. The
  // first release only lowers the count from 2 to 1, so the number in use stays; the second frees
  // the entry.
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_RELEASEHND, 0, Le32(h)).result);
  EXPECT_EQ(inUse, s.InUse());
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_RELEASEHND, h, {}).result);
  EXPECT_EQ(inUse - 1, s.InUse());
  EXPECT_EQ(ADSERR_DEVICE_INVALIDOFFSET, s.Write(ADSIGRP_SYM_RELEASEHND, h, {}).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, h, 2).result);
}

TEST_F(WatchServer, DereferenceSteps) {
  // MAIN.P holds a pointer to a DINT; the step reads through it.
  int32_t target = 0x01020304;
  int32_t* ptr = &target;
  memcpy(s.mem + 32, &ptr, 8);
  // The chain has two parts. The entry itself says where the pointer is stored, 8 bytes at offset
  // 32, and the step says what to do with the loaded address. The value's size is that of the last
  // step, 4, not the 8 of the pointer.
  AdsDynSymbolArrayEntry* d = s.MakeDynamic(0, 4, kGroup, 32, 8);
  AdsDynSymbolArrayEntry* step = s.TakeFree();
  step->iGroup = ADSIGRP_SYM_DEREF_POINTER;
  step->size = 4;
  // The step names the same symbol but is not added to its dynList; it is reached through
  // pNextStep of the entry.
  step->pSymbol = d->pSymbol;
  d->pNextStep = step;
  EXPECT_EQ((Bytes{4, 3, 2, 1}), s.Read(ADSIGRP_SYM_VALBYHND, d->handle, 4).data);
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_VALBYHND, d->handle, {9, 9, 9, 9}).result);
  EXPECT_EQ(0x09090909, target);

  // A null pointer: 1796 for every path.
  memset(s.mem + 32, 0, 8);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Read(ADSIGRP_SYM_VALBYHND, d->handle, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Write(ADSIGRP_SYM_VALBYHND, d->handle, {1}).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDACCESS, s.Read(ADSIGRP_SYM_ADDRBYHND, d->handle, 8).result);

  // Where the hook gives no address the pointer is never loaded (no load from address 0): the
  // read falls back to the watch value, which answers 1798.
  d->iGroup = 0x9999;
  EXPECT_EQ(ADSERR_DEVICE_INVALIDDATA, s.Read(ADSIGRP_SYM_VALBYHND, d->handle, 4).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDDATA, s.Write(ADSIGRP_SYM_VALBYHND, d->handle, {1}).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDDATA, s.Read(ADSIGRP_SYM_ADDRBYHND, d->handle, 8).result);

  // Releasing the entry returns its step to the free list too.
  uint32_t inUse = s.InUse();
  EXPECT_EQ(0, s.AdsReleaseHandle(d->handle));
  // Two entries were taken from the free list, the entry and its step, so the count falls by 2. A
  // step left behind would be lost to later requests.
  EXPECT_EQ(inUse - 2, s.InUse());
}

TEST_F(WatchServer, ReleaseHandle) {
  // Two bytes are neither a whole 4-byte handle nor the empty data that points to the offset.
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Write(ADSIGRP_SYM_RELEASEHND, 0, {1, 0}).result);
  // Releasing a static handle succeeds, so a client can release any handle without knowing its
  // kind, but the version in it is still checked.
  EXPECT_EQ(0u, s.Write(ADSIGRP_SYM_RELEASEHND, 0, Le32(Static(1, 1))).result);
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLVERSIONINVALID,
            s.Write(ADSIGRP_SYM_RELEASEHND, Static(3, 1), {}).result);
}

TEST_F(WatchServer, WatchValueAccess) {
  uint8_t buf[8] = {};
  uint32_t len = 8;
  EXPECT_EQ(0, s.AdsGetWatchValue(ADSIGRP_SYM_VERSION, 0, len, buf));
  EXPECT_EQ(1u, len);
  EXPECT_EQ(1, buf[0]);
  // The hook knows this memory group, yet watch values accept only the symbol groups; plain memory
  // is not reachable this way.
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_INVALIDGRP), s.AdsGetWatchValue(0x4020, 0, len, buf));
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_INVALIDGRP),
            s.AdsSetWatchValue(ADSIGRP_SYM_VERSION, 0, 1, buf));
  s.mem[8] = 0x55;
  // The earlier call lowered len to 1, so the room has to be set again or the 2-byte value would
  // be cut.
  len = 8;
  EXPECT_EQ(0, s.AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, Static(1, 5), len, buf));
  EXPECT_EQ(2u, len);
  EXPECT_EQ(0x55, buf[0]);
  // Longer than the value: 1797 and nothing written.
  uint8_t three[3] = {1, 2, 3};
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_INVALIDSIZE),
            s.AdsSetWatchValue(ADSIGRP_SYM_VALBYHND, Static(1, 5), 3, three));
  EXPECT_EQ(0x55, s.mem[8]);
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_ACCESSDENIED),
            s.AdsSetWatchValue(ADSIGRP_SYM_VALBYHND, Static(1, 2), 2, three));
  EXPECT_EQ(static_cast<int>(ADSERR_DEVICE_INVALIDDATA),
            s.AdsGetWatchValue(ADSIGRP_SYM_VALBYHND, Static(1, 3), len, buf));
}

TEST_F(WatchServer, UploadInformation) {
  const MvAdsSymbolData* t = s.Table();
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Read(ADSIGRP_SYM_UPLOADINFO, 0, 7).result);
  Answer a = s.Read(ADSIGRP_SYM_UPLOADINFO, 0, 8);
  Bytes want;
  // The short form is two words: the number of symbols and the bytes their entries take.
  Put32(want, 6);
  Put32(want, t->nSymSize);
  EXPECT_EQ(want, a.data);

  // This group has two reply sizes: fewer than 24 wanted bytes are an error, 24 to 63 give the
  // 24-byte form, and 64 or more give the full 64 bytes. A length in between is never filled
  // partly.
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.Read(ADSIGRP_SYM_UPLOADINFO2, 0, 23).result);
  EXPECT_EQ(24u, s.Read(ADSIGRP_SYM_UPLOADINFO2, 0, 24).data.size());
  EXPECT_EQ(24u, s.Read(ADSIGRP_SYM_UPLOADINFO2, 0, 63).data.size());
  a = s.Read(ADSIGRP_SYM_UPLOADINFO2, 0, 100);
  ASSERT_EQ(64u, a.data.size());
  uint32_t f[16];
  memcpy(f, a.data.data(), 64);
  EXPECT_EQ(6u, f[0]);
  EXPECT_EQ(3u, f[2]);
  EXPECT_EQ(t->nDatatypeSize, f[3]);
  // The number of pool entries, the same 16 as nDynSymbols after the first download.
  EXPECT_EQ(16u, f[4]);
  EXPECT_EQ(0u, f[5]);
}

TEST_F(WatchServer, Upload) {
  const std::vector<Sym> syms = Symbols();
  Bytes all = Table(syms, Datatypes());
  const MvAdsSymbolData* t = s.Table();
  // The symbol entries follow the 24-byte table header directly.
  Bytes symBytes(all.begin() + 24, all.begin() + 24 + t->nSymSize);
  Bytes first = SymbolEntry(syms[0]);
  Bytes second = SymbolEntry(syms[1]);
  Bytes third = SymbolEntry(syms[2]);
  const uint32_t count = 6;
  // Offset 0 asks for the whole block and n for entry n counted from 1; both must fit entirely.
  // With the top bit set, the low part is the number of entries to skip, and as many whole entries
  // as fit are sent. In the case with 3 spare bytes, these are too few for another entry. Skipping
  // all 6 is an error, while skipping 7 answers 0 with no data.
  struct Case {
    uint32_t offset, wanted, result;
    Bytes data;
  } cases[] = {
      {0, 10000, 0, symBytes},
      {0, t->nSymSize - 1, ADSERR_DEVICE_INVALIDSIZE, {}},
      {1, 10000, 0, first},
      {2, static_cast<uint32_t>(second.size()), 0, second},
      {2, static_cast<uint32_t>(second.size() - 1), ADSERR_DEVICE_INVALIDSIZE, {}},
      {0x80000000u | 1, static_cast<uint32_t>(second.size() + third.size() + 3), 0,
       [&] {
         Bytes b = second;
         b.insert(b.end(), third.begin(), third.end());
         return b;
       }()},
      {0x80000000u | 1, 3, ADSERR_DEVICE_INVALIDSIZE, {}},
      {0x80000000u | count, 10000, ADSERR_DEVICE_INVALIDSIZE, {}},
      {0x80000000u | (count + 1), 10000, 0, {}},
  };
  for (const Case& c : cases) {
    Answer a = s.Read(ADSIGRP_SYM_UPLOAD, c.offset, c.wanted);
    EXPECT_EQ(c.result, a.result) << std::hex << c.offset << " " << c.wanted;
    EXPECT_EQ(c.data, a.data) << std::hex << c.offset << " " << c.wanted;
  }
  // Data types are counted from 1 as well: index 2 of the list is asked for with offset 3.
  Bytes dt = DatatypeEntry(Datatypes()[2]);
  Answer a = s.Read(ADSIGRP_SYM_DT_UPLOAD, 3, 1000);
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ(dt, a.data);
  EXPECT_EQ(t->nDatatypeSize, s.Read(ADSIGRP_SYM_DT_UPLOAD, 0, 1000).data.size());
}

TEST(WatchServerDownload, BadTablesAreRefused) {
  Bytes good = Table(Symbols(), Datatypes());
  // Each case changes its own copy, so good stays intact for the cases after it.
  auto mutate = [&](auto f) {
    Bytes b = good;
    f(b);
    return b;
  };
  // Header words used by the cases: symbol count at 0, symbol bytes at 4, data-type count at 8,
  // data-type bytes at 12. The first symbol entry starts right after the header.
  const size_t sym0 = 24;
  uint32_t symSize;
  memcpy(&symSize, &good[4], 4);
  // The data types start where the symbol bytes end, so the position is computed from the header
  // and moves along when Symbols() changes.
  const size_t dtStart = 24 + symSize;
  Dt self = D("LOOP", "LOOP", 4);
  // A and B contain each other, once directly and once through a reference. A reference is
  // followed in the nesting check, whereas a pointer, as in NODE below, ends it.
  Dt a = D("A", "", 4, 0, ADSDATATYPEFLAG_DATATYPE, {}, {D("X", "B", 4)});
  Dt b = D("B", "", 4, 0, ADSDATATYPEFLAG_DATATYPE, {}, {D("Y", "REFERENCE TO A", 4)});
  Dt viaPointer =
      D("NODE", "", 8, 0, ADSDATATYPEFLAG_DATATYPE, {}, {D("NEXT", "POINTER TO NODE", 8)});
  Dt deep = D("D", "", 4);
  // Each round wraps the type in another one, which takes the nesting past the limit without any
  // cycle.
  for (int i = 0; i < ADS_MAX_DATATYPE_DEPTH + 2; ++i)
    deep = D("D", "", 4, 0, ADSDATATYPEFLAG_DATATYPE, {}, {deep});
  // Sizes that do not fit the received bytes give INVALIDDATA; faults found while walking the
  // entries give NOMEMORY. The 4G case needs care with 32-bit sums: 24 + 0xFFFFFFF0 wraps to 8 and
  // would look small enough. In the NUL case, the name starts at byte 30 of the entry and MAIN.BIT
  // has 8 characters, so its terminator is at 38.
  struct Case {
    const char* what;
    Bytes table;
    uint32_t result;
  } cases[] = {
      {"shorter than a header", Bytes(23, 0), ADSERR_DEVICE_INVALIDDATA},
      {"header announces more bytes", mutate([](Bytes& b) { Set32(b, 12, 100000); }),
       ADSERR_DEVICE_INVALIDDATA},
      {"header announces 4G bytes", mutate([](Bytes& b) { Set32(b, 4, 0xFFFFFFF0u); }),
       ADSERR_DEVICE_INVALIDDATA},
      {"symbol count too high", mutate([](Bytes& b) { Set32(b, 0, 7); }), ADSERR_DEVICE_NOMEMORY},
      {"data-type count too low", mutate([](Bytes& b) { Set32(b, 8, 2); }), ADSERR_DEVICE_NOMEMORY},
      {"symbol entry shorter than its head", mutate([&](Bytes& b) { Set32(b, sym0, 10); }),
       ADSERR_DEVICE_NOMEMORY},
      {"symbol entry beyond the table", mutate([&](Bytes& b) { Set32(b, sym0, 0xFFFF); }),
       ADSERR_DEVICE_NOMEMORY},
      {"name without its NUL", mutate([&](Bytes& b) { b[sym0 + 30 + 8] = 'X'; }),
       ADSERR_DEVICE_NOMEMORY},
      {"comment length beyond the entry", mutate([&](Bytes& b) { b[sym0 + 28] = 200; }),
       ADSERR_DEVICE_NOMEMORY},
      {"data-type entry length zero", mutate([&](Bytes& b) { Set32(b, dtStart, 0); }),
       ADSERR_DEVICE_NOMEMORY},
      {"array dimensions beyond the entry", mutate([&](Bytes& b) { b[dtStart + 38] = 200; }),
       ADSERR_DEVICE_NOMEMORY},
      {"sub-items beyond the entry", mutate([&](Bytes& b) { b[dtStart + 40] = 3; }),
       ADSERR_DEVICE_NOMEMORY},
      {"type that names itself", Table({}, {self}), ADSERR_DEVICE_NOMEMORY},
      {"types that name each other", Table({}, {a, b}), ADSERR_DEVICE_NOMEMORY},
      {"nesting too deep", Table({}, {deep}), ADSERR_DEVICE_NOMEMORY},
      {"pointer to itself is fine", Table({}, {viaPointer}), 0},
      {"the good table", good, 0},
  };
  for (const Case& c : cases) {
    // A new server for each case, so that a table in force can only come from this download.
    TestServer s;
    EXPECT_EQ(c.result, s.Download(c.table)) << c.what;
    EXPECT_EQ(c.result == 0, s.SymbolsAvailable()) << c.what;
  }
  // A refused download keeps the table in force.
  TestServer s;
  ASSERT_EQ(0u, s.Download(good));
  // One symbol announced but six present. The failure shows up while the entries are walked, and
  // even then version 1 and its handles must still work.
  EXPECT_EQ(ADSERR_DEVICE_NOMEMORY, s.Download(mutate([](Bytes& b) { Set32(b, 0, 1); })));
  EXPECT_EQ(1, s.GetSymbolVersion());
  EXPECT_EQ(0u, s.Read(ADSIGRP_SYM_VALBYHND, Static(1, 1), 4).result);
}

TEST(WatchServerDownload, PoolZeroKeepsTheCapacity) {
  TestServer s;
  ASSERT_EQ(0u, s.Download(Table(Symbols(), {}, 40)));
  // The second table asks for only 5 dynamic entries, but a pool that has grown to 40 does not
  // shrink.
  ASSERT_EQ(0u, s.Download(Table(Symbols(), {}, 5)));
  EXPECT_EQ(40u, s.Table()->nDynSymbols);
  EXPECT_EQ(40u, s.Table()->nPool0Size);
  s.AdsClearSymbols();
  EXPECT_FALSE(s.SymbolsAvailable());
  // Version 2 was the current one after two downloads, so the error comes from the missing table
  // and not from an old handle.
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND, s.Read(ADSIGRP_SYM_VALBYHND, Static(2, 1), 4).result);
  EXPECT_TRUE(s.requests.empty());  // no router pools to hand back
}

TEST(BaseDatatypes, SizesAndIds) {
  // String sizes include the terminator: STRING(80) takes 81 bytes. WSTRING uses 4 bytes per
  // character, so WSTRING(10) takes (10 + 1) * 4 = 44, and no length means 80. A length that
  // cannot be read or is too large gives size 4 but keeps the string id, and an unknown name gives
  // 4 and 65.
  struct Case {
    const char* name;
    uint32_t size, id;
  } cases[] = {
      {"BOOL", 1, 33},       {"BYTE", 1, 17},        {"SINT", 1, 16},
      {"UINT", 2, 18},       {"INT", 2, 2},          {"UDINT", 4, 19},
      {"DINT", 4, 3},        {"ULINT", 8, 21},       {"LINT", 8, 20},
      {"REAL", 4, 4},        {"LREAL", 8, 5},        {"LTIME", 8, 65},
      {"STRING", 81, 30},    {"STRING(80)", 81, 30}, {"STRING(1)", 2, 30},
      {"STRINGX", 4, 30},    {"WSTRING", 324, 31},   {"WSTRING(10)", 44, 31},
      {"WSTRING(x)", 4, 31}, {"MYSTRUCT", 4, 65},    {"STRING(99999999999)", 4, 30},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.size, AdsBaseDatatypeSize(c.name)) << c.name;
    EXPECT_EQ(c.id, AdsBaseDatatypeType(c.name)) << c.name;
  }
}

}  // namespace

namespace {

// The fuzz corpus holds a generated table: it must stay a table the server accepts, or the fuzz
// target never gets past the download.
TEST(WatchServerDownload, FuzzSeedTableIsAccepted) {
  for (const char* name : {"symtable", "symtable_online"}) {
    std::string path = std::string(MV_SOURCE_DIR) + "/tests/fuzz/corpus/ams_values_fuzz/" + name;
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f) << path;
    // The seed must fit in 4096 bytes; a longer one would be cut here and then refused. The buffer
    // is shrunk to what was read, because the server checks the length against the header.
    Bytes b(4096);
    b.resize(fread(b.data(), 1, b.size(), f));
    fclose(f);
    TestServer s;
    EXPECT_EQ(0u, s.Download(b)) << name;
    // This holds for the online-change seed too, since a new server has no table to carry over.
    EXPECT_EQ(1, s.GetSymbolVersion()) << name;
    EXPECT_EQ(4u, s.Read(ADSIGRP_SYM_UPLOADINFO, 0, 8).data.size() / 2);
  }
}

}  // namespace
