// The event sink of the system service: LogEvent turns an event id into a message of the fixed
// event table, writes it to syslog at the level of the event type, and hands a copy as an ADS
// log message to the owner, which sends it to the logger server (AMS port 100). VerboseLogEvent
// writes trace events to syslog while verbose logging is on. The system service object embeds
// one CSysEventLog and forwards its LogEvent and VerboseLogEvent to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ams/ads/AdsLogMessage.h"

// What the event log needs of its owner for the copy to the logger server.
class ISysEventLogOwner {
 public:
  virtual ~ISysEventLogOwner() = default;
  // True when a logger server exists and its AMS port is connected.
  virtual bool EventLogCopyAvailable() = 0;
  // The time stamp of a copy (the ADS time of the service's ADS server).
  virtual int64_t EventLogTime() = 0;
  // Sends the message to the logger server's port with the given invoke id.
  virtual void EventLogSend(CAdsLogMessage& msg, uint32_t invokeId) = 0;
};

class CSysEventLog {
 public:
  // Longest text of a copy; texts of up to kShortText characters are always taken whole.
  static constexpr size_t kCopyLimit = 974;
  static constexpr size_t kShortText = 22;
  static constexpr const char* kDeviceName = "Morvane System";

  explicit CSysEventLog(ISysEventLogOwner* owner = nullptr) : owner_(owner) {}

  void SetOwner(ISysEventLogOwner* owner) { owner_ = owner; }
  void EnableVerboseLogging(bool on) { verbose_.store(on); }
  bool IsVerboseLoggingEnabled() const { return verbose_.load(); }

  // Texts may be null.
  void LogEvent(uint16_t type, uint32_t eventId, const char* text1 = nullptr,
                const char* text2 = nullptr, const char* text3 = nullptr);
  void VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1 = nullptr,
                       const char* text2 = nullptr, const char* text3 = nullptr);

  // The format text of an event id, or null.
  static const char* GetSysLogEventMessage(int id);
  // Syslog level of an event type (bit 0x10 removed first; values above 8 give 7).
  static int SyslogLevel(uint16_t type);
  // The format filled with the three texts (null texts print as "(null)"), trailing line feeds
  // removed; empty when formatting fails.
  static std::string LogRecord(const std::string& format, const char* text1, const char* text2,
                               const char* text3);
  // Builds the copy for the logger server: flags of the type, the text cut to the limit,
  // device name and time stamp.
  static void BuildLoggerMessage(CAdsLogMessage& msg, uint16_t type, const std::string& text,
                                 int64_t timeStamp);
  // The name of a target platform by the platform byte of the system-state record.
  static const char* GetTargetPlatformName(unsigned index);

 private:
  ISysEventLogOwner* owner_;
  std::atomic<bool> verbose_{false};
  static std::atomic<uint32_t> invokeCounter_;
};
