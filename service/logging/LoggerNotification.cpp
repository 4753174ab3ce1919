// The init commands' subscription to the logger server (see LoggerNotification.h).
#include "service/logging/LoggerNotification.h"

#include <cstring>

#include "service/base/StrSprintf.h"
#include "service/logging/SysLog.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"

CLoggerNotification::CLoggerNotification(CSysLoggerText* collected, uint16_t port, int connect,
                                         const char* name)
    : CAdsSync(port, 0, name), m_collected(collected) {
  // The port connects (and its receive thread starts) only now that this object is complete:
  // a frame read while the bases were still being built would be handled by them.
  AmsConnectOnConstruction(connect);
  m_target = AmsAddr_(AmsGetNetId(), CSysLog::kPort);
  if (!AmsPortConnected()) return;
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 1024;
  attrib.nTransMode = 3;
  attrib.nMaxDelay = 0;
  attrib.nCycleTime = 0;
  uint32_t handle = 0;
  if (AdsSyncAddDeviceNotificationReq2(m_target, 1, 0xFFFF, &attrib,
                                       static_cast<CAdsNotificationClient2*>(this), m_user,
                                       &handle) == 0)
    m_handle = handle;
}

CLoggerNotification::~CLoggerNotification() {
  if (m_handle != 0) AdsSyncDelDeviceNotificationReq(m_target, m_handle);
  m_handle = 0;
  // No sample may reach this object once it is gone.
  AmsDisconnect();
}

bool CLoggerNotification::FormatLine(const uint8_t* data, uint32_t size, std::string& line) {
  if (data == nullptr || size < kSysLogRecordHead) return false;
  TSysLogRecord r;
  memcpy(&r, data, kSysLogRecordHead);
  // The text is bounded by the sample, whatever its length field says.
  uint32_t room = size - kSysLogRecordHead;
  uint32_t n = r.cbText < room ? r.cbText : room;
  const char* p = reinterpret_cast<const char*>(data + kSysLogRecordHead);
  std::string text(p, strnlen(p, n));
  std::string name(r.deviceName, strnlen(r.deviceName, sizeof(r.deviceName)));

  CAdsLogStringEx time;
  time.TimeToString(static_cast<_FILETIME>(r.timeStamp));
  int port = static_cast<int>(r.amsPort);
  if (r.msgCtrl & 0xC00)
    str_sprintf(line, "%s | %s\n", time.GetBuffer(), text.c_str());
  else if (!name.empty())
    str_sprintf(line, "%s | '%.*s' (%d): %s\n", time.GetBuffer(), 16, name.c_str(), port,
                text.c_str());
  else
    str_sprintf(line, "%s | (%d): %s\n", time.GetBuffer(), port, text.c_str());
  return true;
}

void CLoggerNotification::OnAdsDeviceNotification(const AmsAddr_*, AdsNotificationHeader* sample,
                                                  uint64_t) {
  if (m_collected == nullptr || sample == nullptr) return;
  std::string line;
  if (!FormatLine(sample->data, sample->cbSampleSize, line)) return;
  m_collected->Append(line);
}
