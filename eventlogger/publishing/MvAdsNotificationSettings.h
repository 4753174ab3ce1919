// The settings a subscriber of the event logger's publisher sends with its subscription: whether
// it wants translations sent ahead, whether it wants no notifications at all, and the filter that
// selects its events. Read and written through the key/value streams.
#pragma once

#include "eventlogger/filters/MvEventFilterInterfaces.h"
#include "eventlogger/base/MvValidationResult.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvAdsNotificationSettings{
    0x688eeb11, 0x115c, 0x456a, {0x81, 0x69, 0x91, 0x57, 0x86, 0x75, 0x72, 0xe1}};

class IMvAdsNotificationSettings : public IMvUnknown {
 public:
  virtual bool GetPreloadTranslations() const = 0;
  virtual bool GetWithoutNotification() const = 0;
  virtual bool GetUnsupportedProtocol() const = 0;
  // The held filter without an added reference; null when none.
  virtual IMvEventFilterCommand* GetFilter() const = 0;

 protected:
  ~IMvAdsNotificationSettings() = default;
};

class MvAdsNotificationSettings : public IMvAdsNotificationSettings,
                                  public IMvStreamSerializable,
                                  public IMvValidation {
 public:
  explicit MvAdsNotificationSettings(IMvUnknown* controlling = nullptr)
      : m_controlling(controlling) {}

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  bool GetPreloadTranslations() const override { return m_preloadTranslations; }
  bool GetWithoutNotification() const override { return m_withoutNotification; }
  bool GetUnsupportedProtocol() const override { return m_unsupportedProtocol; }
  IMvEventFilterCommand* GetFilter() const override { return m_filter; }

  virtual ~MvAdsNotificationSettings();
  virtual int32_t AddFilter(IMvEventFilterCommon* filter);
  virtual int32_t Clear();
  bool Serialize(IMvStreamWriter* writer) const override;
  bool Serialize(IMvStreamReader* reader) override;
  int32_t Validate(bool& valid, IMvValidationResult** result) override;
  virtual void OnSerialize(IMvStreamWriter* writer) const {}
  virtual void OnSerialize(IMvStreamReader* reader) {}

 private:
  void ReleaseFilter();

  volatile ULONG m_refCount = 0;
  IMvUnknown* m_controlling;
  bool m_preloadTranslations = false;
  bool m_withoutNotification = false;
  bool m_unsupportedProtocol = false;
  IMvEventFilterCommand* m_filter = nullptr;
};

}  // namespace MvEventLoggerCommon
