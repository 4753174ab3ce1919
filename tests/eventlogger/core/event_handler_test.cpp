// The event handler: the active-alarm list through raise, clear, confirm and dispose, matching by
// key with object id 0, the fan-out order, history requests, and the idle ping on a test clock.
#include <gtest/gtest.h>

#include <memory>

#include "EventTestUtil.h"
#include "LoggerTestUtil.h"
#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/core/MvEventHandler.h"

using MvEventLoggerUm::MvEventHandler;
using MvTest::EventFields;
using MvTest::MakeEvent;

namespace {

// The same time goes into all four time fields, so a later check can tell which fields the handler
// took from a request and which it kept from the stored alarm. The object id is written straight
// into the finished record.
MvTest::EventRecord Alarm(uint32_t eventId, uint32_t objectId, uint8_t raised, uint16_t state,
                          uint64_t time = 0) {
  EventFields s;
  s.eventClass = MvTest::kClassA;
  s.eventId = eventId;
  s.type = 1;
  s.raised = raised;
  s.confirmationState = state;
  s.timeRaised = s.timeCleared = s.timeConfirmed = s.timeDisposed = time;
  s.sourceName = "Drive";
  MvTest::EventRecord r = MakeEvent(s);
  const_cast<MvEventEntity*>(r.get())->objectId = objectId;
  return r;
}

// The handler's methods take a mutable record while MakeEvent's result gives a const view. The
// pointer is borrowed, so r has to outlive each use of it.
MvEventEntity* E(MvTest::EventRecord& r) { return const_cast<MvEventEntity*>(r.get()); }

// The three consumers write to one shared journal, which makes the order of calls between them
// visible. The journal is declared first because the consumers keep a reference to it: it is built
// before them and destroyed after them.
struct Handler : ::testing::Test {
  MvTest::Journal journal;
  MvTest::TestHistory history{journal};
  MvTest::TestPublisher publisher{journal};
  MvTest::TestOsLog oslog{journal};
  MvTest::ManualClockWait clock;
  MvEventHandler* h = nullptr;

  void SetUp() override {
    // The wait function is replaced by the manual clock, so the handler's idle time moves when a
    // test calls Advance and not with real time.
    h = new MvEventHandler(
        &publisher, &history, &oslog,
        [this](DWORD n, const HANDLE* hs, DWORD ms) { return clock.Wait(n, hs, ms); });
    h->MvAddRef();
  }
  // The handler's release has to give back every reference it took on its consumers. A count left
  // above zero here means a leaked reference, whichever test caused it.
  void TearDown() override {
    if (h) h->MvRelease();
    EXPECT_EQ(history.refs, 0);
    EXPECT_EQ(publisher.refs, 0);
    EXPECT_EQ(oslog.refs, 0);
  }
  // The keys are returned in list order, and the tests compare them in that order, so a change to
  // how the list is sorted shows up here too.
  std::vector<std::pair<uint32_t, uint32_t>> Active() {
    std::vector<std::pair<uint32_t, uint32_t>> keys;
    for (auto& e : h->GetActiveEventEntities()) keys.emplace_back(e->eventId, e->objectId);
    return keys;
  }
  using Keys = std::vector<std::pair<uint32_t, uint32_t>>;
};

}  // namespace

TEST_F(Handler, FanOutReachesHistoryThenPublisherThenOsLogWithOneCopy) {
  MvTest::EventRecord m = Alarm(3, 0, 0, 0, 1234);
  // Alarm builds a record of type 1; type 0 turns it into a message.
  E(m)->eventType = 0;
  ASSERT_EQ(h->OnNewMessage(E(m)), 0);
  auto calls = journal.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].who, "history");
  EXPECT_EQ(calls[1].who, "publisher");
  EXPECT_EQ(calls[2].who, "oslog");
  for (auto& c : calls) {
    EXPECT_EQ(c.category, 1);
    EXPECT_EQ(c.event.get(), calls[0].event.get());  // one shared copy
  }
  EXPECT_NE(calls[0].event.get(), E(m));  // a copy, not the caller's record
  // RecordSize covers the variable part behind the fixed fields as well, so the source name is
  // compared too.
  EXPECT_EQ(std::memcmp(calls[0].event.get(), E(m), MvEventEntity::RecordSize(*E(m))), 0);
  EXPECT_TRUE(Active().empty());  // messages never enter the list
}

