// Watches of the watch server: notification streams of every transmission mode checked byte for
// byte, watch lists, full buffers, oversampling, the errors of AddDeviceNotification, removal,
// returned notifications (slow down on "mailbox full", drop on any other error), the
// has-notifications query and the sum reads 0xF080 and 0xF083.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "tests/ams/WatchTestServer.h"

using namespace symtest;
using namespace watchtest;

namespace {

// An expected DeviceNotification body: {u32 length, stream}, the stream built from its stamps.
struct Sample {
  uint32_t handle;
  // Empty data stands for a sample of length 0, the one sent when a watch ends because its value
  // can no longer be read.
  Bytes data;
};
struct Stamp {
  uint64_t time;
  std::vector<Sample> samples;
};

// Builds the stream first and then puts its length in front, because the length is known only at
// the end. One stamp with one 4-byte sample gives 4 + 8 + 4 + 4 + 4 + 4 = 28 bytes of stream and a
// body of 32.
Bytes Stream(const std::vector<Stamp>& stamps) {
  Bytes s;
  Put32(s, static_cast<uint32_t>(stamps.size()));
  for (const Stamp& st : stamps) {
    // The 64-bit time goes low word first, which makes it one little-endian value.
    Put32(s, static_cast<uint32_t>(st.time));
    Put32(s, static_cast<uint32_t>(st.time >> 32));
    Put32(s, static_cast<uint32_t>(st.samples.size()));
    for (const Sample& x : st.samples) {
      Put32(s, x.handle);
      Put32(s, static_cast<uint32_t>(x.data.size()));
      s.insert(s.end(), x.data.begin(), x.data.end());
    }
  }
  Bytes body;
  Put32(body, static_cast<uint32_t>(s.size()));
  body.insert(body.end(), s.begin(), s.end());
  return body;
}

Bytes Le32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

// Transmission modes. With the two list modes the cycle argument of a request is the number of a
// watch list; with kCycle it is the least time between samples. Watches of kCycle and kOnChange
// are served by the pass of list 0.
constexpr uint32_t kCycle = 3, kOnChange = 4, kCycleList = 5, kOnChangeList = 6;

class Watches : public ::testing::Test {
 protected:
  void SetUp() override {
    // One TBIG value fits a client's buffer but two do not, which
    // FullBufferSendsTwoStreamsInOnePass relies on.
    std::vector<Dt> dts = {D("TBIG", "BYTE", 2100, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 2100}}),
                           D("TOV", "DINT", 16, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 4}})};
    std::vector<Sym> syms = {
        {"MAIN.A", "DINT", "", kGroup, 0, 4, 3, 0},
        {"MAIN.B", "INT", "", kGroup, 4, 2, 2, 0},
        {"MAIN.BIG", "TBIG", "", kGroup, 4096, 2100, 65, 0},
        {"MAIN.OV", "TOV", "", kGroup, 16, 16, 65, 0},
    };
    ASSERT_EQ(0u, s.Download(Table(syms, dts, 32)));
    // Three lists, numbered 0 to 2. The table has to be loaded before the handles below, because
    // they are resolved from its names.
    ASSERT_EQ(0, s.InitWatchServer(0, 3));
    hA = s.Handle("MAIN.A");
    hB = s.Handle("MAIN.B");
  }
  void SetA(uint32_t v) { memcpy(s.mem, &v, 4); }
  // Adds a watch; returns its notification handle (0 on failure, with the result checked).
  uint32_t Add(const AmsAddr_& from, uint32_t symbol, uint32_t length, uint32_t mode,
               uint32_t maxDelay, uint32_t cycle = 0) {
    // The answer body is the result followed by the notification handle. Numbering starts at 1, so
    // 0 can stand for failure.
    Answer a = s.AddNotification(from, ADSIGRP_SYM_VALBYHND, symbol, length, mode, maxDelay, cycle);
    EXPECT_EQ(ADSSRVID_ADDDEVICENOTE, a.cmd);
    EXPECT_EQ(0u, a.result);
    return a.result ? 0 : U32(a.body, 4);
  }
  // Runs one pass of list 0 (or the given list) at time t; returns the requests it sent.
  std::vector<Request> Pass(long long t, uint32_t list = 0) {
    // Clearing first means the result holds the requests of this pass alone. It is empty when
    // nothing is due, so callers assert its size before they use r[0].
    s.requests.clear();
    EXPECT_EQ(0, s.AdsUpdateWatches(t, list));
    return s.requests;
  }
  bool Has(const AmsAddr_& a) {
    // The query takes an 8-byte address: the six bytes of the net id, then the port, low byte
    // first. The answer is one word, 1 while the address still has a watch in some list.
    Bytes b(a.netId.b, a.netId.b + 6);
    b.push_back(static_cast<uint8_t>(a.port));
    b.push_back(static_cast<uint8_t>(a.port >> 8));
    Answer r = s.ReadWrite(ADSIGRP_HAS_NOTIFICATIONS, 0, 4, b);
    EXPECT_EQ(0u, r.result);
    return U32(r.data, 0) == 1;
  }

  WatchTestServer s;
  uint32_t hA = 0, hB = 0;
  AmsAddr_ c1{"10.0.0.1.1.1", 851}, c2{"10.0.0.2.1.1", 852};
};

