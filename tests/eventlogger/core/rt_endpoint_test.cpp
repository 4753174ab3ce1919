// The real-time logger endpoint on port 130 against a peer on port 131 through the router: the
// records it accepts and refuses, the access check, the commands it sends, history requests with
// their result writes, and relayed requests with their answers.
#include <gtest/gtest.h>

#include <memory>

#include "AdsPeer.h"
#include "EventTestUtil.h"
#include "LoggerTestUtil.h"
#include "ams/ads/AdsLogMessage.h"
#include "eventlogger/publishing/AdsAdapter.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/core/MvEventLoggerUm.h"
#include "eventlogger/streams/MvEventStreamSerializer.h"
#include "eventlogger/publishing/MvLoggerRecord.h"
#include "tests/TestSignal.h"

using namespace MvEventLoggerUm;
using MvTest::AdsPeer;
using MvTest::Frame;

namespace {

// The first four bytes are overwritten with the given value, so a test can build a record whose
// head is wrong while everything after it is well formed.
std::vector<uint8_t> Record(uint16_t command, const std::vector<uint8_t>& body, uint32_t one = 1) {
  std::vector<uint8_t> r =
      BuildLoggerRecord(command, 0, body.data(), static_cast<uint32_t>(body.size()));
  std::memcpy(r.data(), &one, 4);
  return r;
}

std::vector<uint8_t> AlarmBody(uint32_t eventId, uint32_t objectId, uint8_t raised) {
  MvTest::EventFields s;
  s.eventClass = MvTest::kClassA;
  s.eventId = eventId;
  s.type = 1;
  s.raised = raised;
  s.sourceName = "Axis 1";
  s.json = "{\"k\":2}";
  MvTest::EventRecord r = MakeEvent(s);
  auto* p = reinterpret_cast<const uint8_t*>(r.get());
  std::vector<uint8_t> b(p, p + MvEventEntity::RecordSize(*r.get()));
  // The object id sits at byte 20 of the record and is patched into the copied bytes.
  std::memcpy(b.data() + 20, &objectId, 4);
  return b;
}

// A response object that records its answers.
class Answer : public MvTest::Counted<MvEventLoggerCommon::ICommandResponse> {
 public:
  void Response(uint32_t error, uint64_t, const void*) override {
    {
      // The lock ends before the signal is raised, so a waiter that wakes up can take it at once
      // in Results.
      std::lock_guard<std::mutex> lk(m);
      results.push_back({error, 0, {}});
    }
    changed.Raise();
  }
  void Response(uint32_t error, uint16_t code, uint64_t n, const void* d) override {
    {
      std::lock_guard<std::mutex> lk(m);
      auto* p = static_cast<const uint8_t*>(d);
      // The bytes are copied so that the test can compare them after the call has returned. A null
      // pointer with length 0 gives an empty vector.
      results.push_back({error, code, std::vector<uint8_t>(p, p + n)});
    }
    changed.Raise();
  }
  // The signal is raised on release too. Without it, a WaitDone that saw the answer while a
  // reference was still held would not be woken when the last one goes.
  uint32_t MvRelease() override {
    uint32_t left = Counted::MvRelease();
    changed.Raise();
    return left;
  }
  // Answered and let go of by the endpoint.
  bool WaitDone() {
    // Both conditions are needed: the object lives on the test's stack, so the endpoint must have
    // let go of it before the test ends.
    return changed.WaitUntil([&] { return !Results().empty() && refs == 0; });
  }
  uint32_t GetReadDataLength() override { return 64; }
  struct R {
    uint32_t error;
    uint16_t code;
    std::vector<uint8_t> data;
  };
  std::vector<R> Results() {
    std::lock_guard<std::mutex> lk(m);
    return results;
  }
  std::mutex m;
  std::vector<R> results;
  MvTestSignal changed;  // raised after each answer and release
};

// The real adapter, handler and endpoint run together, and only the history and the publisher are
// test doubles. Requests enter as router frames from the peer and effects are read from the
// journal or the handler's alarm list.
struct Endpoint : MvTest::RouterTest {
  MvTest::Journal journal;
  MvTest::TestHistory history{journal};
  MvTest::TestPublisher publisher{journal};
  AdsAdapter* adapter = nullptr;
  MvEventHandler* handler = nullptr;
  CMvEventLoggerUm* endpoint = nullptr;
  std::unique_ptr<AdsPeer> peer;
  AmsAddr_ port130;

