// The client publisher of port 132: construction, subscribers, stored settings and fan-out.
// The requests it answers are in MvEventPublisherRequests.cpp.
#include "eventlogger/publishing/MvEventPublisher.h"

#include <new>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "ams/ports/AmsR3Port.h"
#include "eventlogger/streams/MvEventStreamSerializer.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::IMvAdsNotificationSettings;
using MvEventLoggerCommon::SerializedStream;

// Keeps one client object per subscribed address and copies events, broadcast records and
// translation changes into their queues. Subscriptions start and end through the device
// notification indications, and a failed delivery confirmation ends one too; settings stored
// earlier for an address are handed to its client on creation. Subscribers and settings have
// separate locks, held together just in AdsDeviceNotificationCon. Removed clients are destroyed
// after the lock is released, because that waits for their workers. The object starts with a count
// of 0, so its creator must add a reference, and the last MvRelease deletes it.
MvEventPublisher::MvEventPublisher(IAdsAdapter* adapter,
                                   MvEventLoggerCommon::IMvFormatter* formatter,
                                   MvEventLoggerCommon::IMvInternalLogger* logger)
    : m_formatter(formatter), m_adapter(adapter), m_logger(logger) {
  if (m_formatter) m_formatter->MvAddRef();
  if (m_logger) m_logger->MvAddRef();
  if (m_adapter) {
    m_adapter->MvAddRef();
    m_adapter->Adapt(this);
  }
  if (m_formatter) m_formatter->Init(this);
}

MvEventPublisher::~MvEventPublisher() {
  // No indication and no translation change reaches the object from here on.
  if (m_adapter) m_adapter->Adapt(nullptr);
  if (m_formatter) m_formatter->Init(nullptr);
  // Swapping the map out lets the clients be destroyed without holding the lock.
  std::unordered_map<AmsAddr_, std::unique_ptr<MvEventLoggerAdsClient>, AmsAddrHash> subscribers;
  {
    std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
    subscribers.swap(m_subscribers);
  }
  subscribers.clear();
  // The map owns one reference per entry, taken in StoreSettings.
  for (auto& [addr, settings] : m_settings)
    if (settings) settings->MvRelease();
  m_settings.clear();
  if (m_logger) m_logger->MvRelease();
  if (m_formatter) m_formatter->MvRelease();
  if (m_adapter) m_adapter->MvRelease();
}

// Stores plain pointers without adding references, unlike the constructor, so the caller must keep
// these objects alive.
void MvEventPublisher::Init(IMvEventHandler* handler, IMvEventLoggerRtProxy* proxy,
                            IMvHistoryLogger* history) {
  m_handler = handler;
  m_proxy = proxy;
  m_history = history;
}

uint32_t MvEventPublisher::MvAddRef() { return ++m_refCount; }

uint32_t MvEventPublisher::MvRelease() {
  // The count is kept in a local because the object may be gone by the time it is returned.
  uint32_t n = --m_refCount;
  if (n == 0) delete this;
  return n;
}

int32_t MvEventPublisher::MvQueryInterface(const _GUID& iid, void** out) {
  using namespace MvEventLoggerCommon;
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  // The casts matter: the two base classes sit at different addresses within the object, so the
  // caller must get the pointer that matches the interface.
  if (GuidEquals(iid, IID_IMvEventPublisher))
    *out = static_cast<IMvEventPublisher*>(this);
  else if (GuidEquals(iid, IID_IAdsAdaptee))
    *out = static_cast<IAdsAdaptee*>(this);
  else
    return MV_E_NOINTERFACE;
  MvAddRef();
  return MV_S_OK;
}

std::map<std::string, bool> MvEventPublisher::GetFeatures() {
  return {{"AdsNotificationFilter", true},
          {"GlobalTranslations", true},
          {"PreloadTranslations", true},
          {"UniqueId", true}};
}

// ---- subscribers and settings ----

IMvAdsNotificationSettings* MvEventPublisher::FindSettings(const AmsAddr_& addr) {
  std::lock_guard<std::mutex> lock(m_settingsLock);
  auto it = m_settings.find(addr);
  if (it == m_settings.end() || it->second == nullptr) return nullptr;
  // The reference is added under the lock; otherwise a replacement or removal on another thread
  // could free the settings before the caller uses them.
  it->second->MvAddRef();
  return it->second;
}