TEST_F(Watches, ServerCycleWithoutDelaySendsEveryPass) {
  SetA(0x11223344);
  uint32_t n = Add(c1, hA, 4, kCycle, 0);
  EXPECT_EQ(1u, n);  // notification handles start at 1
  auto r = Pass(1000);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(ADSSRVID_DEVICENOTE, r[0].cmd);
  EXPECT_EQ(c1, r[0].target);
  EXPECT_EQ(0u, r[0].invokeId);
  EXPECT_EQ(Stream({{1000, {{n, {0x44, 0x33, 0x22, 0x11}}}}}), r[0].body);
  SetA(5);
  r = Pass(1010);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1010, {{n, Le32(5)}}}}), r[0].body);
}

TEST_F(Watches, ServerCycleCollectsStampsUntilItsMaximumDelay) {
  uint32_t n = Add(c1, hA, 4, kCycle, 100);
  uint32_t m = Add(c1, hB, 2, kCycle, 100);  // same delay: travels with the first
  // Each pass adds a stamp with a sample of both watches, and nothing leaves before 1100, when the
  // delay of 100 is reached. MAIN.B is not written, so its samples stay zero. The pass at 1150 is
  // just 50 after the send and again sends nothing.
  SetA(1);
  EXPECT_TRUE(Pass(1000).empty());
  SetA(2);
  EXPECT_TRUE(Pass(1050).empty());
  SetA(3);
  auto r = Pass(1100);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1000, {{n, Le32(1)}, {m, {0, 0}}}},
                    {1050, {{n, Le32(2)}, {m, {0, 0}}}},
                    {1100, {{n, Le32(3)}, {m, {0, 0}}}}}),
            r[0].body);
  EXPECT_TRUE(Pass(1150).empty());
}

TEST_F(Watches, ServerCycleSamplesOnlyAfterItsCycleTime) {
  uint32_t n = Add(c1, hA, 4, kCycle, 0, 30);
  std::vector<long long> sentAt;
  // The value is set to the time of the pass, so a body shows which pass was sampled. 1010 comes
  // too early for the cycle of 30, 1030 samples, 1040 is just 10 later, and 1060 is due again.
  for (long long t : {1000, 1010, 1030, 1040, 1060}) {
    SetA(static_cast<uint32_t>(t));
    auto r = Pass(t);
    if (r.empty()) continue;
    sentAt.push_back(t);
    EXPECT_EQ(Stream({{static_cast<uint64_t>(t), {{n, Le32(static_cast<uint32_t>(t))}}}}),
              r[0].body);
  }
  EXPECT_EQ((std::vector<long long>{1030, 1060}), sentAt);
}

