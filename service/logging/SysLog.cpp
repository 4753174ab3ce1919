// The logger server on AMS port 100 (see SysLog.h): port, ADS indications, message input,
// logging and publishing. The event-message texts are in SysLogEventText.cpp.
#include "service/logging/SysLog.h"

#include <cstring>
#include <new>

#include "sysutil/adslogtext/AdsLogStringEx.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {

// Receives log messages as ADS notifications, makes a line of text from each, and passes it on to
// the event sink and to subscribers. AdsDeviceNotificationInd drives this: BuildMessageText makes
// the text, LogMessage reports it if the flags ask for that, and SendNotifications stores it as
// the last record and triggers the watches. AdsGetWatchValue then serves that one record to the
// subscriptions whose port range fits. The record is replaced with each message, so it must be
// complete before the watches are updated.
constexpr const char* kDefaultResourceDir = "/usr/local/etc/Morvane/3.1/Target/Resource/";
constexpr uint32_t kNoServiceResult = 1810;  // invalid state
constexpr const char* kIllegalFormat = "Error in system logger: illegal message format";

std::string DeviceName(const AdsLogHeader& header) {
  // The field has a fixed size and may be filled to the end without a NUL, so the length is
  // bounded by the field.
  return std::string(header.deviceName, strnlen(header.deviceName, sizeof(header.deviceName)));
}

}  // namespace

CSysLog::CSysLog() : CSysLog(static_cast<ISysLogOwner*>(nullptr)) {}

CSysLog::CSysLog(ISysLogOwner* service)
    : CAdsR3(kPort, 0, "MorvSysSrv.exe", 1), m_service(service) {
  AppendPortName("SysLog");
  // File names are appended directly to both directories, so a path must end in a slash, as the
  // default does.
  if (!MorvReg::ReadRegPath(m_resourceDir, eMorvRegResourcePath, false))
    m_resourceDir = kDefaultResourceDir;
  // An empty boot directory is a valid state: EventMessageText then gives event messages an empty
  // text.
  if (!MorvReg::ReadRegPath(m_bootDir, eMorvRegBootPath, false)) m_bootDir.clear();
  InitWatchServer(0, 1);
}

CSysLog::CSysLog(std::unique_ptr<ISysLogOwner> owner) : CSysLog(owner.get()) {
  // The delegated constructor has already stored the raw pointer, which stays valid across the
  // move. The member is destroyed after the destructor body, so the service outlives the
  // disconnect there.
  m_serviceLink = std::move(owner);
}

CSysLog::~CSysLog() {
  // The receive thread uses the record and the document: it ends first.
  AmsDisconnect();
  // The watches end before the record that AdsGetWatchValue reads is freed.
  ShutdownWatchServer();
  ::operator delete(m_lastRecord, std::nothrow);
  m_lastRecord = nullptr;
}

// The emptied document makes EventMessageText load the file again at the next event message, which
// is how changed event texts are picked up.
void CSysLog::ClearEventMsgDoc() { m_eventMsgDoc.reset(); }

void CSysLog::AmsDispatch(AmsCmd* frame) {
  // The router's system stop and start are not answered.
  if (frame->head.cmdId == 2 || frame->head.cmdId == 3) return;
  CAdsR3::AmsDispatch(frame);
}

void CSysLog::AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) {
  AdsVersion version{};
  uint32_t result = kNoServiceResult;
  if (m_service) result = static_cast<uint32_t>(m_service->GetAdsVersion(version));
  AdsReadDeviceInfoRes(source, invokeId, result, "MorvSysSrv", version);
}

void CSysLog::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                          uint32_t offset, AdsNotificationAttrib attrib) {
  // The group is the first sender port of the range; 0 is refused before any watch is created.
  if (group == 0) {
    AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_INVALIDGRP, 0);
    return;
  }
  uint32_t handle = 0;
  int result = AdsAddWatch(source, invokeId, group, offset, attrib, handle, 0, 0);
  AdsAddDeviceNotificationRes(source, invokeId, static_cast<uint32_t>(result), handle);
}

void CSysLog::AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {
  // A subscriber whose machine is gone for now keeps its subscription.
  if (result == 7) return;
  CAdsR3::AdsDeviceNotificationCon(source, invokeId, result);
}

int CSysLog::AdsGetWatchValue(uint32_t group, uint32_t offset, uint32_t& length, void* buffer) {
  if (m_lastRecord) {
    uint64_t port = m_lastRecord->amsPort;
    // Both ends count: group 100 with offset 20 covers ports 100 to 120, and offset 0 covers a
    // single port. The sum is taken in 64 bits so that a large offset cannot wrap around.
    if (group <= port && port <= static_cast<uint64_t>(group) + offset) {
      // The struct size already includes the NUL, so a text of 10 characters gives 47 bytes. The
      // length is only ever lowered to this; a subscriber that asked for less gets a truncated
      // record.
      uint32_t size = static_cast<uint32_t>(sizeof(TSysLogRecord)) + m_lastRecord->cbText;
      if (length > size) length = size;
      if (buffer) memcpy(buffer, m_lastRecord, length);
      return 0;
    }
  }
  // A port outside the range is not an error: the call succeeds with no data.
  length = 0;
  return 0;
}

