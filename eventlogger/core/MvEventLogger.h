// CMvEventLogger: the event logger as one object. Building it wires every component in a fixed
// order: the settings access and the report sink, the text formatter, the client port 132, the
// history database logger, the event handler, the port 130 towards the real-time logger and
// its endpoint. The client publisher and the syslog copy join here when they exist; until then
// their places stay empty and the components run without them.
#pragma once

#include <string>

#include "eventlogger/core/CMvEventLoggerUmBase.h"
#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/base/IMvEventLoggerRtProxy.h"
#include "eventlogger/history/IMvHistoryLogger.h"
#include "eventlogger/base/IMvInternalLogger.h"
#include "eventlogger/core/IRegistryAccess.h"
#include "eventlogger/base/MvFormatterInterfaces.h"

namespace MvEventLoggerUm {

class CMvEventLogger : public CMvEventLoggerUmBase {
 public:
  // A component that cannot be built leaves its place empty. An exception (no memory) leaves
  // after what was built is released.
  CMvEventLogger();
  ~CMvEventLogger() override;
  CMvEventLogger(const CMvEventLogger&) = delete;
  CMvEventLogger& operator=(const CMvEventLogger&) = delete;

  int32_t IsCommunicationStarted(int& started) override;
  int32_t StartCommunication() override;
  int32_t EndCommunication() override;
  int32_t AdsLogMessage(uint16_t port, void* data, uint32_t length) override;
  int32_t ReleaseDatabase() override;
  int32_t EnableAmsPorts() override;
  int32_t DisableAmsPorts() override;

  // The history database file from the settings: "DatabaseDir" (a text with ":memory:" as it
  // is, else an existing folder), else the boot-project folder; an empty "DatabaseDir" counts
  // as unset. Empty when neither can be read.
  static std::string DatabasePath(IRegistryAccess* settings);

 private:
  void Build();
  void Release();

  IAdsAdapter* m_publisherAdapter = nullptr;
  IAdsAdapter* m_rtAdapter = nullptr;
  MvEventLoggerCommon::IMvFormatter* m_formatter = nullptr;
  IMvHistoryLogger* m_history = nullptr;
  IMvEventLoggerRtProxy* m_rtProxy = nullptr;
  // The history logger keeps the report sink without a reference: it lives as long as the logger.
  MvEventLoggerCommon::IMvInternalLogger* m_internalLogger = nullptr;
};

}  // namespace MvEventLoggerUm