void MvEventPublisher::StoreSettings(const AmsAddr_& addr, IMvAdsNotificationSettings* settings) {
  IMvAdsNotificationSettings* old = nullptr;
  // Added before the old entry is released, so storing the same object again cannot free it: its
  // count goes from 1 to 2 and back to 1. The pointer must not be null.
  settings->MvAddRef();
  {
    std::lock_guard<std::mutex> lock(m_settingsLock);
    // Leaves an existing entry untouched, so the old pointer can still be picked up and released
    // outside the lock.
    auto [it, added] = m_settings.try_emplace(addr, settings);
    if (!added) {
      old = it->second;
      it->second = settings;
    }
  }
  if (old) old->MvRelease();
}

int32_t MvEventPublisher::AddClientForNotification(const AmsAddr_& addr, uint32_t& handle,
                                                   IMvAdsNotificationSettings* settings) {
  // Stays 0 on failure. Handles are counted from 1, so 0 stands for no subscription.
  handle = 0;
  std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
  if (m_subscribers.count(addr) != 0) return MvEventLoggerCommon::MV_E_ALREADYEXISTS;
  // The number is used up even when creating the client fails.
  uint32_t h = m_nextHandle.fetch_add(1);
  try {
    m_subscribers.emplace(addr, std::make_unique<MvEventLoggerAdsClient>(
                                    addr, h, m_adapter, m_formatter, settings, m_logger));
  } catch (...) {
    return MvEventLoggerCommon::MV_E_OUTOFMEMORY;
  }
  handle = h;
  return 0;
}

void MvEventPublisher::AdsAddDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId,
                                                   uint32_t group, uint32_t, AdsNotificationAttrib,
                                                   bool& handled) {
  handled = true;
  // Group 0 is refused; other groups all lead to the same subscription, and the offset and
  // attributes are ignored.
  if (group == 0) {
    m_adapter->AdsAddDeviceNotificationRes(addr, invokeId, ADSERR_DEVICE_INVALIDGRP, 0);
    return;
  }
  IMvAdsNotificationSettings* settings = FindSettings(addr);
  uint32_t handle = 0;
  int32_t r = AddClientForNotification(addr, handle, settings);
  // The answer carries just the low 16 bits of the error, for example when the address is already
  // subscribed.
  uint32_t result = r == 0 ? 0 : static_cast<uint32_t>(r) & 0xFFFF;
  // Answered before the translations are queued, so the client can learn its handle before samples
  // carrying it are produced.
  m_adapter->AdsAddDeviceNotificationRes(addr, invokeId, result, handle);
  if (r == 0 && settings != nullptr && settings->GetPreloadTranslations()) {
    std::shared_lock<std::shared_mutex> lock(m_subscriberLock);
    // Looked up again because the lock was free in between and the subscriber may have been
    // removed.
    auto it = m_subscribers.find(addr);
    if (it != m_subscribers.end()) it->second->NotifyTranslationsChanged(false);
  }
  // Gives back the reference from FindSettings; the client holds its own.
  if (settings) settings->MvRelease();
}

void MvEventPublisher::AdsDelDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId,
                                                   uint32_t, bool& handled) {
  std::unique_ptr<MvEventLoggerAdsClient> gone;
  {
    std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
    auto it = m_subscribers.find(addr);
    // Removal goes by address and ignores the handle. For an unknown address handled stays as it
    // was and no answer is sent.
    if (it == m_subscribers.end()) return;
    gone = std::move(it->second);
    // The stored settings remain, so a later subscription from this address uses them again.
    m_subscribers.erase(it);
  }
  handled = true;
  m_adapter->AdsDelDeviceNotificationRes(addr, invokeId, 0);
  // The subscriber's worker finishes outside the lock, so fan-out is not held up by it.
  gone.reset();
}