TEST_F(Watches, OnChangeSendsFirstValueThenChangesAtItsDuePoints) {
  SetA(7);
  uint32_t n = Add(c1, hA, 4, kOnChange, 100);
  // The first value counts as a change and goes out at once, in spite of the delay of 100.
  auto r = Pass(1000);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1000, {{n, Le32(7)}}}}), r[0].body);
  EXPECT_TRUE(Pass(1010).empty());
  SetA(8);
  EXPECT_TRUE(Pass(1020).empty());  // sampled, not due yet
  EXPECT_TRUE(Pass(1050).empty());
  r = Pass(1100);
  ASSERT_EQ(1u, r.size());
  // The stamp keeps the time of sampling, 1020, although the stream is sent at 1100.
  EXPECT_EQ(Stream({{1020, {{n, Le32(8)}}}}), r[0].body);
  EXPECT_TRUE(Pass(1200).empty());  // no change, nothing due
  // A cycle watch of the same client that falls due takes the pending change with it.
  uint32_t m = Add(c1, hB, 2, kCycle, 0);
  SetA(9);
  r = Pass(1210);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1210, {{n, Le32(9)}, {m, {0, 0}}}}}), r[0].body);
}

TEST_F(Watches, ExplicitListsAreSampledOnlyByTheirOwnPass) {
  SetA(1);
  uint32_t n = Add(c1, hA, 4, kCycleList, 0, 2);
  uint32_t m = Add(c2, hA, 4, kOnChangeList, 0, 2);
  // The last argument of both requests is list 2, so a pass of list 0 finds nothing to do. The
  // pass of list 2 sends one request per client, here in the order in which they were added.
  EXPECT_TRUE(Pass(1000, 0).empty());
  auto r = Pass(1000, 2);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(Stream({{1000, {{n, Le32(1)}}}}), r[0].body);
  EXPECT_EQ(Stream({{1000, {{m, Le32(1)}}}}), r[1].body);
  // Mode 5 samples at every pass, whatever its cycle time; mode 6 only on change.
  r = Pass(1001, 2);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(c1, r[0].target);

  WatchTestServer small;
  ASSERT_EQ(0u, small.Download(Table({{"MAIN.A", "DINT", "", kGroup, 0, 4, 3, 0}}, {})));
  // With a single list, 0 is the one valid number, both for adding a watch and for running a pass.
  ASSERT_EQ(0, small.InitWatchServer(0, 1));
  uint32_t h = small.Handle("MAIN.A");
  EXPECT_EQ(ADSERR_DEVICE_INVALIDPARM,
            small.AddNotification(c1, ADSIGRP_SYM_VALBYHND, h, 4, kCycleList, 0, 2).result);
  EXPECT_EQ(0u, small.AddNotification(c1, ADSIGRP_SYM_VALBYHND, h, 4, kCycleList, 0, 0).result);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDPARM, small.AdsUpdateWatches(1000, 1));
  small.requests.clear();
  EXPECT_EQ(0, small.AdsUpdateWatches(1000, 0));
  EXPECT_EQ(1u, small.requests.size());
}

TEST_F(Watches, FullBufferSendsTwoStreamsInOnePass) {
  uint32_t n = Add(c1, s.Handle("MAIN.BIG"), 2100, kCycle, 0);
  uint32_t m = Add(c1, s.Handle("MAIN.BIG"), 2100, kCycle, 0);
  memset(s.mem + 4096, 0x5A, 2100);
  // The second sample does not fit behind the first, so the stream so far is sent and a new one
  // begun with the same time in its stamp. The invoke ids 0 and 1 tell the two requests apart.
  auto r = Pass(1000);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(0u, r[0].invokeId);
  EXPECT_EQ(1u, r[1].invokeId);
  EXPECT_EQ(Stream({{1000, {{n, Bytes(2100, 0x5A)}}}}), r[0].body);
  EXPECT_EQ(Stream({{1000, {{m, Bytes(2100, 0x5A)}}}}), r[1].body);
}

TEST_F(Watches, SymbolVersionWatch) {
  // The symbol version is watched by group and offset, without a handle. It is one byte, and 1
  // after the fixture's single download.
  Answer a = s.AddNotification(c1, ADSIGRP_SYM_VERSION, 0, 1, kCycle, 0, 0);
  ASSERT_EQ(0u, a.result);
  auto r = Pass(1000);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1000, {{U32(a.body, 4), {1}}}}}), r[0].body);
}

