// The service's event sink (see SysEventLog.h): the event-message table, the syslog level
// table, the record formatting and the copy for the logger server.
#include "service/logging/SysEventLog.h"

#include <algorithm>

#include "service/base/StrSprintf.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace {

// Turns event ids into lines for syslog and, for part of them, into a second message for the
// logger server. LogEvent lets EventFormat pick the format and texts, writes the line that
// LogRecord makes, and then, if the event qualifies and the owner is ready, fills a CAdsLogMessage
// through BuildLoggerMessage and gives it to the owner. Syslog comes first, so a missing owner
// costs nothing but the copy. VerboseLogEvent uses the same table but stops after syslog. The
// invoke counter is the one changing value that all instances share.
struct EventText {
  int id;
  const char* text;
};

const EventText kEvents[] = {
    {1, "TCP/IP Connection: %s"},
    {2, "Debug: at %s, code %s"},
    {3, "Debug: %s"},
    {4, "%s while generating file %s !"},
    {5, "Error creating XML DOM for init commands! Error message >> %s <<"},
    {6, "Sending ams command >> %s << failed!"},
    {7, "Init command >> %s << failed!"},
    {8, "No AmsNetId specified in the system registry!"},
    {9, "Error connecting the Ams Port %s to the Morvane Router!"},
    {10, "Validating init commands failed! Error message >> %s <<"},
    {11, "The router server %s could not be started! %s"},
    {12, "The router server was started."},
    {13, "%s"},
    {14, "Debug: %s %s"},
    {17, "Error: %s initiating system shutdown!"},
    {18, "Hint: System shutdown initiated by Port:%s AMS-NetId:%s !"},
    {19, "Hint: System shutdown caused by power failure. Signaled by Port:%s AMS-NetId:%s !"},
    {20, "Morvane system stop completed."},
    {21, "Error stopping Morvane Server %s >> %s <<!"},
    {22, "Error starting Morvane Server %s >> %s <<!"},
    {23, "Error shutting down Morvane Server %s >> %s <<!"},
    {24, "Error initializing Morvane Server %s >> %s <<!"},
    {25, "Error creating Morvane Server %s >> %s <<!"},
    {26, "Initializing Morvane Server %s."},
    {27, "Starting Morvane Server %s."},
    {28, "Shutting down Morvane Server %s."},
    {39, "Stopping Morvane Server %s."},
    {40, "MQTT Connection: %s"},
    {41, "Local AmsNetId %s was changed to %s."},
    {42, "Started application %s."},
    {43, "DefaultConfig folder processing : >> %s <<"},
    {44, "No LockedMemorySize specified in the system registry! Using default value."},
    {45, "Reboot Loop Detection: %s, %s."},
    {46, "%s"},
    {1001, "Morvane Logger: Source: %s;  Timestamp: %s  Message: %s"},
    {1002, "Morvane Realtime Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1003, "Morvane IO Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1004, "Morvane SPS: Source: %s;  Timestamp: %s  Message: %s"},
    {1005, "Morvane NC Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1006, "Morvane CNC Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1007, "Morvane PCS: Source: %s;  Timestamp: %s  Message: %s"},
    {1008, "Morvane Line: Source: %s;  Timestamp: %s  Message: %s"},
    {1009, "Morvane CAM Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1010, "MorvaneUser Server: Source: %s;  Timestamp: %s  Message: %s"},
    {1011, "Morvane System Service: Source: %s;  Timestamp: %s  Message: %s"},
    {1100, "Morvane System: Source: %s;  Timestamp: %s  Message: %s"},
    {1101, "Morvane System Message: %s Timestamp: %s  Message: %s"},
};

// Indexed by the event type without bit 0x10, types 0 to 8. Type 1 gives 3 (error), type 2 gives 4
// (warning), type 4 gives 5 (notice).
const int kLevels[] = {5, 3, 4, 7, 5, 7, 7, 7, 6};

// A null pointer for %s is undefined behaviour in printf formatting, so null texts are replaced
// before each formatting call.
const char* Arg(const char* t) { return t ? t : "(null)"; }

// The format and texts of one event. An id without a table entry gets the format "%s" and, as
// its only text, the unknown-id text with the caller's texts appended: those texts are never
// read as a format.
struct EventFormat {
  std::string format;
  const char* t1;
  const char* t2;
  const char* t3;
  // Backs t1 for an unknown id. A copied EventFormat would have a t1 that still points into the
  // original's string, so use the object where it was built and keep it alive until formatting is
  // done.
  std::string unknown;

  EventFormat(uint32_t id, const char* a, const char* b, const char* c) : t1(a), t2(b), t3(c) {
    const char* f = CSysEventLog::GetSysLogEventMessage(static_cast<int>(id));
    if (f) {
      format = f;
      return;
    }
    // Id 99 with texts "x" and "y" gives "Unknown event id >99<. Message contains x y". The third
    // text is looked at only when the second is present.
    if (str_sprintf(unknown, "Unknown event id >%d<. ", static_cast<int>(id)) < 0) unknown.clear();
    if (a) {
      unknown += "Message contains ";
      unknown += a;
    }
    if (b) {
      unknown += " ";
      unknown += b;
      if (c) {
        unknown += " ";
        unknown += c;
      }
    }
    format = "%s";
    t1 = unknown.c_str();
    t2 = t3 = nullptr;
  }
};

}  // namespace