  void SetUp() override {
    MvTest::RouterTest::SetUp();
    adapter = new AdsAdapter(130, 0, "MvEventLoggerUm");
    adapter->MvAddRef();
    // There is no OS log here, so each event appears in the journal twice: for the history and for
    // the publisher.
    handler = new MvEventHandler(&publisher, &history, nullptr);
    handler->MvAddRef();
    endpoint = new CMvEventLoggerUm(adapter, handler, nullptr);
    endpoint->MvAddRef();
    ASSERT_TRUE(adapter->Connect());
    // Until the port is enabled answers are held back, and WriteAndResult would find no frame.
    adapter->EnableAmsPort();
    peer = std::make_unique<AdsPeer>(131, "RtLogger");
    ASSERT_TRUE(peer->Connect());
    port130 = AmsAddr_(MvTest::TestNetId(), 130);
  }
  // The peer goes first, so no new request arrives during the teardown. The history double keeps a
  // reference to the last response object, which the test has to give back itself.
  void TearDown() override {
    peer.reset();
    if (history.lastResponse) {
      history.lastResponse->MvRelease();
      history.lastResponse = nullptr;
    }
    endpoint->MvRelease();
    handler->MvRelease();
    adapter->Disconnect();
    adapter->MvRelease();
    MvTest::RouterTest::TearDown();
  }
  // Writes to port 130 and returns the result of its write response.
  uint32_t WriteAndResult(AdsPeer& from, uint32_t group, uint32_t offset,
                          const std::vector<uint8_t>& bytes) {
    // The counter is static, so ids keep rising across tests and an answer can be matched to its
    // own write.
    static uint32_t invoke = 100;
    uint32_t id = ++invoke;
    // Frames from earlier writes are dropped, so that the first frame found below is the answer to
    // this one.
    from.ClearFrames();
    EXPECT_TRUE(from.Write(port130, id, group, offset, bytes));
    auto frames = from.WaitFrames(1);
    // No test expects this value, so a missing answer fails the comparison and does not read an
    // absent frame.
    if (frames.empty()) return 0xFFFFFFFF;
    EXPECT_EQ(frames[0].head.invokeId, id);
    return frames[0].U32(0);
  }
};

}  // namespace

TEST_F(Endpoint, MessagesAndAlarmChangesReachTheHandler) {
  EXPECT_EQ(WriteAndResult(*peer, 100, 0, Record(0, AlarmBody(1, 0, 0))), 0u);
  EXPECT_EQ(WriteAndResult(*peer, 100, 7, Record(1, AlarmBody(2, 5, 1))), 0u);  // any offset
  EXPECT_EQ(handler->GetActiveEventEntities().size(), 1u);
  // Object id 0 in the clear finds the alarm 2/5 raised just before.
  EXPECT_EQ(WriteAndResult(*peer, 100, 0, Record(2, AlarmBody(2, 0, 0))), 0u);
  EXPECT_TRUE(handler->GetActiveEventEntities().empty());
  std::vector<int> categories;
  // The publisher receives the same events, so counting one consumer gives each category once: 1
  // for the message, 2 for the raise, 3 for the clear.
  for (auto& c : journal.Calls())
    if (c.who == "history") categories.push_back(c.category);
  EXPECT_EQ(categories, (std::vector<int>{1, 2, 3}));
  // The body handed on is the record, byte for byte.
  std::vector<uint8_t> body = AlarmBody(1, 0, 0);
  auto calls = journal.Calls();
  EXPECT_EQ(std::memcmp(calls[0].event.get(), body.data(), body.size()), 0);

  // Alarm handling started: the time at the start of the body.
  int64_t t = 0x0123456789ABCDEF;
  std::vector<uint8_t> tb(8);
  std::memcpy(tb.data(), &t, 8);
  EXPECT_EQ(WriteAndResult(*peer, 100, 0, Record(11, tb)), 0u);
  EXPECT_TRUE(journal.WaitFor("reset", 1));
  EXPECT_EQ(journal.Calls().back().value, t);
}