// A server that runs its passes with a period, so oversampled arrays deliver every element.
class PeriodServer : public WatchTestServer {
 public:
  // A period of 40 over the four elements of MAIN.OV puts their stamps 40 / 4 = 10 apart.
  uint32_t AdsGetWatchCycleTime() override { return 40; }
};

TEST(WatchOversampling, EveryElementInItsOwnStamp) {
  PeriodServer s;
  ASSERT_EQ(0u, s.Download(Table({{"MAIN.OV", "TOV", "", kGroup, 16, 16, 65, 0}},
                                 {D("TOV", "DINT", 16, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 4}})})));
  ASSERT_EQ(0, s.InitWatchServer(0, 1));
  // Each element holds its own index, so a sample shows which element it comes from.
  for (uint32_t i = 0; i < 4; ++i) memcpy(s.mem + 16 + 4 * i, &i, 4);
  uint32_t h = s.Handle("MAIN.OV[T]");
  ASSERT_TRUE(h & ADS_HANDLE_DYNAMIC);
  AmsAddr_ c{"10.0.0.1.1.1", 851};
  Answer a = s.AddNotification(c, ADSIGRP_SYM_VALBYHND, h, 4, kCycle, 100, 0);
  ASSERT_EQ(0u, a.result);
  uint32_t n = U32(a.body, 4);
  ASSERT_EQ(0, s.AdsUpdateWatches(1000, 0));
  EXPECT_TRUE(s.requests.empty());
  // The pass at 1000 left four stamps waiting, 1000 to 1030. Element 0 of this pass, at 1100,
  // reaches the delay of 100 and the stream goes out with five stamps; elements 1 to 3 of this
  // pass are not in it.
  ASSERT_EQ(0, s.AdsUpdateWatches(1100, 0));
  ASSERT_EQ(1u, s.requests.size());
  EXPECT_EQ(Stream({{1000, {{n, Le32(0)}}},
                    {1010, {{n, Le32(1)}}},
                    {1020, {{n, Le32(2)}}},
                    {1030, {{n, Le32(3)}}},
                    {1100, {{n, Le32(0)}}}}),
            s.requests[0].body);
}

TEST_F(Watches, AddNotificationErrors) {
  struct Case {
    const char* what;
    uint32_t group, offset, length, mode, result;
  };
  // Taking a handle and giving it back yields one whose entry has no reference, which must be
  // refused like an index that does not exist.
  uint32_t unreferenced = s.Handle("MAIN.OV[1]");
  ASSERT_EQ(0u, s.Release(unreferenced));
  // Adding 1 << 24 changes the table version carried in the handle. The cap on a watch is 1 << 20
  // bytes, so that case is one byte past it. The requests below pass 7 as their last argument: a
  // cycle time for kCycle, but for kCycleList a list number beyond 0 to 2.
  const Case cases[] = {
      {"old version", ADSIGRP_SYM_VALBYHND, hA + (1u << 24), 4, kCycle,
       ADSERR_DEVICE_SYMBOLVERSIONINVALID},
      {"static index", ADSIGRP_SYM_VALBYHND, hA + 99, 4, kCycle, ADSERR_DEVICE_INVALIDOFFSET},
      {"unreferenced", ADSIGRP_SYM_VALBYHND, unreferenced, 4, kCycle, ADSERR_DEVICE_INVALIDOFFSET},
      {"beyond the cap", ADSIGRP_SYM_VALBYHND, hA, (1u << 20) + 1, kCycle, ADSERR_DEVICE_NOMEMORY},
      {"negative size", ADSIGRP_SYM_VALBYHND, hA, 0x80000000u, kCycle,
       ADSERR_DEVICE_INVALIDWATCHSIZE},
      {"list beyond", ADSIGRP_SYM_VALBYHND, hA, 4, kCycleList, ADSERR_DEVICE_INVALIDPARM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = s.AddNotification(c1, c.group, c.offset, c.length, c.mode, 0, 7);
    EXPECT_EQ(c.result, a.result);
    // A failed request still answers with a handle field, and it must be 0.
    EXPECT_EQ(0u, U32(a.body, 4));
  }
  EXPECT_FALSE(Has(c1));  // no failed request leaves a client behind
  // An existing client refuses a zero length and grows only up to the cap.
  Add(c1, hA, 4, kCycle, 0);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDWATCHSIZE,
            s.AddNotification(c1, ADSIGRP_SYM_VALBYHND, hA, 0, kCycle, 0, 0).result);
  EXPECT_EQ(ADSERR_DEVICE_NOMEMORY,
            s.AddNotification(c1, ADSIGRP_SYM_VALBYHND, hA, 0xFFFFFFF0u, kCycle, 0, 0).result);
  EXPECT_EQ(0u, s.AddNotification(c1, ADSIGRP_SYM_VALBYHND, hA, 5000, kCycle, 0, 0).result);

  WatchTestServer bare;
  // This server has neither table nor lists. The handle request fails on its symbol before the
  // lists matter; the version needs no symbol and gets as far as NOTINIT.
  EXPECT_EQ(ADSERR_DEVICE_SYMBOLNOTFOUND,
            bare.AddNotification(c1, ADSIGRP_SYM_VALBYHND, hA, 4, kCycle, 0, 0).result);
  EXPECT_EQ(ADSERR_DEVICE_NOTINIT,
            bare.AddNotification(c1, ADSIGRP_SYM_VERSION, 0, 1, kCycle, 0, 0).result);
  EXPECT_EQ(ADSERR_DEVICE_NOTINIT, bare.AdsUpdateWatches(1000, 0));
}

