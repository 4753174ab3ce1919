// One subscriber of port 132 on a port stand-in that records its notifications: batches and
// their samples, a backlog larger than one AMS frame, empty batches, unknown categories and
// the class preload of a history read.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "EventTestUtil.h"
#include "PublisherTestUtil.h"
#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/publishing/MvEventLoggerAdsClient.h"

using namespace MvEventLoggerUm;
using MvEventLoggerCommon::EventCategory;

namespace {

// Records every notification; the first one can be held until the test lets it go.
class RecordingAdapter : public MvTest::Counted<IAdsAdapter> {
 public:
  bool IsConnected() override { return true; }
  bool Connect() override { return true; }
  bool Disconnect() override { return true; }
  void EnableAmsPort() override {}
  void DisableAmsPort() override {}
  void Adapt(IAdsAdaptee*) override {}
  void* AdsAlloc(uint32_t) override { return nullptr; }
  void AdsFree(void*) override {}
  // The request and response stubs return 0, the ADS code for no error, and record nothing, so the
  // tests see notifications only.
  int AdsReadReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  void AdsReadInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  int AdsReadRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override { return 0; }
  void AdsReadCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, const void*) override {
    return 0;
  }
  void AdsWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteRes(const AmsAddr_&, uint32_t, uint32_t) override { return 0; }
  void AdsWriteCon(const AmsAddr_&, uint32_t, uint32_t) override {}
  int AdsReadWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      const void*) override {
    return 0;
  }
  void AdsReadWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       void*) override {}
  int AdsReadWriteRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    return 0;
  }
  void AdsReadWriteCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsAddDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int AdsDelDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t) override { return 0; }
  // Runs on the sender's side and blocks there while hold is set. The bytes are stored before the
  // wait, so WaitSent can already see a notification whose call has not returned yet.
  int AdsDeviceNotificationReq(const AmsAddr_&, uint32_t, uint32_t length,
                               const AdsNotificationStream* stream) override {
    std::unique_lock<std::mutex> lk(m);
    auto* p = reinterpret_cast<const uint8_t*>(stream);
    // Stored as the frame data: the u32 length, then the stream.
    std::vector<uint8_t> d(4);
    std::memcpy(d.data(), &length, 4);
    d.insert(d.end(), p, p + length);
    sent.push_back(std::move(d));
    cv.notify_all();
    // The wait gives up the mutex, otherwise WaitSent, Sent and Release could not get in while a
    // notification is held. The condition is tested first, so with hold false the call returns at
    // once.
    cv.wait(lk, [&] { return !hold; });
    return 0;
  }
  AmsAddr_ GetAmsAddress() override { return AmsAddr_("5.1.2.3.1.1", 132); }
  // All eight bytes differ, so a shifted or byte-swapped time in the stream would not compare
  // equal.
  int64_t GetAdsTime() override { return 0x0102030405060708; }

  // True once at least n notifications are stored, false after 60 seconds. More than n may be
  // there by the time it returns.
  bool WaitSent(size_t n) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return sent.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lk(m);
    hold = false;
    // Senders and tests wait on the same condition variable, so all are woken and each checks its
    // own condition.
    cv.notify_all();
  }
  // Hands out a copy made under the lock, so a test can index it while further notifications are
  // being added.
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard<std::mutex> lk(m);
    return sent;
  }

  // Set by a test before its first Execute and cleared through Release, which takes the lock and
  // wakes the held sender.
  bool hold = false;

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> sent;
};

std::shared_ptr<MvEventEntity> Event(uint32_t id, size_t jsonSize = 0,
                                     const _GUID& cls = MvTest::kClassA) {
  MvTest::EventFields s;
  s.eventClass = cls;
  s.eventId = id;
  // The text is a quoted JSON string, so it is two bytes longer than jsonSize. With 0 the field
  // keeps its default.
  if (jsonSize) s.json = "\"" + std::string(jsonSize, 'x') + "\"";
  MvTest::EventRecord r = MakeEvent(s);
  return MvEventEntityShare(r.get());
}

// Each test gets a fresh fixture, so the record starts empty. The clients are locals of the test
// bodies and are destroyed before the adapter and formatter they point to.
struct Subscriber : ::testing::Test {
  RecordingAdapter adapter;
  MvTest::TestFormatter formatter;
  AmsAddr_ addr{"5.1.2.3.1.1", 33000};
};

}  // namespace

