// Subscriber settings: reading the current and the older keys, holding the filter, validating.
#include "eventlogger/publishing/MvAdsNotificationSettings.h"

#include <new>

#include "eventlogger/filters/MvEventFilter.h"

namespace MvEventLoggerCommon {

// Keeps one subscriber's flags and at most one filter, and moves them between memory and the
// key/value streams. Reading starts from cleared settings, takes known keys in stream order and
// creates the filter only when its key appears; writing emits just what is set, so a missing key
// means off. Validation rests on the filter alone. The object owns one reference to its filter,
// which replacing, clearing and destruction give back through ReleaseFilter. With a controlling
// object, references are counted there and not here.
MvAdsNotificationSettings::~MvAdsNotificationSettings() { ReleaseFilter(); }

uint32_t MvAdsNotificationSettings::MvAddRef() {
  // A controlling object takes over the counting, so m_refCount stays 0 and the delete in
  // MvRelease is not reached.
  if (m_controlling) return m_controlling->MvAddRef();
  return InterlockedIncrement(&m_refCount);
}

uint32_t MvAdsNotificationSettings::MvRelease() {
  if (m_controlling) return m_controlling->MvRelease();
  // The count is kept in a local because no member may be read after the delete. It starts at 0,
  // so the creator has to take the first reference itself.
  ULONG n = InterlockedDecrement(&m_refCount);
  if (n == 0) delete this;
  return n;
}

int32_t MvAdsNotificationSettings::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  // Each interface is a separate base with its own address inside the object, so the cast has to
  // name the one asked for before the pointer becomes void.
  if (GuidEquals(iid, IID_IMvAdsNotificationSettings))
    *out = static_cast<IMvAdsNotificationSettings*>(this);
  else if (GuidEquals(iid, IID_IMvStreamSerializable))
    *out = static_cast<IMvStreamSerializable*>(this);
  else if (GuidEquals(iid, IID_IMvValidation))
    *out = static_cast<IMvValidation*>(this);
  else
    return MV_E_NOINTERFACE;
  MvAddRef();
  return MV_S_OK;
}

void MvAdsNotificationSettings::ReleaseFilter() {
  if (m_filter) m_filter->MvRelease();
  m_filter = nullptr;
}

int32_t MvAdsNotificationSettings::AddFilter(IMvEventFilterCommon* filter) {
  if (filter == nullptr) return MV_E_POINTER;
  IMvEventFilterCommand* cmd = nullptr;
  filter->MvQueryInterface(IID_IMvEventFilterCommand, reinterpret_cast<void**>(&cmd));
  // The query above has already taken a reference, so adding the filter that is held now does not
  // destroy it here. That reference then becomes the member's own.
  ReleaseFilter();
  m_filter = cmd;
  return MV_S_OK;
}

int32_t MvAdsNotificationSettings::Clear() {
  m_preloadTranslations = m_withoutNotification = m_unsupportedProtocol = false;
  ReleaseFilter();
  return MV_S_OK;
}

bool MvAdsNotificationSettings::Serialize(IMvStreamReader* reader) {
  if (reader == nullptr) return false;
  Clear();
  reader->StartObject();
  while (reader->ReadKey()) {
    if (reader->IsKey("filter")) {
      // A second filter key in the same stream reads into the filter made for the first.
      if (m_filter == nullptr) {
        auto* filter = new (std::nothrow) MvEventFilter(m_controlling);
        if (filter == nullptr) return false;
        if (m_controlling)
          m_controlling->MvAddRef();
        else
          filter->MvAddRef();
        m_filter = filter;
      }
      IMvStreamSerializable* ser = nullptr;
      if (m_filter->MvQueryInterface(IID_IMvStreamSerializable, reinterpret_cast<void**>(&ser)) ==
              MV_S_OK &&
          ser != nullptr) {
        ser->Serialize(reader);
        ser->MvRelease();
      }
    } else if (reader->IsKey("preloadTranslations3")) {
      reader->Value(m_preloadTranslations);
    } else if (reader->IsKey("preloadTranslations") || reader->IsKey("preloadTranslations2")) {
      // The value is read only to get past it to the next key. Order counts: preloadTranslations3
      // true followed by preloadTranslations2 ends with preloading off, the reverse with it on,
      // and both leave the unsupported flag set.
      bool ignored;
      reader->Value(ignored);
      m_preloadTranslations = false;
      m_unsupportedProtocol = true;
    } else if (reader->IsKey("withoutNotification")) {
      reader->Value(m_withoutNotification);
    }
    // Any other key: its value stays unread, so the next ReadKey fails and reading ends.
  }
  // The hook runs before EndObject, so whatever a derived class reads still belongs to this
  // object.
  OnSerialize(reader);
  return reader->EndObject();
}

bool MvAdsNotificationSettings::Serialize(IMvStreamWriter* writer) const {
  if (writer == nullptr) return false;
  writer->StartObject();
  if (m_preloadTranslations) writer->Key("preloadTranslations3"), writer->Value(true);
  if (m_withoutNotification) writer->Key("withoutNotification"), writer->Value(true);
  if (m_filter) {
    IMvStreamSerializable* ser = nullptr;
    if (m_filter->MvQueryInterface(IID_IMvStreamSerializable, reinterpret_cast<void**>(&ser)) ==
            MV_S_OK &&
        ser != nullptr) {
      // The key goes out only once the filter is known to be serializable, as a key without a
      // value would spoil the object.
      writer->Key("filter");
      ser->Serialize(writer);
      ser->MvRelease();
    }
  }
  OnSerialize(writer);
  return writer->EndObject();
}

int32_t MvAdsNotificationSettings::Validate(bool& valid, IMvValidationResult** result) {
  MvValidationResult* res = nullptr;
  if (result != nullptr) {
    res = new (std::nothrow) MvValidationResult("Valid", true);
    // This reference belongs to the caller. If the allocation failed, the caller gets null, but
    // the check still runs and valid is still set.
    if (res) res->MvAddRef();
    *result = res;
  }
  valid = true;
  if (m_filter) {
    IMvEventFilterCommon* common = nullptr;
    if (m_filter->MvQueryInterface(IID_IMvEventFilterCommon, reinterpret_cast<void**>(&common)) ==
            MV_S_OK &&
        common != nullptr) {
      common->Validate(valid);
      common->MvRelease();
    }
    if (!valid && res) res->Set("Filter settings are invalid!", false);
  }
  return MV_S_OK;
}

}  // namespace MvEventLoggerCommon