// Access to the notification handle counter.
class CounterServer : public WatchTestServer {
 public:
  void SetCounter(uint32_t v) { m_nNextNotificationHandle = v; }
};

TEST(WatchHandles, WrappedCounterAnswers1814) {
  CounterServer s;
  ASSERT_EQ(0u, s.Download(Table({{"MAIN.A", "DINT", "", kGroup, 0, 4, 3, 0}}, {})));
  ASSERT_EQ(0, s.InitWatchServer(0, 1));
  // The highest handle is still given out. Counting on from it wraps to 0, the value of a failed
  // request, and the next request is refused instead of starting again at numbers that may belong
  // to live watches.
  s.SetCounter(0xFFFFFFFFu);
  AmsAddr_ c{"10.0.0.1.1.1", 851};
  Answer a = s.AddNotification(c, ADSIGRP_SYM_VERSION, 0, 1, kCycle, 0, 0);
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ(0xFFFFFFFFu, U32(a.body, 4));
  EXPECT_EQ(ADSERR_DEVICE_NOMOREHDLS,
            s.AddNotification(c, ADSIGRP_SYM_VERSION, 0, 1, kCycle, 0, 0).result);
}

TEST_F(Watches, RemovingTheLastWatchDeletesTheClient) {
  uint32_t n = Add(c1, hA, 4, kCycle, 0);
  uint32_t m = Add(c1, hA, 4, kCycleList, 0, 1);  // another list, same client address
  EXPECT_TRUE(Has(c1));
  EXPECT_FALSE(Has(c2));
  // Deleting needs the address that added the watch as well as the handle; a request from another
  // address leaves the watch in place.
  s.AdsDelDeviceNotificationInd(c2, 1, n);
  EXPECT_EQ(ADSERR_DEVICE_NOTIFYHNDINVALID, s.last.result);  // not the owner
  // The address has a watch in list 0 and one in list 1, so it still has notifications after this
  // one is gone.
  s.AdsDelDeviceNotificationInd(c1, 1, m);
  EXPECT_EQ(ADSSRVID_DELDEVICENOTE, s.last.cmd);
  EXPECT_EQ(0u, s.last.result);
  EXPECT_TRUE(Has(c1));
  s.AdsDelDeviceNotificationInd(c1, 1, n);
  EXPECT_EQ(0u, s.last.result);
  EXPECT_FALSE(Has(c1));
  s.AdsDelDeviceNotificationInd(c1, 1, n);
  EXPECT_EQ(ADSERR_DEVICE_NOTIFYHNDINVALID, s.last.result);
  EXPECT_TRUE(Pass(1000).empty());
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE,
            s.ReadWrite(ADSIGRP_HAS_NOTIFICATIONS, 0, 4, Bytes(7, 0)).result);
}

