// Test consumers of the event logger core: a history logger, a publisher and an OS log that
// write every call into one shared journal, so that tests see what reached whom and in which
// order; and a wait on a clock that the test advances by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/history/IMvHistoryLogger.h"
#include "eventlogger/core/IOsEventLog.h"
#include "platform/OsTypes.h"
#include "platform/OsUserWait.h"

namespace MvTest {

// One call that reached a consumer: who ("history", "publisher", "oslog"), what, and the record.
struct Call {
  std::string who;
  std::string what;
  int category = 0;
  std::shared_ptr<MvEventEntity> event;
  int64_t value = 0;
};

class Journal {
 public:
  void Add(Call c) {
    std::lock_guard<std::mutex> lk(m_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lk(m_);
    return calls_;
  }
  size_t Count(const std::string& what) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = 0;
    for (auto& c : calls_) n += c.what == what;
    return n;
  }
  bool WaitFor(const std::string& what, size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      size_t k = 0;
      for (auto& c : calls_) k += c.what == what;
      return k >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_);
    calls_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Reference counts are kept but the objects belong to the test.
template <class Itf>
class Counted : public Itf {
 public:
  uint32_t MvAddRef() override { return ++refs; }
  uint32_t MvRelease() override { return --refs; }
  int32_t MvQueryInterface(const _GUID&, void** out) override {
    if (out) *out = nullptr;
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  std::atomic<int> refs{0};
};

class TestHistory : public Counted<MvEventLoggerUm::IMvHistoryLogger> {
 public:
  explicit TestHistory(Journal& j) : j_(j) {}
  void LogMessageRaised(std::shared_ptr<MvEventEntity> e) override { Log(1, e); }
  void LogAlarmRaised(std::shared_ptr<MvEventEntity> e) override { Log(2, e); }
  void LogAlarmCleared(std::shared_ptr<MvEventEntity> e) override { Log(3, e); }
  void LogAlarmDisposed(std::shared_ptr<MvEventEntity> e) override { Log(4, e); }
  void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> e) override { Log(5, e); }
  void ClearLoggedEvents2(ICommandResponse* r, int32_t, unsigned long length,
                          const void*) override {
    Request("clear", r, length);
  }
  void ExportLoggedEvents(ICommandResponse* r, int32_t, unsigned long length,
                          const void*) override {
    Request("export", r, length);
  }
  void GetLoggedEvents2(ICommandResponse* r, int32_t, unsigned long length, const void*) override {
    Request("get", r, length);
  }
  void GetLoggedEvents2(ICommandResponse* r, unsigned long count) override {
    Request("getcount", r, count);
  }
  std::vector<_GUID> GetLoggedEventClasses() override { return {}; }
  int32_t ReleaseActiveAlarms(long time) override {
    j_.Add({"history", "release", 0, nullptr, time});
    return 1;
  }
  int32_t ReleaseDatabase() override { return 0; }
  uint32_t GetLastUniqueId() override { return 0; }

  // The response of the last request, with a reference held, for the test to answer.
  MvEventLoggerCommon::ICommandResponse* lastResponse = nullptr;
  ~TestHistory() {
    if (lastResponse) lastResponse->MvRelease();
  }

 private:
  void Log(int category, std::shared_ptr<MvEventEntity> e) {
    j_.Add({"history", "event", category, std::move(e), 0});
  }
  void Request(const char* what, ICommandResponse* r, uint64_t value) {
    if (r) r->MvAddRef();
    if (lastResponse) lastResponse->MvRelease();
    lastResponse = r;
    j_.Add({"history", what, 0, nullptr, static_cast<int64_t>(value)});
  }
  Journal& j_;
};

class TestPublisher : public Counted<MvEventLoggerCommon::IMvEventPublisher> {
 public:
  explicit TestPublisher(Journal& j) : j_(j) {}
  void NotifyListener(MvEventLoggerCommon::EventCategory c,
                      std::shared_ptr<MvEventEntity> e) override {
    j_.Add({"publisher", "event", c, std::move(e), 0});
  }
  void NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseChangeReason) override {}
  void FireResetEventList(int64_t time) override { j_.Add({"publisher", "reset", 0, {}, time}); }
  void NotifyTranslationsChanged(bool) override {}
  void NotifyShutdown() override {}
  void SendPing() override { j_.Add({"publisher", "ping", 0, {}, 0}); }

 private:
  Journal& j_;
};

class TestOsLog : public Counted<MvEventLoggerUm::IOsEventLog> {
 public:
  explicit TestOsLog(Journal& j) : j_(j) {}
  void LogMessageRaised(std::shared_ptr<MvEventEntity> e) override { Log(1, e); }
  void LogAlarmRaised(std::shared_ptr<MvEventEntity> e) override { Log(2, e); }
  void LogAlarmCleared(std::shared_ptr<MvEventEntity> e) override { Log(3, e); }
  void LogAlarmConfirmed(std::shared_ptr<MvEventEntity> e) override { Log(5, e); }
  void LogAlarmDisposed(std::shared_ptr<MvEventEntity> e) override { Log(4, e); }

 private:
  void Log(int category, std::shared_ptr<MvEventEntity> e) {
    j_.Add({"oslog", "event", category, std::move(e), 0});
  }
  Journal& j_;
};

// A wait whose time is a clock the test advances. Signalled handles are seen at once; the
// time-out comes when the clock reaches the deadline. Advance returns once the waiting thread
// has looked at the new time.
class ManualClockWait {
 public:
  DWORD Wait(DWORD count, const HANDLE* handles, DWORD ms) {
    std::unique_lock<std::mutex> lk(m_);
    int64_t deadline = now_ + ms;
    for (;;) {
      lk.unlock();
      DWORD r = OsUserWaitForMultipleObjects(count, handles, FALSE, 0);
      lk.lock();
      if (r < count) return r;
      if (now_ >= deadline) return OS_WAIT_TIMEOUT;
      ++passes_;
      cv_.notify_all();
      cv_.wait_for(lk, std::chrono::milliseconds(2));
    }
  }
  void Advance(int64_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    // First one whole pass that began after the call, so that a handle signalled before it is
    // seen at the old time; then one pass at the new time.
    uint64_t seen = passes_;
    cv_.wait(lk, [&] { return passes_ >= seen + 2; });
    now_ += ms;
    seen = passes_;
    cv_.wait(lk, [&] { return passes_ >= seen + 1; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int64_t now_ = 0;
  uint64_t passes_ = 0;
};

}  // namespace MvTest
