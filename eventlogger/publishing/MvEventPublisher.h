// MvEventPublisher: the event logger's server for ADS clients on AMS port 132. It answers text,
// alarm and history requests (slow ones later, through a CommandResponse that a worker
// completes), keeps one subscriber per client address that added a device notification, keeps
// the notification settings each client stored before subscribing, and fans events and
// broadcast records out to all subscribers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "eventlogger/publishing/CommandResponse.h"
#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/base/IMvEventHandler.h"
#include "eventlogger/base/IMvEventLoggerRtProxy.h"
#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/history/IMvHistoryLogger.h"
#include "eventlogger/base/IMvInternalLogger.h"
#include "eventlogger/publishing/MvAdsNotificationSettings.h"
#include "eventlogger/publishing/MvEventLoggerAdsClient.h"
#include "eventlogger/base/MvFormatterInterfaces.h"
#include "eventlogger/streams/SerializedStream.h"

namespace MvEventLoggerUm {

struct AmsAddrHash {
  size_t operator()(const AmsAddr_& a) const { return std::hash<int64_t>()(a.AsInt64()); }
};

// Index groups of port 132.
enum MvPublisherGroup : uint32_t {
  kGroupAlarms = 100,
  kGroupHistory = 200,
  kGroupFeatures = 210,
  kGroupSettings = 300,
  kGroupExport = 500,
  kGroupClearHistory = 600,
  kGroupResources = 800,
};

class MvEventPublisher : public MvEventLoggerCommon::IMvEventPublisher, public IAdsAdaptee {
 public:
  MvEventPublisher(IAdsAdapter* adapter, MvEventLoggerCommon::IMvFormatter* formatter,
                   MvEventLoggerCommon::IMvInternalLogger* logger);

  // Must be called before the port is enabled; the history logger may be null.
  void Init(IMvEventHandler* handler, IMvEventLoggerRtProxy* proxy, IMvHistoryLogger* history);

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  // IMvEventPublisher
  void NotifyListener(MvEventLoggerCommon::EventCategory category,
                      std::shared_ptr<MvEventEntity> event) override;
  void NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseChangeReason reason) override;
  void FireResetEventList(int64_t value) override;
  void NotifyTranslationsChanged(bool reload) override;
  void NotifyShutdown() override;
  void SendPing() override;
  // Shares the record with every subscriber; the record is freed after the last one sent it.
  void NotifyListener(MvEventLoggerCommon::SerializedStream* stream);

  // IAdsAdaptee
  void AdsReadInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length, bool& handled) override;
  void AdsWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data, bool& handled) override;
  void AdsReadWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data,
                       bool& handled) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib,
                                   bool& handled) override;
  void AdsDelDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t handle,
                                   bool& handled) override;
  void AdsDeviceNotificationCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                                bool& handled) override;

  // Builds and sends the deferred answer of a request (called by CommandResponse).
  void CmdResponse(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t readLength, uint16_t command, uint16_t code, uint32_t error,
                   uint64_t size, const void* data);

  static std::map<std::string, bool> GetFeatures();

  // Whether the address has a subscriber, and its handle (tests and diagnostics).
  bool HasSubscriber(const AmsAddr_& addr, uint32_t* handle = nullptr);
  // Waits until every subscriber's worker is idle.
  bool WaitSubscribersIdle(uint32_t milliseconds);

 private:
  using Response = CommandResponse<MvEventPublisher>;
  ~MvEventPublisher() override;

  int32_t AddClientForNotification(const AmsAddr_& addr, uint32_t& handle,
                                   MvEventLoggerCommon::IMvAdsNotificationSettings* settings);
  // The requester's stored settings with a reference added, or null.
  MvEventLoggerCommon::IMvAdsNotificationSettings* FindSettings(const AmsAddr_& addr);
  void StoreSettings(const AmsAddr_& addr,
                     MvEventLoggerCommon::IMvAdsNotificationSettings* settings);
  void Broadcast(MvEventLoggerCommon::SerializedStream&& stream);

  // Requests (MvEventPublisherRequests.cpp).
  void CommandRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                      uint32_t readLength, uint32_t writeLength, const void* data);
  void TextRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                   const struct MvPublisherRequest& request);
  void SettingsRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                       uint32_t writeLength, const void* data);
  void ResourceRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, const void* data);
  void ActiveAlarms(const AmsAddr_& addr, uint32_t invokeId, uint32_t length);
  void Preload(const AmsAddr_& addr);
  // Answers a read-write request with a record: 1802 without bytes, 1797 with the needed
  // length when it exceeds the read length, else 0 and the record.
  void SendRecord(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                  const MvEventLoggerCommon::SerializedStream& record);
  // Answers with the data, or 1797 and the needed length when it exceeds the read length.
  void SendData(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength, uint32_t error,
                uint64_t size, const void* data);
  // A response object for a deferred answer with one reference, or null without memory.
  Response* NewResponse(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                        uint32_t readLength, uint16_t command);

  std::atomic<uint32_t> m_refCount{0};
  std::shared_mutex m_subscriberLock;  // guards m_subscribers (exclusive to change them)
  std::unordered_map<AmsAddr_, std::unique_ptr<MvEventLoggerAdsClient>, AmsAddrHash> m_subscribers;
  std::atomic<uint32_t> m_nextHandle{1};
  IMvEventHandler* m_handler = nullptr;
  IMvEventLoggerRtProxy* m_proxy = nullptr;
  IMvHistoryLogger* m_history = nullptr;
  MvEventLoggerCommon::IMvFormatter* m_formatter;
  IAdsAdapter* m_adapter;
  MvEventLoggerCommon::IMvInternalLogger* m_logger;
  std::mutex m_requestLock;  // lets one client read-write request run at a time
  std::mutex m_settingsLock;  // guards m_settings
  std::unordered_map<AmsAddr_, MvEventLoggerCommon::IMvAdsNotificationSettings*, AmsAddrHash>
      m_settings;
};

}  // namespace MvEventLoggerUm