TEST_F(Watches, WatchWhoseValueIsGoneEndsWithAnEmptySample) {
  uint32_t dyn = s.Handle("MAIN.OV[2]");
  uint32_t n = Add(c1, dyn, 4, kCycle, 100);
  EXPECT_TRUE(Pass(1000).empty());
  ASSERT_EQ(0u, s.Release(dyn));  // the value can no longer be read
  // The failed read ends the watch without waiting for the delay of 100: the sample from 1000 goes
  // out together with an empty one at 1010. As it was the client's last watch, the client goes
  // too.
  auto r = Pass(1010);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Stream({{1000, {{n, Le32(0)}}}, {1010, {{n, {}}}}}), r[0].body);
  EXPECT_FALSE(Has(c1));
}

// A server with values of its own that are not always there, as the logger server's records:
// a read succeeds with no bytes when there is nothing for the watch.
class RecordServer : public WatchTestServer {
 public:
  Bytes record;
  // On entry length is the space available, on return the number of bytes delivered. An empty
  // record returns 0 bytes and still succeeds, and with null data just the length is set.
  int AdsGetWatchValue(uint32_t group, uint32_t offset, uint32_t& length, void* data) override {
    if (group != 0x100) return WatchTestServer::AdsGetWatchValue(group, offset, length, data);
    uint32_t n = length < record.size() ? length : static_cast<uint32_t>(record.size());
    if (n && data) memcpy(data, record.data(), n);
    length = n;
    return 0;
  }
};

TEST(WatchRecords, ReadWithoutBytesGivesNoSampleAndKeepsTheWatch) {
  RecordServer s;
  ASSERT_EQ(0, s.InitWatchServer(0, 1));
  AmsAddr_ c{"10.0.0.1.1.1", 851};
  uint32_t cyc = 0, chg = 0;
  AdsNotificationAttrib a{};
  // Up to 16 bytes per sample; the samples below carry just the bytes the read returned. The
  // watches are added directly and need no symbol table, since the group is the server's own.
  a.cbLength = 16;
  a.nTransMode = kCycle;
  ASSERT_EQ(0, s.AdsAddWatch(c, 1, 0x100, 0, a, cyc, 0, 0));
  a.nTransMode = kOnChange;
  ASSERT_EQ(0, s.AdsAddWatch(c, 1, 0x100, 0, a, chg, 0, 0));
  EXPECT_EQ(0, s.AdsUpdateWatches(1000, 0));
  EXPECT_TRUE(s.requests.empty());
  s.record = {'a', 'b', 'c'};
  EXPECT_EQ(0, s.AdsUpdateWatches(1010, 0));
  ASSERT_EQ(1u, s.requests.size());
  EXPECT_EQ(Stream({{1010, {{cyc, {'a', 'b', 'c'}}, {chg, {'a', 'b', 'c'}}}}}), s.requests[0].body);
  // No record means no sample, unlike a read that fails: both watches stay and deliver again at
  // 1030.
  s.record.clear();
  s.requests.clear();
  EXPECT_EQ(0, s.AdsUpdateWatches(1020, 0));
  EXPECT_TRUE(s.requests.empty());
  s.record = {'d'};
  EXPECT_EQ(0, s.AdsUpdateWatches(1030, 0));
  ASSERT_EQ(1u, s.requests.size());
  EXPECT_EQ(Stream({{1030, {{cyc, {'d'}}, {chg, {'d'}}}}}), s.requests[0].body);
  // A longer value that starts the same is a change too.
  s.record = {'d', 'e'};
  s.requests.clear();
  EXPECT_EQ(0, s.AdsUpdateWatches(1040, 0));
  ASSERT_EQ(1u, s.requests.size());
  EXPECT_EQ(Stream({{1040, {{cyc, {'d', 'e'}}, {chg, {'d', 'e'}}}}}), s.requests[0].body);
}