// Almost every case spoils one thing in a request that is otherwise acceptable, so a failure
// points to a single check. The clear of an unknown alarm is well formed; there it is the
// handler's refusal that comes back as 1798.
TEST_F(Endpoint, MalformedWritesAreRefusedWith1798) {
  std::vector<uint8_t> good = Record(1, AlarmBody(3, 1, 1));
  std::vector<uint8_t> truncated(good.begin(), good.end() - 30);  // the record needs more
  std::vector<uint8_t> shortBody = good;  // body size field below the record size
  uint32_t small = 100;
  // Bytes 8 to 11 of the head hold the body size. All bytes are present here, but 100 is less than
  // the record inside needs.
  std::memcpy(shortBody.data() + 8, &small, 4);
  std::vector<uint8_t> badSource = good;  // source table pointing past the record
  uint32_t far = 0x7FFFFFF0;
  // The source table's offset is at byte 32 of the record, behind the 12 bytes of the head.
  std::memcpy(badSource.data() + 12 + 32, &far, 4);
  struct Case {
    const char* what;
    uint32_t group;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"command 4", 100, Record(4, AlarmBody(3, 1, 1))},
      {"command above 11", 100, Record(12, AlarmBody(3, 1, 1))},
      {"head not 1", 100, Record(1, AlarmBody(3, 1, 1), 2)},
      {"shorter than a head", 100, {1, 0, 0}},
      {"no data", 100, {}},
      {"record past the written bytes", 100, truncated},
      {"record past its body size", 100, shortBody},
      {"source table outside", 100, badSource},
      {"time without 8 bytes", 100, Record(11, {1, 2, 3})},
      {"clear of an unknown alarm", 100, Record(2, AlarmBody(99, 0, 0))},
      {"unknown history command", 500, Record(214, {1, 2})},
      {"history body past the bytes", 500,
       [] {
         // The body has 4 bytes while its size field claims 1000, so trusting the field would read
         // past the written data.
         auto r = Record(210, {1, 2, 3, 4});
         uint32_t n = 1000;
         std::memcpy(r.data() + 8, &n, 4);
         return r;
       }()},
      {"other index group", 101, Record(0, AlarmBody(1, 0, 0))},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WriteAndResult(*peer, c.group, 0, c.bytes), 1798u) << c.what;
  // Checked once after the loop, this covers all cases: a refused write must leave neither a call
  // nor an alarm behind.
  EXPECT_TRUE(journal.Calls().empty());
  EXPECT_TRUE(handler->GetActiveEventEntities().empty());

  // Every read-write is refused as well.
  peer->ClearFrames();
  ASSERT_TRUE(peer->ReadWrite(port130, 5, 0xF003, 0, 4, {'a', 0}));
  auto frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].U32(0), 1798u);
}

TEST_F(Endpoint, OnlyTheRealTimeLoggerMayWrite) {
  AdsPeer stranger(0, "Stranger");
  ASSERT_TRUE(stranger.Connect());
  // The peer on port 131 could raise an alarm with such a record. The sender alone makes the
  // difference, and the result is 1827, not the 1798 of a malformed write.
  EXPECT_EQ(WriteAndResult(stranger, 100, 0, Record(1, AlarmBody(1, 1, 1))), 1827u);
  EXPECT_EQ(WriteAndResult(stranger, 500, 0, Record(212, {1})), 1827u);
  EXPECT_TRUE(journal.Calls().empty());
}