TEST_F(Handler, AlarmSequencesKeepTheListRight) {
  // Raise 1/5, raise 2/7 waiting for confirmation.
  MvTest::EventRecord a = Alarm(1, 5, 1, 2), b = Alarm(2, 7, 1, 2);
  ASSERT_EQ(h->OnAlarmRaised(E(a)), 0);
  ASSERT_EQ(h->OnAlarmRaised(E(b)), 0);
  EXPECT_EQ(Active(), (Keys{{1, 5}, {2, 7}}));

  // Clear of a waiting alarm keeps it with the new raised flag and cleared time.
  MvTest::EventRecord clr = Alarm(1, 5, 0, 2, 777);
  ASSERT_EQ(h->OnAlarmCleared(E(clr)), 0);
  auto list = h->GetActiveEventEntities();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->raised, 0);
  EXPECT_EQ(list[0]->timeCleared, 777u);
  // The confirmation of the cleared alarm removes it; the handed-on record is the stored one.
  journal.Clear();
  // Every time field of this request holds 888 and its raised flag is 1, both unlike the stored
  // alarm. The handler looks up the alarm by key and takes over the state and the confirmation
  // time. The stored raised flag of 0 then decides that the alarm leaves the list.
  MvTest::EventRecord conf = Alarm(1, 5, 1 /* ignored */, 3, 888);
  ASSERT_EQ(h->OnAlarmConfirmed(E(conf)), 0);
  EXPECT_EQ(Active(), (Keys{{2, 7}}));
  auto calls = journal.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].category, 5);
  EXPECT_EQ(calls[0].event->raised, 0);
  EXPECT_EQ(calls[0].event->confirmationState, 3);
  EXPECT_EQ(calls[0].event->timeConfirmed, 888u);
  // 777 comes from the earlier clear. A handler that passed the request on unchanged would give
  // 888 here.
  EXPECT_EQ(calls[0].event->timeCleared, 777u);

  // Confirming a raised alarm keeps it; its later clear with state 3 removes it.
  MvTest::EventRecord conf2 = Alarm(2, 7, 1, 3);
  ASSERT_EQ(h->OnAlarmConfirmed(E(conf2)), 0);
  EXPECT_EQ(Active(), (Keys{{2, 7}}));
  // The order is reversed now: confirmation came first, so the clear arrives with state 3 and
  // nothing is left to wait for. With state 2 it would have stayed, as 1/5 did above.
  MvTest::EventRecord clr2 = Alarm(2, 7, 0, 3);
  ASSERT_EQ(h->OnAlarmCleared(E(clr2)), 0);
  EXPECT_TRUE(Active().empty());

  // Disposing a waiting alarm hands on state 4 and removes it.
  MvTest::EventRecord c = Alarm(9, 1, 1, 2);
  ASSERT_EQ(h->OnAlarmRaised(E(c)), 0);
  journal.Clear();
  // The request still says state 2; the 4 seen by the consumers is set by the handler.
  MvTest::EventRecord disp = Alarm(9, 1, 0, 2, 999);
  ASSERT_EQ(h->OnDisposedActiveAlarm(E(disp)), 0);
  EXPECT_TRUE(Active().empty());
  calls = journal.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].category, 4);
  EXPECT_EQ(calls[0].event->confirmationState, 4);
  EXPECT_EQ(calls[0].event->timeDisposed, 999u);
}

