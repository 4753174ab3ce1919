// MvEventLoggerAdsClient: one subscriber of the client publisher on AMS port 132. What the
// publisher fans out (events, broadcast records, translation changes) becomes jobs on the
// subscriber's own queue; its worker packs each batch into ADS device notifications, one sample
// per job. With translation preload on, the translations and each event class's description go
// out before the first event that needs them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "ams/defs/AmsDef.h"
#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/base/IMvInternalLogger.h"
#include "eventlogger/base/JobQueueGeneric.h"
#include "eventlogger/publishing/MvAdsNotificationSettings.h"
#include "eventlogger/base/MvFormatterInterfaces.h"
#include "eventlogger/streams/MvStreamBuffer.h"
#include "eventlogger/streams/SerializedStream.h"

namespace MvEventLoggerUm {

struct GuidHash {
  size_t operator()(const _GUID& g) const;
};
struct GuidEq {
  bool operator()(const _GUID& a, const _GUID& b) const;
};

// One job of a subscriber: writes one sample record into the notification buffer.
class JobItemBase {
 public:
  explicit JobItemBase(std::function<void()> onError = {}) : m_onError(std::move(onError)) {}
  virtual ~JobItemBase() = default;
  // Bytes written at the buffer's write position; 0 for nothing.
  virtual uint32_t Execute(MvEventLoggerCommon::MvStreamBuffer<unsigned int>& buffer) = 0;
  void OnError() {
    if (m_onError) m_onError();
  }

 private:
  std::function<void()> m_onError;
};

class MvEventLoggerAdsClient {
 public:
  using Job = std::unique_ptr<JobItemBase>;
  static constexpr uint64_t kQueueCapacity = 2048;
  // XML larger than this is not sent as translations or class descriptions.
  static constexpr uint64_t kMaxXml = 0x10000000;
  // Samples are packed into one notification while it stays below this size; a backlog that
  // is larger goes out in several notifications.
  static constexpr uint64_t kMaxNotification = AMS_MAX_FRAME_SIZE - 1024;

  MvEventLoggerAdsClient(const AmsAddr_& address, uint32_t handle, IAdsAdapter* adapter,
                         MvEventLoggerCommon::IMvFormatter* formatter,
                         MvEventLoggerCommon::IMvAdsNotificationSettings* settings,
                         MvEventLoggerCommon::IMvInternalLogger* logger);
  virtual ~MvEventLoggerAdsClient();
  MvEventLoggerAdsClient(const MvEventLoggerAdsClient&) = delete;
  MvEventLoggerAdsClient& operator=(const MvEventLoggerAdsClient&) = delete;

  uint32_t Handle() const { return m_handle; }

  void Execute(MvEventLoggerCommon::EventCategory category, std::shared_ptr<MvEventEntity> event);
  void Execute(std::shared_ptr<MvEventLoggerCommon::SerializedStream> stream);
  void NotifyTranslationsChanged(bool reload);
  void PreloadEventClasses(const std::vector<_GUID>& classes);

  // True when the worker is idle or becomes idle within the time given.
  bool WaitFinished(uint32_t milliseconds) { return m_queue->WaitFinished(milliseconds); }

 private:
  void OnNotification(std::deque<Job> batch);
  void OnTranslationsError();
  void OnClassError(const _GUID& cls);
  bool PreloadOn() const;
  // Sends the notification of the current buffer with `samples` samples.
  void Send(uint32_t samples);

  AmsAddr_ m_address;
  uint32_t m_handle;
  IAdsAdapter* m_adapter;
  MvEventLoggerCommon::IMvFormatter* m_formatter;
  MvEventLoggerCommon::IMvAdsNotificationSettings* m_settings;
  MvEventLoggerCommon::IMvInternalLogger* m_logger;
  MvEventLoggerCommon::SerializedStream* m_buffer;
  std::mutex m_preloadLock;  // guards m_knownClasses and m_translationsQueued
  std::unordered_set<_GUID, GuidHash, GuidEq> m_knownClasses;
  bool m_translationsQueued = false;
  std::atomic<bool> m_preloadDisabled{false};
  // Last, so that the worker stops before anything it uses goes away.
  std::unique_ptr<MvEventLoggerCommon::JobQueueGeneric<Job>> m_queue;
};

}  // namespace MvEventLoggerUm
