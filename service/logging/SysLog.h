// CSysLog: the daemon's logger server on AMS port 100 of the local NetId. Every process of the
// system sends its ADS log messages as ADS DeviceNotifications to this port. The server turns each
// message into one line of text (the message's own format with its packed arguments, a
// per-device resource text, or an event text of the boot project's "CurrentEventMessages.xml"),
// hands the line to the system service's event sink when the message asks for it, and
// republishes every message to its own subscribers as a TSysLogRecord. A subscription's index
// group is the first sender port it wants to hear, its index offset the width of the port range.
//
// All indications, the logging and the pushes run on the receive thread of the logger's port; the
// last record and the event-message document are touched by no other thread.
#pragma once

#include <cstdint>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "ams/ads/AdsLogMessage.h"
#include "ams/endpoints/AdsR3.h"
#include "platform/CString.h"
#include "platform/OsUserGuid.h"
#include "service/base/SysEventSink.h"

// What the logger server needs of the system service.
class ISysLogOwner : public ISysEventSink {
 public:
  virtual ~ISysLogOwner() = default;
  // Version of the loaded kernel image; 0, or 1799 when none is loaded.
  virtual int GetAdsVersion(AdsVersion& version) = 0;
};

#pragma pack(push, 1)
// One published log message: 37 bytes plus the text length.
struct TSysLogRecord {
  int64_t timeStamp;  // FILETIME
  uint32_t msgCtrl;   // message flags as received
  uint32_t amsPort;   // sender's AMS port
  char deviceName[16];
  uint32_t cbText;  // text length without the NUL
  char text[1];     // the text and one NUL
};
#pragma pack(pop)
static_assert(sizeof(TSysLogRecord) == 37);
constexpr uint32_t kSysLogRecordHead = 36;

// Message flags of an ADS log message.
enum : uint32_t {
  ADSLOG_TYPE_MASK = 0x0007,
  ADSLOG_TO_EVENTLOG = 0x0010,
  ADSLOG_RESOURCE = 0x0040,
  ADSLOG_GENERIC_ID = 0x0100,
  ADSLOG_EVENT = 0x0400,
  ADSLOG_EVENT_SOURCE_NAME = 0x0800,
  ADSLOG_EVENT_SOURCE_ID = 0x1000,
  ADSLOG_LOGGER_TIME = 0x2000,
};

class CSysLog : public CAdsR3 {
 public:
  static constexpr uint16_t kPort = 100;
  // Most sub-message references expanded in one text (event texts may refer to each other).
  static constexpr int kMaxSubMessages = 64;
  static constexpr uint32_t kLanguage = 1033;

  // Without a service: nothing goes to an event sink, device information answers 1810.
  CSysLog();
  // For the system service: the owner is its sinks, which the logger keeps while it lives.
  explicit CSysLog(std::unique_ptr<ISysLogOwner> owner);
  explicit CSysLog(ISysLogOwner* service);
  ~CSysLog() override;

  // Own operations, in slot order.
  virtual void ClearEventMsgDoc();
  virtual int SendNotifications(AdsLogHeader& header, const std::string& text, uint16_t port);
  virtual void LogMessage(AdsLogHeader& header, const std::string& text, uint16_t port);

  void AmsDispatch(AmsCmd* frame) override;
  void AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override;
  void AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                                AdsNotificationStream* stream) override;
  void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                uint32_t result) override;
  int AdsGetWatchValue(uint32_t group, uint32_t offset, uint32_t& length, void* buffer) override;

  // The text of one message (header and payload as received, payload bounded by the caller);
  // false when the message is to be dropped.
  bool BuildMessageText(const AdsLogHeader& header, const uint8_t* payload, uint32_t payloadLength,
                        std::string& text);

  // The event text of an event id under a source GUID, in a language; empty when none.
  static std::string SearchEvent(const pugi::xml_document& doc, const _GUID& guid, uint32_t eventId,
                                 uint32_t language);
  // Expands "[E<id>]" and "[S{GUID}E<id>]" references in text (at most kMaxSubMessages).
  static void ReplaceSubMessages(std::string& text, const pugi::xml_document& doc,
                                 const _GUID& guid, uint32_t language);
  // Rewrites the "{k}" placeholders of an event format for the argument list ("%d%s..."); false
  // when a placeholder is missing or the list is not made of '%' pairs.
  static bool RewritePlaceholders(std::string& format, const std::string& arguments);

  const std::string& ResourceDir() const { return m_resourceDir; }
  const std::string& BootDir() const { return m_bootDir; }

 private:
  bool EventMessageText(const AdsLogHeader& header, const uint8_t* payload, uint32_t payloadLength,
                        std::string& text);

  TSysLogRecord* m_lastRecord = nullptr;
  std::string m_resourceDir;
  ISysLogOwner* m_service = nullptr;
  std::unique_ptr<ISysLogOwner> m_serviceLink;  // m_service when the logger owns it
  std::string m_bootDir;
  pugi::xml_document m_eventMsgDoc;
};