TEST_F(Watches, MailboxFullSlowsTheClientDownAndDropsItPastFactor1000) {
  uint32_t n = Add(c1, hA, 4, kCycle, 10);
  Add(c2, hA, 4, kCycle, 10);
  SetA(1);
  ASSERT_EQ(2u, Pass(1010).size());
  // A return with this error adds 1 to the client's factor, which multiplies its delay: 10 * 2 =
  // 20, so after 1010 it is due at 1030. Sampling goes on meanwhile, which is why that stream has
  // stamps for 1020 and 1030.
  s.AdsDeviceNotificationCon(c1, 0, 1282);
  // c1's due points are now 20 apart; c2 keeps 10.
  auto r = Pass(1020);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(c2, r[0].target);
  r = Pass(1030);
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(c1, r[0].target);
  EXPECT_EQ(Stream({{1020, {{n, Le32(1)}}}, {1030, {{n, Le32(1)}}}}), r[0].body);
  // The factor is 1 at the start, 2 after the return above and 1000 after these 998, the highest
  // that is kept. One more drops the client, while c2 is untouched.
  for (int i = 0; i < 998; ++i) s.AdsDeviceNotificationCon(c1, 0, 1282);
  EXPECT_TRUE(Has(c1));  // factor 1000
  s.AdsDeviceNotificationCon(c1, 0, 1282);
  EXPECT_FALSE(Has(c1));
  EXPECT_TRUE(Has(c2));
}

TEST_F(Watches, AnyOtherReturnedErrorDropsTheClientWithAllItsWatches) {
  uint32_t n = Add(c1, hA, 4, kCycle, 0);
  Add(c1, hB, 2, kOnChange, 0);
  Add(c1, hA, 4, kCycleList, 0, 1);
  Add(c2, hA, 4, kCycle, 0);
  s.AdsDeviceNotificationCon(c1, 0, 0);  // no error: nothing happens
  EXPECT_TRUE(Has(c1));
  // One returned error removes the client of one list, and c1 has one in list 0 and one in list 1,
  // so it takes two. Afterwards handle n is unknown and the pass of list 0 serves c2 alone.
  s.AdsDeviceNotificationCon(c1, 0, 6);
  s.AdsDeviceNotificationCon(c1, 0, 6);  // the client in list 1 goes with the second one
  EXPECT_FALSE(Has(c1));
  s.AdsDelDeviceNotificationInd(c1, 1, n);
  EXPECT_EQ(ADSERR_DEVICE_NOTIFYHNDINVALID, s.last.result);
  auto r = Pass(1000);
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(c2, r[0].target);
}

TEST_F(Watches, ShutdownEndsEveryWatchAndTheTable) {
  Add(c1, hA, 4, kCycle, 0);
  // Passes now fail just as they do before initialisation, while the has-notifications query is
  // still answered.
  EXPECT_EQ(0, s.ShutdownWatchServer());
  EXPECT_FALSE(s.SymbolsAvailable());
  EXPECT_EQ(ADSERR_DEVICE_NOTINIT, s.AdsUpdateWatches(1000, 0));
  EXPECT_EQ(0u, U32(s.ReadWrite(ADSIGRP_HAS_NOTIFICATIONS, 0, 4, Bytes(8, 0)).data, 0));
}

// ---- sum reads ------------------------------------------------------------------------------

Bytes Items(const std::vector<std::array<uint32_t, 3>>& items) {
  // An item is three words, group, offset and length, 12 bytes in all.
  Bytes b;
  for (const auto& i : items)
    for (uint32_t v : i) Put32(b, v);
  return b;
}