TEST_F(Subscriber, BacklogLargerThanAFrameGoesOutInSeveralNotifications) {
  auto client =
      std::make_unique<MvEventLoggerAdsClient>(addr, 9, &adapter, &formatter, nullptr, nullptr);
  // The first notification is held, so that the big events pile up into one batch.
  adapter.hold = true;
  client->Execute(EventCategory::MessageSent, Event(1));
  // Event 1 must be on its way alone before the big events are queued; otherwise it could share a
  // batch with them and the loop below, which skips the first notification, would miss some.
  ASSERT_TRUE(adapter.WaitSent(1));
  // 3 MiB each, so the three alarms bring more than 9 MiB of JSON to be split.
  const size_t big = 3u << 20;
  for (uint32_t id = 2; id <= 4; ++id) client->Execute(EventCategory::AlarmRaised, Event(id, big));
  adapter.Release();
  ASSERT_TRUE(client->WaitFinished(60000));  // megabytes of JSON on a loaded machine
  auto sent = adapter.Sent();
  std::vector<uint32_t> ids;
  for (size_t i = 1; i < sent.size(); ++i) {
    // The 4 taken off is the length prefix that the adapter put in front, not part of the
    // notification.
    EXPECT_LE(sent[i].size() - 4, MvEventLoggerAdsClient::kMaxNotification);
    for (const MvTest::Sample& s : MvTest::Samples(sent[i])) {
      EXPECT_EQ(s.handle, 9u);
      EXPECT_EQ(s.Code(), 1);
      // The event id is at offset 16 of the event record, behind the 12-byte header. Comparing the
      // collected ids shows that splitting neither loses, repeats nor reorders events.
      ids.push_back(s.U32(12 + 16));
    }
  }
  EXPECT_GE(sent.size(), 3u);  // the held one, then the backlog in at least two
  EXPECT_EQ(ids, (std::vector<uint32_t>{2, 3, 4}));
}

TEST_F(Subscriber, EmptyBatchAndUnknownCategory) {
  auto client =
      std::make_unique<MvEventLoggerAdsClient>(addr, 3, &adapter, &formatter, nullptr, nullptr);
  // A record without bytes writes nothing: the notification still goes, 25 bytes, no samples.
  client->Execute(std::make_shared<MvEventLoggerCommon::SerializedStream>());
  ASSERT_TRUE(adapter.WaitSent(1));
  std::vector<uint8_t> empty = adapter.Sent()[0];
  ASSERT_EQ(empty.size(), 4u + 25);
  // Starts at 1 so that the expected 0 has to come from the stream. Behind the 4-byte prefix the
  // time is at offset 4 and the sample count at 12.
  uint32_t count = 1;
  std::memcpy(&count, empty.data() + 4 + 12, 4);
  EXPECT_EQ(count, 0u);
  int64_t time = 0;
  std::memcpy(&time, empty.data() + 4 + 4, 8);
  EXPECT_EQ(time, 0x0102030405060708);

  // A category outside the known ones is not dropped: the event goes out with code 0xFFFF. The
  // first notification has already been seen, so this one is the second entry.
  client->Execute(static_cast<EventCategory>(9), Event(1));
  ASSERT_TRUE(adapter.WaitSent(2));
  auto s = MvTest::Samples(adapter.Sent()[1]);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Code(), 0xFFFF);
}

TEST_F(Subscriber, PreloadSendsOnlyUnknownClassesInOneSample) {
  auto client =
      std::make_unique<MvEventLoggerAdsClient>(addr, 5, &adapter, &formatter, nullptr, nullptr);
  _GUID other = MvTest::kClassA;
  // Flipping one bit gives a second class id that differs from kClassA.
  other.Data1 ^= 1;
  client->PreloadEventClasses({MvTest::kClassA, other});
  ASSERT_TRUE(adapter.WaitSent(1));
  auto s = MvTest::Samples(adapter.Sent()[0]);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Code(), 850);
  // The body length at offset 8 bounds the text at 12. The classes appear in the order in which
  // they were asked for.
  EXPECT_EQ(s[0].Text(12, s[0].U32(8)),
            "<MvEventSources><EventClass Id=\"" + MvTest::TestFormatter::Cls(MvTest::kClassA) +
                "\"/><EventClass Id=\"" + MvTest::TestFormatter::Cls(other) +
                "\"/></MvEventSources>");
  client->PreloadEventClasses({other, MvTest::kClassA});  // all known: nothing
  // Gives an unwanted notification up to a second to show itself before the count is checked; the
  // result of the wait does not matter.
  client->WaitFinished(1000);
  EXPECT_EQ(adapter.Sent().size(), 1u);
}