TEST_F(Endpoint, CommandsToTheRealTimeLogger) {
  MvEventKey key{MvTest::kClassA, 4, 9};
  ASSERT_EQ(endpoint->ConfirmAlarm(&key), 0);
  ASSERT_EQ(endpoint->ConfirmAllAlarms(), 0);
  ASSERT_EQ(endpoint->ClearAllAlarms(true), 0);
  // The record is a temporary that lives until the end of this statement, while the frame made
  // from it is examined further down.
  ASSERT_EQ(endpoint->SendMessage(reinterpret_cast<MvEventEntity*>(
                MvTest::MakeEvent(MvTest::EventFields{}).storage.data())),
            0);
  auto frames = peer->WaitFrames(4);
  ASSERT_EQ(frames.size(), 4u);
  for (auto& f : frames) {
    EXPECT_EQ(f.head.cmdId, ADSSRVID_WRITE);
    // A write request starts with group, offset and length, four bytes each, so its data begins at
    // byte 12. Byte n of the record is therefore read at 12 + n: the command at 16 and the body
    // size at 20.
    EXPECT_EQ(f.U32(0), 100u);  // group
    EXPECT_EQ(f.U32(4), 0u);    // offset
    EXPECT_EQ(f.head.invokeId, 0u);
  }
  std::vector<uint8_t> confirm = frames[0].Written();
  // 12 bytes of head, 24 of key and 4 zero bytes at the end make 40.
  ASSERT_EQ(confirm.size(), 40u);
  EXPECT_EQ(frames[0].U32(12), 1u);
  EXPECT_EQ(frames[0].U16(16), 3);
  EXPECT_EQ(frames[0].U32(20), 24u);
  EXPECT_EQ(std::memcmp(confirm.data() + 12, &key, 24), 0);
  EXPECT_EQ(frames[0].U32(12 + 36), 0u);
  EXPECT_EQ(frames[1].Written().size(), 16u);
  EXPECT_EQ(frames[1].U16(16), 8);
  std::vector<uint8_t> clear = frames[2].Written();
  // The size stays at 16 as for an empty body: the single body byte is the first of the last four.
  ASSERT_EQ(clear.size(), 16u);
  EXPECT_EQ(frames[2].U16(16), 9);
  EXPECT_EQ(frames[2].U32(20), 1u);
  EXPECT_EQ(clear[12], 1);
  EXPECT_EQ(frames[3].Written().size(), 16u + 120u);
  EXPECT_EQ(frames[3].U16(16), 800);
  EXPECT_EQ(endpoint->SendMessage(nullptr), MvEventLoggerCommon::MV_E_OUTOFMEMORY);
}

// The answer to the write only says that the request was accepted. The outcome follows later as a
// separate write from the endpoint to the peer, made when the history calls the response object.
TEST_F(Endpoint, HistoryRequestsAreAnsweredWithAResultWrite) {
  EXPECT_EQ(WriteAndResult(*peer, 500, 0, Record(210, {'{', '}', 0})), 0u);
  ASSERT_TRUE(journal.WaitFor("export", 1));
  ASSERT_NE(history.lastResponse, nullptr);
  // Drops the answer to the request itself, so that the next frame is the result write.
  peer->ClearFrames();
  const char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  history.lastResponse->Response(0, 0, 10, data);            // the plain form sends nothing
  history.lastResponse->Response(0, uint16_t{0}, 10, data);  // handle 0 sends nothing
  history.lastResponse->Response(0, uint16_t{77}, 10, data);
  auto frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  const Frame& f = frames[0];
  // The handle given by the history doubles as the invoke id, and it is repeated inside the
  // record.
  EXPECT_EQ(f.head.invokeId, 77u);
  EXPECT_EQ(f.U32(0), 500u);
  // The command of the result is that of the request plus one, 211 for 210, and it is also used as
  // the index offset.
  EXPECT_EQ(f.U32(4), 211u);
  std::vector<uint8_t> w = f.Written();
  // 12 bytes of head, 16 of result fields, 10 of data and 4 at the end make 42. The data starts at
  // 12 + 16 = 28.
  ASSERT_EQ(w.size(), 42u);
  EXPECT_EQ(f.U16(12 + 4), 211);
  EXPECT_EQ(f.U32(12 + 8), 26u);   // 16 + s
  EXPECT_EQ(f.U16(12 + 12), 77);   // handle
  EXPECT_EQ(f.U32(12 + 16), 0u);   // result
  EXPECT_EQ(f.U32(12 + 20), 16u);  // data offset from byte 12
  EXPECT_EQ(f.U32(12 + 24), 10u);
  EXPECT_EQ(std::memcmp(w.data() + 28, data, 10), 0);

  // A clear request is answered with 213.
  EXPECT_EQ(WriteAndResult(*peer, 500, 0, Record(212, {1})), 0u);
  ASSERT_TRUE(journal.WaitFor("clear", 1));
  peer->ClearFrames();
  history.lastResponse->Response(1804, uint16_t{3}, 0, nullptr);
  frames = peer->WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].U32(4), 213u);
  EXPECT_EQ(frames[0].U32(12 + 16), 1804u);
  // Without data the same sum is 12 + 16 + 0 + 4 = 32, so an error still arrives as a complete
  // record.
  EXPECT_EQ(frames[0].Written().size(), 32u);
}