void CSysLog::AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t, uint32_t length,
                                       AdsNotificationStream* stream) {
  // The data comes from any AMS sender: a message without a whole header is dropped, and the
  // payload never reaches past the received bytes.
  if (stream == nullptr || length < sizeof(AdsLogHeader)) return;
  // A local copy, because LogMessage may write a new time stamp into it.
  AdsLogHeader header;
  memcpy(&header, stream, sizeof(header));
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(stream) + sizeof(AdsLogHeader);
  uint32_t available = length - static_cast<uint32_t>(sizeof(AdsLogHeader));
  uint32_t payloadLength = header.cbPayload < available ? header.cbPayload : available;

  std::string text;
  if (!BuildMessageText(header, payload, payloadLength, text)) return;
  // Logging goes first: if it replaces the time stamp, the published record carries the same time
  // as the log line.
  if (header.msgCtrl & ADSLOG_TO_EVENTLOG) LogMessage(header, text, source.port);
  SendNotifications(header, text, source.port);
}

bool CSysLog::BuildMessageText(const AdsLogHeader& header, const uint8_t* payload,
                               uint32_t payloadLength, std::string& text) {
  text.clear();
  // The event flag wins when the resource flag is set as well.
  if (header.msgCtrl & ADSLOG_EVENT) return EventMessageText(header, payload, payloadLength, text);

  if (header.msgCtrl & ADSLOG_RESOURCE) {
    // The device name becomes part of a file name: one that could name another directory
    // finds no file.
    std::string device = DeviceName(header);
    std::string file = m_resourceDir + device + "Res" + ".txt";
    CAdsLogStringEx lookup;
    int rc = device.find('/') == std::string::npos ? lookup.LoadStringA(file.c_str(), header) : -1;
    if (rc == 0) {
      std::string format = lookup.GetBuffer();
      CAdsLogStringEx out;
      // With a resource text the payload has no format in front, so all of it is arguments.
      out.FormatLogMessage(format.c_str(), payloadLength, payload);
      text = out.GetBuffer();
    } else {
      std::string error = lookup.GetBuffer();
      if (error.empty()) error = "File " + file + " not found!";
      text = file + " " + error;
    }
    return true;
  }

  // Plain message: the format text with its NUL, then the packed arguments.
  const char* format = reinterpret_cast<const char*>(payload);
  // Counts the NUL. For "A=%d", its NUL and a 4-byte argument, n is 5 of 9 bytes and the arguments
  // start at offset 5. Without a NUL, or with an empty payload, n exceeds the length and the fixed
  // error text is used instead.
  uint32_t n = static_cast<uint32_t>(strnlen(format, payloadLength)) + 1;
  if (n > payloadLength) {
    text = kIllegalFormat;
  } else if (n == payloadLength) {
    // Without arguments the text is taken as it stands, so a '%' in it is not read as a
    // conversion.
    text = format;
  } else {
    CAdsLogStringEx out;
    out.FormatLogMessage(format, payloadLength - n, payload + n);
    text = out.GetBuffer();
  }
  return true;
}

void CSysLog::LogMessage(AdsLogHeader& header, const std::string& text, uint16_t port) {
  std::string device = DeviceName(header);
  if (header.msgCtrl & ADSLOG_LOGGER_TIME) header.timeStamp = AdsGetTime();
  CAdsLogStringEx time;
  time.TimeToString(static_cast<_FILETIME>(header.timeStamp));
  // Checked only after the time stamp is set, so the published record gets the logger's time even
  // without a service.
  if (m_service == nullptr) return;

  uint32_t eventId = 0;
  // The integer division matches sender ports 1010 to 1019: 1017 / 10 * 10 is 1010.
  if (!(header.msgCtrl & ADSLOG_GENERIC_ID) && port / 10 * 10 == 1010) {
    eventId = 1010;
  } else if (header.msgCtrl & (ADSLOG_EVENT | ADSLOG_EVENT_SOURCE_NAME)) {
    eventId = 1101;
    // In an event message this field holds the bytes of a GUID, not a printable name. The source
    // is passed as an empty string, since null would print as "(null)".
    device.clear();
  } else {
    eventId = 1100;
  }
  uint16_t type;
  // Reverses the coding of CSysEventLog::BuildLoggerMessage for types 1 and 2; other values,
  // including mixed bits such as 6, become type 4.
  switch (header.msgCtrl & ADSLOG_TYPE_MASK) {
    case 4: type = 1; break;
    case 2: type = 2; break;
    default: type = 4; break;
  }
  m_service->LogEvent(type, eventId, device.c_str(), time.GetBuffer(), text.c_str());
}

int CSysLog::SendNotifications(AdsLogHeader& header, const std::string& text, uint16_t port) {
  ::operator delete(m_lastRecord, std::nothrow);
  m_lastRecord = nullptr;
  uint32_t n = static_cast<uint32_t>(text.size());
  void* block = ::operator new(sizeof(TSysLogRecord) + n, std::nothrow);
  // The old record is already gone, so this message is not published and AdsGetWatchValue reports
  // no data until the next one.
  if (block == nullptr) return 0;
  auto* r = static_cast<TSysLogRecord*>(block);
  r->timeStamp = header.timeStamp;
  r->msgCtrl = header.msgCtrl;
  r->amsPort = port;
  memcpy(r->deviceName, header.deviceName, sizeof(r->deviceName));
  r->cbText = n;
  memcpy(r->text, text.data(), n);
  // Index n is the last byte of the block, the one that the one-element array in the struct
  // provides.
  r->text[n] = 0;
  m_lastRecord = r;
  return AdsUpdateWatches(0, 0);
}