// An object id of 0 is a wildcard on either side of the comparison, in the request or in the
// stored alarm. Two different non-zero ids do not match.
TEST_F(Handler, ObjectIdZeroMatchesAnyObjectAndUnknownKeysReachNoOne) {
  MvTest::EventRecord a = Alarm(1, 5, 1, 0), b = Alarm(2, 0, 1, 0), c = Alarm(3, 4, 1, 0);
  ASSERT_EQ(h->OnAlarmRaised(E(a)), 0);
  ASSERT_EQ(h->OnAlarmRaised(E(b)), 0);
  ASSERT_EQ(h->OnAlarmRaised(E(c)), 0);
  // The keys of a cycle under the old comparison are all found.
  EXPECT_EQ(Active(), (Keys{{2, 0}, {3, 4}, {1, 5}}));
  MvTest::EventRecord clrAny = Alarm(1, 0, 0, 0);  // object id 0 finds 1/5
  EXPECT_EQ(h->OnAlarmCleared(E(clrAny)), 0);
  MvTest::EventRecord clrObj = Alarm(2, 9, 0, 0);  // stored object id 0 matches 9
  EXPECT_EQ(h->OnAlarmCleared(E(clrObj)), 0);
  EXPECT_EQ(Active(), (Keys{{3, 4}}));

  journal.Clear();
  // 3/5 fails against the stored 3/4 because both object ids are set and differ. 8/0 would accept
  // any object, but no alarm with event id 8 is stored.
  MvTest::EventRecord wrongObj = Alarm(3, 5, 0, 0), unknown = Alarm(8, 0, 0, 0);
  EXPECT_EQ(h->OnAlarmCleared(E(wrongObj)), MvEventLoggerUm::MV_E_INVALIDARG);
  EXPECT_EQ(h->OnAlarmConfirmed(E(unknown)), MvEventLoggerUm::MV_E_INVALIDARG);
  EXPECT_EQ(h->OnDisposedActiveAlarm(E(unknown)), MvEventLoggerUm::MV_E_INVALIDARG);
  EXPECT_EQ(h->OnAlarmRaised(nullptr), MvEventLoggerCommon::MV_E_POINTER);
  EXPECT_EQ(h->OnNewMessage(nullptr), MvEventLoggerCommon::MV_E_POINTER);
  // Refused calls must return before the fan-out, otherwise consumers would hear of changes to
  // alarms that are not in the list.
  EXPECT_TRUE(journal.Calls().empty());
}

TEST_F(Handler, RaiseOfAPresentAlarmReplacesItAndIsHandedOnAgain) {
  MvTest::EventRecord a = Alarm(1, 5, 1, 2, 10), again = Alarm(1, 5, 1, 2, 20);
  ASSERT_EQ(h->OnAlarmRaised(E(a)), 0);
  ASSERT_EQ(h->OnAlarmRaised(E(again)), 0);
  auto list = h->GetActiveEventEntities();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->timeRaised, 20u);
  // Two raises to three consumers each make 6 calls: the second raise is not swallowed as a
  // duplicate.
  EXPECT_EQ(journal.Count("event"), 6u);
}

TEST_F(Handler, AlarmHandlingStartEmptiesTheListFirst) {
  MvTest::EventRecord a = Alarm(1, 1, 1, 0), b = Alarm(2, 2, 1, 0), c = Alarm(3, 3, 1, 0);
  h->OnAlarmRaised(E(a));
  h->OnAlarmRaised(E(b));
  h->OnAlarmRaised(E(c));
  journal.Clear();
  ASSERT_EQ(h->OnAlarmHandlingStarted(4242), 0);
  EXPECT_TRUE(Active().empty());
  auto calls = journal.Calls();
  // Two calls in total means that the three dropped alarms are not reported one by one as cleared
  // or disposed. Consumers learn of it from the reset, which carries the start time.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "release");
  EXPECT_EQ(calls[0].value, 4242);
  EXPECT_EQ(calls[1].what, "reset");
  EXPECT_EQ(calls[1].value, 4242);
}