// The increment comes before use, so the first copy gets invoke id 1. It is atomic because
// instances on different threads may count at once.
std::atomic<uint32_t> CSysEventLog::invokeCounter_{0};

const char* CSysEventLog::GetSysLogEventMessage(int id) {
  for (const EventText& e : kEvents)
    if (e.id == id) return e.text;
  return nullptr;
}

int CSysEventLog::SyslogLevel(uint16_t type) {
  // Type 0x11 becomes 1 and gives level 3, the same as type 1. The bound 8 must follow the length
  // of kLevels.
  unsigned t = type & 0xFFEFu;
  return t > 8 ? 7 : kLevels[t];
}

std::string CSysEventLog::LogRecord(const std::string& format, const char* t1, const char* t2,
                                    const char* t3) {
  std::string out;
  // Surplus arguments are ignored by printf formatting, so the same call serves formats with no,
  // one, two or three %s. LogEvent and VerboseLogEvent add their own line feed, hence the trimming
  // below.
  if (str_sprintf(out, format.c_str(), Arg(t1), Arg(t2), Arg(t3)) < 0) out.clear();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void CSysEventLog::BuildLoggerMessage(CAdsLogMessage& msg, uint16_t type, const std::string& text,
                                      int64_t timeStamp) {
  uint32_t t = type & 0xFFEFu;
  // Moves bit 0x10 to 0x200 and codes the type in the low three bits: type 0x11 gives 0x204. The
  // value never contains 0x10 (ADSLOG_TO_EVENTLOG), so the flags do not ask the logger server to
  // hand the copy back to the event sink.
  uint32_t flags = (static_cast<uint32_t>(type & 0x10) << 5) | (t == 1 ? 4u : t == 2 ? 2u : 1u);
  msg = CAdsLogMessage(flags, 0);
  size_t len = text.size();
  size_t limit = len > kShortText ? std::min(len, kCopyLimit) : len;
  // One byte more for the NUL. If the reservation fails, the text is cut to what the message
  // already holds; the test for 0 keeps the unsigned subtraction from wrapping.
  if (!msg.Reserve(static_cast<uint32_t>(limit + 1)))
    limit = msg.GetCapacity() > 0 ? msg.GetCapacity() - 1 : 0;
  std::string cut = text;
  if (len > limit) {
    cut.resize(limit);
    // The dots replace the last three characters, so the length stays at the limit: 1000
    // characters become 971 plus "...". Below a limit of 3 the text is just cut.
    if (limit >= 3) cut.replace(limit - 3, 3, "...");
  }
  msg.Add(cut.c_str());
  msg.SetDeviceName(kDeviceName);
  msg.SetTimeStamp(timeStamp);
}

void CSysEventLog::LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                            const char* text3) {
  EventFormat ev(eventId, text1, text2, text3);
  mv_log_syslog(SyslogLevel(type), "%s\n", LogRecord(ev.format, ev.t1, ev.t2, ev.t3).c_str());

  // Ids 1010, 1100 and 1101 are how CSysLog::LogMessage reports messages the logger server has
  // already received. Copying such an event back to that server would publish it a second time.
  if (eventId == 10 || (eventId >= 1001 && eventId <= 1101)) return;
  ISysEventLogOwner* owner = owner_;
  if (owner == nullptr || !owner->EventLogCopyAvailable()) return;
  std::string text;
  // The copy of event 6 carries the bare first text, while syslog has the whole sentence around
  // it.
  if (eventId == 6) {
    text = text1 ? text1 : "";
  } else if (str_sprintf(text, ev.format.c_str(), Arg(ev.t1), Arg(ev.t2), Arg(ev.t3)) < 0) {
    text.clear();
  }
  // Counted only when a copy is really handed over, so skipped events leave no gaps.
  uint32_t invokeId = ++invokeCounter_;
  CAdsLogMessage msg;
  BuildLoggerMessage(msg, type, text, owner->EventLogTime());
  owner->EventLogSend(msg, invokeId);
}

void CSysEventLog::VerboseLogEvent(uint16_t, uint32_t eventId, const char* text1, const char* text2,
                                   const char* text3) {
  if (!verbose_.load()) return;
  const char* f = GetSysLogEventMessage(static_cast<int>(eventId));
  // Unlike LogEvent, an id without a table entry is dropped silently here.
  if (f == nullptr) return;
  mv_log_syslog(7, "%s\n", LogRecord(f, text1, text2, text3).c_str());
}

const char* CSysEventLog::GetTargetPlatformName(unsigned index) {
  static const char* const kNames[] = {"Morvane OS (x86)",     "Morvane OS (x64)",
                                       "MORVANE OS (ARMV7)",   "MORVANE OS (ARMT2)",
                                       "MORVANE OS (ARMV8-A)", "Morvane OS (x64-E)"};
  // The bound 6 is the length of kNames; a higher index gets the plain x64 name.
  return index < 6 ? kNames[index] : "Morvane OS (x64)";
}
