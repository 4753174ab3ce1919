// CSysInitCmds: sends the init commands of the boot configuration during a system start, phase 0
// ("InitCmds", before start-complete) and phase 1 ("PostCmds", after it). A command with a
// "cmdId" is a plain AMS command sent through the service's blocking AMS port; every other one is
// an ADS write (or, for an object command, a read-write that names the failed part) sent through
// a client of its own. While a phase runs, a subscription to the logger server collects the log
// lines that arrive, and the lines of the time of a failed ADS command go into its report.
//
// The runner belongs to the system service, which hands it its event sink, the sync port and the
// cached boot configuration; it keeps the collected logger text.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "ams/defs/AmsDef.h"
#include "service/boot/SysBootConfig.h"
#include "service/base/SysEventSink.h"
#include "service/logging/SysLoggerText.h"

class CAmsSyncPort;
class CAdsInitSync;
struct SysInitCmdData;

// What the runner needs of the system service besides its event sink.
class ISysInitCmdHost : public ISysEventSink {
 public:
  // The printf-style debug hook, with the text already formatted.
  virtual void DebugMsg(const char* text) = 0;
  // The service's last error and last message.
  virtual void SetLastError(uint32_t code) = 0;
  virtual void SetLastMessage(const char* text) = 0;
  // The service's blocking AMS port (null while the system ports are not connected).
  virtual CAmsSyncPort* GetSyncPort() = 0;

 protected:
  ~ISysInitCmdHost() = default;
};

class CSysInitCmds {
 public:
  // Default wait of a command, in milliseconds; bit 31 of a "timeout" makes failures warnings.
  static constexpr uint32_t kDefaultTimeout = 5000;
  static constexpr uint32_t kWarningFlag = 0x80000000u;
  // Pause before the collected logger text of a failed ADS command is read.
  static constexpr uint32_t kLoggerPauseMs = 100;

  // The collected logger text and its mutex belong to the caller.
  CSysInitCmds(ISysInitCmdHost* host, CSysBootConfig* config, std::string& collected,
               std::mutex& collectedMutex)
      : m_host(host), m_config(config), m_collected(collected, collectedMutex) {}

  // Sends the commands of the phase for the target state; 1 when all were sent (or there were
  // none), 0 when the run was aborted. The cached document is emptied at the end in every case.
  int InitCommands(uint16_t state, int phase);

 private:
  // One command; false when it ends as an error (the run aborts).
  bool AmsCommand(pugi::xml_node cmd, const AmsAddr_& target, std::string& logText,
                  uint32_t timeout, bool warning);
  bool AdsCommand(pugi::xml_node cmd, CAdsInitSync& client, const AmsAddr_& target,
                  std::string& logText, uint32_t timeout, bool warning);
  // Reads "file" below the boot folder; false when it cannot be read.
  bool ReadBootFile(const char* name, SysInitCmdData& out);
  void Fail(uint32_t code, const std::string& logText);
  void Debug(const char* format, uint32_t code);

  ISysInitCmdHost* m_host;
  CSysBootConfig* m_config;
  CSysLoggerText m_collected;
};