void MvEventPublisher::AdsDeviceNotificationCon(const AmsAddr_& addr, uint32_t, uint32_t result,
                                                bool& handled) {
  // A full mailbox at the subscriber's port is congestion, not a client that has gone: that one
  // notification is lost for it, as a full queue loses events, and the subscription stays.
  if (result == 0 || result == AMSERR_MAILBOX_FULL) return;
  std::unique_ptr<MvEventLoggerAdsClient> gone;
  IMvAdsNotificationSettings* settings = nullptr;
  {
    std::unique_lock<std::shared_mutex> subscribers(m_subscriberLock, std::defer_lock);
    std::unique_lock<std::mutex> stored(m_settingsLock, std::defer_lock);
    // Takes both locks without risk of deadlock, so subscriber and settings disappear in one step.
    std::lock(subscribers, stored);
    auto it = m_subscribers.find(addr);
    if (it != m_subscribers.end()) {
      gone = std::move(it->second);
      m_subscribers.erase(it);
      handled = true;
    }
    // Checked separately, because an address can have stored settings without a subscription.
    auto st = m_settings.find(addr);
    if (st != m_settings.end()) {
      settings = st->second;
      m_settings.erase(st);
      handled = true;
    }
  }
  if (settings) settings->MvRelease();
  gone.reset();
}

bool MvEventPublisher::HasSubscriber(const AmsAddr_& addr, uint32_t* handle) {
  std::shared_lock<std::shared_mutex> lock(m_subscriberLock);
  auto it = m_subscribers.find(addr);
  if (it == m_subscribers.end()) return false;
  if (handle) *handle = it->second->Handle();
  return true;
}

bool MvEventPublisher::WaitSubscribersIdle(uint32_t milliseconds) {
  std::shared_lock<std::shared_mutex> lock(m_subscriberLock);
  bool idle = true;
  // WaitFinished comes first so that every client is waited for even after one has timed out. The
  // time applies to each in turn: three busy clients with 100 ms can take 300 ms. Fan-out is
  // blocked meanwhile, as it needs the lock exclusively.
  for (auto& [addr, client] : m_subscribers) idle = client->WaitFinished(milliseconds) && idle;
  return idle;
}

// ---- fan-out ----

void MvEventPublisher::NotifyListener(MvEventLoggerCommon::EventCategory category,
                                      std::shared_ptr<MvEventEntity> event) {
  // Exclusive although the map is just read: one event reaches all queues before the next, so
  // concurrent callers cannot give subscribers different orders.
  std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
  for (auto& [addr, client] : m_subscribers) client->Execute(category, event);
}

void MvEventPublisher::NotifyListener(SerializedStream* stream) {
  if (stream == nullptr) return;
  // Takes ownership at once, so the record is freed on every path from here, including an empty
  // buffer or no subscribers.
  std::shared_ptr<SerializedStream> shared(stream);
  if (shared->m_buffer == nullptr) return;
  std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
  for (auto& [addr, client] : m_subscribers) client->Execute(shared);
}

void MvEventPublisher::Broadcast(SerializedStream&& stream) {
  if (stream.m_buffer == nullptr) return;  // not allocated: not sent
  // The jobs outlive this call, so the record moves to the heap. Without memory the broadcast is
  // dropped silently.
  auto* s = new (std::nothrow) SerializedStream(std::move(stream));
  if (s) NotifyListener(s);
}

void MvEventPublisher::NotifyDatabaseChanged(MvEventLoggerCommon::DatabaseChangeReason reason) {
  // The payload is 4 bytes whatever the enum's underlying type.
  uint32_t v = static_cast<uint32_t>(reason);
  Broadcast(MvEventStreamSerializer::CreateBroadcastStream(kRecordDatabaseChanged, &v, 4));
}

void MvEventPublisher::FireResetEventList(int64_t value) {
  Broadcast(MvEventStreamSerializer::CreateBroadcastStream(kRecordResetEventList, &value, 8));
  if (m_formatter) m_formatter->ClearSourceCache();
}

// Clients with preloading off ignore the call, so it is passed to all of them.
void MvEventPublisher::NotifyTranslationsChanged(bool reload) {
  std::unique_lock<std::shared_mutex> lock(m_subscriberLock);
  for (auto& [addr, client] : m_subscribers) client->NotifyTranslationsChanged(reload);
}

// The record is just queued when this returns; WaitSubscribersIdle can be used to wait for the
// workers.
void MvEventPublisher::NotifyShutdown() {
  Broadcast(MvEventStreamSerializer::CreateBroadcastStream(kRecordShutdown, nullptr, 0));
}

void MvEventPublisher::SendPing() {
  Broadcast(MvEventStreamSerializer::CreateBroadcastStream(kRecordPing, nullptr, 0));
}

}  // namespace MvEventLoggerUm