TEST_F(Endpoint, RelayedRequestsGetTheirAnswers) {
  peer->onRequest = [&](const Frame& f) {
    // The peer answers each read-write, including the one sent without a response object. That
    // answer has no one to go to and must not disturb the other two.
    if (f.head.cmdId == ADSSRVID_READWRITE) peer->ReadWriteResponse(f, 0, {9, 8, 7});
    if (f.head.cmdId == ADSSRVID_WRITE) peer->WriteResponse(f, 1793);
  };
  Answer a, b;
  const uint8_t body[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(endpoint->ReadWrite(&a, 600, 1, 5, body), 0);
  ASSERT_EQ(endpoint->Write(&b, 601, 0, 5, body), 0);
  // With no response object there is nothing to keep pending, which shows below as invoke id 0 and
  // read length 0.
  ASSERT_EQ(endpoint->ReadWrite(nullptr, 602, 1, 0, nullptr), 0);
  auto frames = peer->WaitFrames(3);
  ASSERT_EQ(frames.size(), 3u);
  // An answer is handed over before the endpoint lets go of its response object: wait for both.
  EXPECT_TRUE(a.WaitDone()) << "the read-write's answer";
  EXPECT_TRUE(b.WaitDone()) << "the write's answer";
  // The read-write: invoke id = command << 16 | key 1, read length from the response object.
  EXPECT_EQ(frames[0].head.invokeId, (600u << 16) | 1u);
  EXPECT_EQ(frames[0].U32(8), 64u);
  EXPECT_EQ(frames[0].U32(12), 21u);  // 12 + 5 + 4
  // A read-write request has a read length before the write length, so its data begins at byte 16
  // and not at 12 as in a plain write.
  EXPECT_EQ(frames[0].U16(16 + 4), 600);
  EXPECT_EQ(frames[0].U16(16 + 6), 1);  // format
  // The key is 2 although this is a write: both kinds of request draw from one counter.
  EXPECT_EQ(frames[1].head.invokeId, (601u << 16) | 2u);
  EXPECT_EQ(frames[2].head.invokeId, 0u);
  EXPECT_EQ(frames[2].U32(8), 0u);
  EXPECT_EQ(frames[2].U32(12), 16u);
  ASSERT_EQ(a.Results().size(), 1u);
  EXPECT_EQ(a.Results()[0].error, 0u);
  EXPECT_EQ(a.Results()[0].code, 1);
  EXPECT_EQ(a.Results()[0].data, (std::vector<uint8_t>{9, 8, 7}));
  ASSERT_EQ(b.Results().size(), 1u);
  EXPECT_EQ(b.Results()[0].error, 1793u);
  EXPECT_EQ(a.refs, 0);
  EXPECT_EQ(b.refs, 0);
}

TEST_F(Endpoint, RelayThatCannotBeSentLeavesNothingPending) {
  peer.reset();  // port 131 gone: the router answers with an error, the send itself succeeds
  // TearDown disconnects the adapter again, so a second Disconnect has to be harmless.
  adapter->Disconnect();
  Answer a;
  EXPECT_EQ(endpoint->ReadWrite(&a, 600, 1, 0, nullptr), static_cast<int32_t>(0x98110000 | 13));
  // The failure is reported by the return value alone. The endpoint must drop its reference and
  // must not call Response as well, or the caller would handle the same error twice.
  EXPECT_EQ(a.refs, 0);
  EXPECT_TRUE(a.Results().empty());
}

TEST(AdsLogMessageRecord, CarriesPortNameSeverityAndTheWholeMessage) {
  struct Case {
    const char* name;
    size_t nameLength;
    uint32_t flags;
    int16_t severity;
  } cases[] = {
      {"", 0, 0, 1},
      {"Drive", 5, 2, 2},
      {"ABCDEFGHIJKLMNOP", 16, 6, 3},  // 16 characters, no terminator in the header
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> msg(sizeof(AdsLogHeader) + 6, 0x5A);
    // The header is filled in separately and copied over the front of the buffer; the 6 payload
    // bytes behind it keep the filler 0x5A and are compared at the end.
    AdsLogHeader h{};
    h.cbPayload = 6;
    // Flag 2 gives severity 2 and no flag gives 1. With 6, which is 4 and 2 together, the result
    // is 3, so the higher flag wins.
    h.msgCtrl = c.flags;
    // The bytes are copied without a terminator. A name of 16 characters fills the field, so the
    // reader has to stop at the field's end.
    std::memcpy(h.deviceName, c.name, c.nameLength);
    std::memcpy(msg.data(), &h, sizeof(h));
    MvEventEntityPtr r = MvEventStreamSerializer::CreateSendMessageStream(
        851, reinterpret_cast<const AdsLogHeader*>(msg.data()), static_cast<uint32_t>(msg.size()));
    ASSERT_TRUE(r) << c.name;
    uint64_t size = 0;
    ASSERT_TRUE(MvEventEntityCheck(r.get(), MvEventEntity::RecordSize(*r), &size)) << c.name;
    uint32_t e = c.nameLength ? 2 : 1;
    // Each entry takes 12 bytes, followed by the port, the name and one zero byte. "Drive" gives
    // 24 + 4 + 5 + 1 = 34; an empty name has a single entry and gives 12 + 4 + 0 + 1 = 17.
    uint32_t sourceSize = 12 * e + 4 + static_cast<uint32_t>(c.nameLength) + 1;
    // The fixed part is 120 bytes, and the 2 are the type code of the single argument.
    EXPECT_EQ(size, 120 + sourceSize + 2 + msg.size());
    EXPECT_EQ(r->severity, c.severity);
    EXPECT_EQ(r->eventId, 1u);
    EXPECT_EQ(r->sourceInfo.count, e);
    EXPECT_EQ(r->sourceInfo.size, sourceSize);
    const auto* b = reinterpret_cast<const uint8_t*>(r.get());
    uint32_t port = 0;
    // The port follows the entries: at byte 144 with two of them, at 132 with one.
    std::memcpy(&port, b + 120 + 12 * e, 4);
    EXPECT_EQ(port, 851u);
    if (c.nameLength) {
      // The string is read up to its zero byte, so the 16-character case also shows that a
      // terminator was added.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(b + 124 + 12 * e)), c.name);
    } else {
      EXPECT_EQ(b[124 + 12], 0);  // the spare byte is zero
    }
    EXPECT_EQ(r->arguments.count, 1u);
    uint16_t code = 0;
    std::memcpy(&code, b + r->arguments.typesOffset, 2);
    EXPECT_EQ(code, 20);
    EXPECT_EQ(r->arguments.dataLength, msg.size());
    // The argument holds the complete message, header included, and not just the payload.
    EXPECT_EQ(std::memcmp(b + r->arguments.dataOffset, msg.data(), msg.size()), 0);
  }
  AdsLogHeader h{};
  EXPECT_FALSE(MvEventStreamSerializer::CreateSendMessageStream(1, &h, 47));
}