TEST_F(Watches, SumReads) {
  SetA(0x01020304);
  s.mem[4] = 0xAA;
  s.mem[5] = 0xBB;
  const uint32_t bad = hA + 99;
  Bytes two = Items({{ADSIGRP_SYM_VALBYHND, hA, 4}, {ADSIGRP_SYM_VALBYHND, hB, 4}});
  // The offset is the number of items and asks for result words, which precede the data. MAIN.B
  // has 2 bytes of the 4 asked for and the rest of its slot is zero, so the answer takes 2 * 4 + 4
  // + 4 = 16 bytes, and 15 is refused.
  Answer a = s.ReadWrite(ADSIGRP_SUMUP_READ, 2, 16, two);
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ((Bytes{0, 0, 0, 0, 0, 0, 0, 0, 4, 3, 2, 1, 0xAA, 0xBB, 0, 0}), a.data);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDSIZE, s.ReadWrite(ADSIGRP_SUMUP_READ, 2, 15, two).result);

  // One bad handle: its result word and zeroed data; without result words the whole request fails.
  Bytes mixed = Items({{ADSIGRP_SYM_VALBYHND, bad, 4}, {ADSIGRP_SYM_VERSION, 0, 1}});
  // The failed item keeps its slot of 4 zero bytes, so the version byte stays at offset 8 + 4 =
  // 12. The bytes 0x03, 0x07 are 0x0703, INVALIDOFFSET.
  a = s.ReadWrite(ADSIGRP_SUMUP_READ, 2, 13, mixed);
  EXPECT_EQ(0u, a.result);
  EXPECT_EQ((Bytes{0x03, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), a.data);
  EXPECT_EQ(ADSERR_DEVICE_INVALIDOFFSET, s.ReadWrite(ADSIGRP_SUMUP_READ, 0, 5, mixed).result);
  EXPECT_EQ((Bytes{4, 3, 2, 1, 0xAA, 0xBB, 0, 0}), s.ReadWrite(ADSIGRP_SUMUP_READ, 0, 8, two).data);

  // 0xF083: result and returned length per item.
  Bytes ex = Items({{ADSIGRP_SYM_VALBYHND, hB, 4}, {ADSIGRP_SYM_VALBYHND, bad, 2}});
  // Two words per item come ahead of the data, so the answer takes 2 * 8 + 4 + 2 = 22 bytes.
  a = s.ReadWrite(ADSIGRP_SUMUP_READEX, 2, 22, ex);
  EXPECT_EQ(0u, a.result);
  Bytes want = Le32(0);
  // The first length is the 2 bytes MAIN.B really has, not the 4 asked for; the failed item
  // reports the 2 it asked for.
  for (uint32_t v : {2u, ADSERR_DEVICE_INVALIDOFFSET, 2u}) {
    Bytes w = Le32(v);
    want.insert(want.end(), w.begin(), w.end());
  }
  want.insert(want.end(), {0xAA, 0xBB, 0, 0, 0, 0});
  EXPECT_EQ(want, a.data);

  struct Case {
    const char* what;
    uint32_t group, offset, readLength;
    Bytes items;
    uint32_t result;
  };
  // 0xF080 takes an offset of 0 or the item count, so 3 with two items is refused; 0xF083 does not
  // accept 0. The partial item is 13 bytes, one whole item and one byte more.
  const Case bad_cases[] = {
      {"0xF083 without result words", ADSIGRP_SUMUP_READEX, 0, 8, two, ADSERR_DEVICE_INVALIDOFFSET},
      {"offset not the item count", ADSIGRP_SUMUP_READ, 3, 20, two, ADSERR_DEVICE_INVALIDOFFSET},
      {"no items", ADSIGRP_SUMUP_READ, 0, 0, {}, ADSERR_DEVICE_INVALIDSIZE},
      {"partial item", ADSIGRP_SUMUP_READ, 0, 4, Bytes(13, 0), ADSERR_DEVICE_INVALIDSIZE},
      // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
      {"lengths that wrap", ADSIGRP_SUMUP_READ, 0, 0x10,
       Items({{ADSIGRP_SYM_VALBYHND, hA, 0xFFFFFFF0u}, {ADSIGRP_SYM_VALBYHND, hA, 0x20}}),
       ADSERR_DEVICE_INVALIDSIZE},
      {"answer larger than a frame", ADSIGRP_SUMUP_READ, 0, 0x10000000,
       Items({{ADSIGRP_SYM_VALBYHND, hA, 0x10000000}}), ADSERR_DEVICE_NOMEMORY},
  };
  for (const Case& c : bad_cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.result, s.ReadWrite(c.group, c.offset, c.readLength, c.items).result);
  }
}

}  // namespace