TEST_F(Handler, HistoryRequestsArePassedOn) {
  char body[4] = {};
  EXPECT_EQ(h->ExportLoggedEvents(nullptr, 1, 4, body), 0);
  EXPECT_EQ(h->ExportLoggedEvents(nullptr, 1, 4, nullptr), MvEventLoggerCommon::MV_E_POINTER);
  EXPECT_EQ(h->GetLoggedEvents2(nullptr, 1, 4, nullptr), MvEventLoggerCommon::MV_E_POINTER);
  EXPECT_EQ(h->ClearLoggedEvents2(nullptr, 0, 4, body), 0);
  EXPECT_EQ(h->GetLoggedEvents2(nullptr, 1, 4, body), 0);
  EXPECT_EQ(h->GetLoggedEvents2(nullptr, 77), 0);
  auto calls = journal.Calls();
  // Six requests were made and four arrive: the two with a null body are turned down before the
  // history sees them. The short form of GetLoggedEvents2 has no body to check and arrives as a
  // count request.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].what, "export");
  EXPECT_EQ(calls[1].what, "clear");
  EXPECT_EQ(calls[2].what, "get");
  EXPECT_EQ(calls[3].what, "getcount");
  EXPECT_EQ(calls[3].value, 77);
}

TEST_F(Handler, PingsAfterEveryHalfSecondWithoutEvents) {
  // The steps end at 1200 ms, so the 500 ms limit is reached twice, at 500 and at 1000, which
  // gives two pings.
  for (int i = 0; i < 12; ++i) clock.Advance(100);  // 1.2 s idle
  EXPECT_EQ(journal.Count("ping"), 2u);
  journal.Clear();
  MvTest::EventRecord m = Alarm(1, 0, 0, 0);
  E(m)->eventType = 0;
  // The same 1.2 s passes, but an event before each 100 ms step restarts the idle time, so it does
  // not get near 500 ms.
  for (int i = 0; i < 12; ++i) {
    h->OnNewMessage(E(m));
    clock.Advance(100);
  }
  EXPECT_EQ(journal.Count("ping"), 0u);
}

// Events succeed with no one to receive them, since the active list works without consumers. A
// history request needs the history to answer it and therefore fails.
TEST(HandlerWithoutConsumers, EventsAndRequestsNeedNoHistoryOrPublisher) {
  auto* h = new MvEventHandler(nullptr, nullptr, nullptr);
  h->MvAddRef();
  MvTest::EventRecord a = Alarm(1, 5, 1, 0);
  EXPECT_EQ(h->OnAlarmRaised(E(a)), 0);
  EXPECT_EQ(h->OnAlarmHandlingStarted(1), 0);
  char body[4] = {};
  EXPECT_EQ(h->ExportLoggedEvents(nullptr, 1, 4, body), MvEventLoggerCommon::MV_E_FAIL);
  EXPECT_EQ(h->ClearLoggedEvents2(nullptr, 1, 4, body), MvEventLoggerCommon::MV_E_FAIL);
  void* itf = nullptr;
  EXPECT_EQ(h->MvQueryInterface(MvEventLoggerUm::IID_IMvEventHandler, &itf), 0);
  EXPECT_EQ(itf, static_cast<MvEventLoggerUm::IMvEventHandler*>(h));
  // A successful query hands out a reference of its own, which is given back here; the one from
  // MvAddRef is still held.
  h->MvRelease();
  // itf still holds the pointer of the first query, so the null below shows that a failed query
  // overwrites it. No reference was added, hence no release for it.
  EXPECT_EQ(h->MvQueryInterface(MvEventLoggerUm::IID_IAdsAdaptee, &itf),
            MvEventLoggerCommon::MV_E_NOINTERFACE);
  EXPECT_EQ(itf, nullptr);
  h->MvRelease();
}
