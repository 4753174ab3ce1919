// Assembly of the event logger and the service's handle.
#include "eventlogger/core/MvEventLogger.h"

#include <syslog.h>

#include <new>

#include "eventlogger/publishing/AdsAdapter.h"
#include "eventlogger/core/Filesystem.h"
#include "eventlogger/core/InternalLogger.h"
#include "eventlogger/base/JobQueueGeneric.h"
#include "eventlogger/history/MvDbHistoryLogger.h"
#include "eventlogger/core/MvEventHandler.h"
#include "eventlogger/core/MvEventLoggerUm.h"
#include "eventlogger/publishing/MvEventPublisher.h"
#include "eventlogger/texts/MvXmlFormatter.h"
#include "eventlogger/core/RegistryAccess.h"
#include "eventlogger/base/StringHelpers.h"
#include "eventlogger/core/SyslogEventLog.h"
#include "sysutil/syslog/MvLogSyslog.h"

namespace MvEventLoggerUm {
namespace {

// Builds the parts of the event logger, connects them and offers them to the service as one
// object. Build creates them in the order of their dependencies: settings, report sink and
// formatter first, then the publisher and history, then the handler that feeds both, and last the
// endpoint that feeds the handler. Parts needed beyond Build are members or are kept alive by the
// references of other parts; local Hold objects cover the time in between. The remaining methods
// pass calls to the two ports, the endpoint or the history. A part can be missing, so its pointer
// is checked before use.
constexpr const char* kDatabaseFile = "LoggedEvents.db";

// Sets the pointer to null as well, so that releasing the same member again does nothing.
template <class T>
void ReleaseRef(T*& p) {
  if (p) p->MvRelease();
  p = nullptr;
}

// Creates an object with no reference and takes the interface asked for; the object goes away
// when the query fails.
template <class Itf, class Obj>
Itf* Query(Obj* obj, const _GUID& iid) {
  // The object starts with a count of 0. MvAddRef makes it 1, a successful query 2, and the
  // release leaves 1 for the caller; after a failed query the release brings it to 0 and out is
  // still null. Itf must be the interface that iid names, because the result passes through a void
  // pointer.
  if (obj == nullptr) return nullptr;
  obj->MvAddRef();
  void* out = nullptr;
  obj->MvQueryInterface(iid, &out);
  obj->MvRelease();
  return static_cast<Itf*>(out);
}

bool EndsWithSeparator(const std::string& s) {
  return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

// Holds a reference for the duration of a call.
template <class T>
struct Hold {
  explicit Hold(T* p) : p(p) {
    if (p) p->MvAddRef();
  }
  ~Hold() {
    if (p) p->MvRelease();
  }
  T* p;
};

}  // namespace

std::string CMvEventLogger::DatabasePath(IRegistryAccess* settings) {
  std::string dir, path;
  if (settings == nullptr) return path;
  // The boot-project folder is the fallback for a value that cannot be read or a folder that does
  // not exist, not for an empty value.
  if (settings->TryReadDatabasePath(dir)) {
    // An empty value is handed on as it is: SQLite then keeps a temporary database.
    if (dir.empty()) return path;
    if (dir.find(":memory:") != std::string::npos) return dir;
    // For example "data\hist" becomes "data\hist/", then "data/hist/", and the result is
    // "data/hist/LoggedEvents.db" if that folder exists.
    if (!EndsWithSeparator(dir)) dir += "/";
    MvEventLoggerCommon::StringHelpers::ReplaceAll(dir, "\\", "/");
    if (Filesystem::UserDirectoryExists(dir.c_str())) return dir + kDatabaseFile;
  }
  // Removes the rejected folder, so that nothing of it is left when the second setting is read.
  dir.clear();
  if (settings->TryReadBootProjectPath(dir)) {
    // An empty folder gets no separator: the result is then plain "LoggedEvents.db", relative to
    // the working directory, and not a file in the root.
    if (!dir.empty() && !EndsWithSeparator(dir)) dir += "/";
    path = dir + kDatabaseFile;
  }
  return path;
}

CMvEventLogger::CMvEventLogger() {
  // The destructor does not run when the constructor throws, so the members filled so far are
  // released here before the exception goes on.
  try {
    Build();
  } catch (...) {
    Release();
    throw;
  }
}

CMvEventLogger::~CMvEventLogger() { Release(); }

void CMvEventLogger::Build() {
  using MvEventLoggerCommon::IID_IMvFormatter;
  using MvEventLoggerCommon::IID_IMvInternalLogger;
  using MvEventLoggerCommon::IMvInternalLogger;

  IRegistryAccess* settings = Query<IRegistryAccess>(new RegistryAccess(), IID_IRegistryAccess);
  Hold<IRegistryAccess> settingsHold(settings);
  if (settings) settings->MvRelease();  // the hold keeps the one reference
  // Comes before the components that are given this pointer, and Release gives it up last.
  m_internalLogger = Query<IMvInternalLogger>(new InternalLogger(), IID_IMvInternalLogger);

  MvFormatterFolders folders;
  if (settings) {
    folders.haveResource = settings->TryReadResourcePath(folders.resource);
    folders.haveBootProject = settings->TryReadBootProjectPath(folders.bootProject);
    folders.target = settings->GetTargetFolder();
    folders.eventMessages = settings->GetEventMessagesFolder();
  }
  m_formatter =
      Query<MvEventLoggerCommon::IMvFormatter>(new MvXmlFormatter(folders), IID_IMvFormatter);
  // Without this port there is no publisher either; the history logger and the handler are then
  // built with a null publisher.
  m_publisherAdapter =
      Query<IAdsAdapter>(new AdsAdapter(132, 0, "EventLoggerPublisher"), IID_IAdsAdapter);

  // Kept as the concrete type because Init is called on it at the end of Build. The count goes
  // from 1 to 2 with the hold and back to 1 with the release, so an exception further down still
  // frees the object.
  MvEventPublisher* publisherObject = nullptr;
  if (m_publisherAdapter) {
    publisherObject = new MvEventPublisher(m_publisherAdapter, m_formatter, m_internalLogger);
    publisherObject->MvAddRef();
  }
  Hold<MvEventPublisher> publisherHold(publisherObject);
  if (publisherObject) publisherObject->MvRelease();
  MvEventLoggerCommon::IMvEventPublisher* publisher = publisherObject;

  std::string path = DatabasePath(settings);
  if (path.empty())
    mv_log_syslog(LOG_WARNING,
                  "MvEventLogger: no history database path is configured; events are stored in a "
                  "temporary database and the history is not kept");
  IOsEventLog* osLog = nullptr;
  // One of the two lowest bits is enough for the syslog copy: a value of 5 gives 5 & 3 = 1 and
  // creates it, a value of 4 gives 0 and leaves it out.
  if (settings && (settings->GetOsEventLogTypesSupported() & 3) != 0)
    osLog = Query<IOsEventLog>(new SyslogEventLog(m_internalLogger, m_formatter, settings),
                               IID_IOsEventLog);
  Hold<IOsEventLog> osLogHold(osLog);
  if (osLog) osLog->MvRelease();
  uint32_t maxSize =
      settings ? settings->GetMaxDatabaseSize() : RegistryAccess::kDefaultMaxDatabaseSize;
  m_history = Query<IMvHistoryLogger>(
      new MvDbHistoryLogger(path.c_str(), m_internalLogger, m_formatter, publisher, maxSize,
                            MvEventLoggerCommon::JobQueueGenericFactory<MvDbHistoryLogger::Job>()),
      IID_IMvHistoryLogger);

  // The handler's constructor throws when its thread cannot be started; the exception then passes
  // through Build to the constructor, which releases the members.
  IMvEventHandlerPriv* handler = Query<IMvEventHandlerPriv>(
      new MvEventHandler(publisher, m_history, osLog), IID_IMvEventHandlerPriv);
  // This hold ends with Build. From then on the endpoint's own reference keeps the handler alive,
  // and the handler's references keep the publisher and the syslog copy.
  Hold<IMvEventHandlerPriv> handlerHold(handler);
  if (handler) handler->MvRelease();

  m_rtAdapter = Query<IAdsAdapter>(new AdsAdapter(130, 0, "MvEventLoggerUm"), IID_IAdsAdapter);
  // The endpoint needs both its port and the handler. Without it m_rtProxy stays null and
  // AdsLogMessage returns MV_E_FAIL.
  if (m_rtAdapter && handler) {
    m_rtProxy = Query<IMvEventLoggerRtProxy>(
        new CMvEventLoggerUm(m_rtAdapter, handler, m_formatter), IID_IMvEventLoggerRtProxy);
  }

  // Runs last because the references go in a circle: the history and the handler were built with
  // the publisher, and the publisher now gets them in return.
  if (publisherObject) publisherObject->Init(handler, m_rtProxy, m_history);

  if (settings && m_history) settings->WriteLastUniqueId(m_history->GetLastUniqueId());
}

void CMvEventLogger::Release() {
  // Client requests stop reaching the publisher before the components it calls go.
  if (m_publisherAdapter) m_publisherAdapter->Adapt(nullptr);
  // This drops just the logger's own reference, as the handler has another. Releasing the endpoint
  // next lets it detach from its port and give up the handler. The report sink goes last because
  // the history logger points to it without a reference.
  ReleaseRef(m_history);
  ReleaseRef(m_rtProxy);
  ReleaseRef(m_rtAdapter);
  ReleaseRef(m_publisherAdapter);
  ReleaseRef(m_formatter);
  ReleaseRef(m_internalLogger);
}

int32_t CMvEventLogger::IsCommunicationStarted(int& started) {
  started = 0;
  Hold<IAdsAdapter> a(m_publisherAdapter), b(m_rtAdapter);
  // Both ports have to be connected; one alone still reports 0.
  if (a.p && b.p && a.p->IsConnected() && b.p->IsConnected()) started = 1;
  return 0;
}

int32_t CMvEventLogger::StartCommunication() {
  bool ok = true;
  {
    Hold<IAdsAdapter> a(m_publisherAdapter);
    ok = a.p && a.p->Connect() && ok;
  }
  {
    Hold<IAdsAdapter> b(m_rtAdapter);
    // Connect stands before ok in the expression, so the second port is tried even if the first
    // failed. The result is then MV_E_FAIL although one port may be connected.
    ok = b.p && b.p->Connect() && ok;
  }
  return ok ? 0 : MvEventLoggerCommon::MV_E_FAIL;
}

int32_t CMvEventLogger::EndCommunication() {
  {
    Hold<IAdsAdapter> a(m_publisherAdapter);
    if (a.p) a.p->Disconnect();
  }
  {
    Hold<IAdsAdapter> b(m_rtAdapter);
    if (b.p) b.p->Disconnect();
  }
  return 0;
}

int32_t CMvEventLogger::AdsLogMessage(uint16_t port, void* data, uint32_t length) {
  if (data == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  // The endpoint is missing when its port or the handler could not be built.
  if (m_rtProxy == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  return m_rtProxy->AdsLogMessage(port, static_cast<const AdsLogHeader*>(data), length);
}

int32_t CMvEventLogger::ReleaseDatabase() {
  if (m_history == nullptr) return MvEventLoggerCommon::MV_E_FAIL;
  return m_history->ReleaseDatabase();
}

int32_t CMvEventLogger::EnableAmsPorts() {
  {
    Hold<IAdsAdapter> a(m_publisherAdapter);
    if (a.p) a.p->EnableAmsPort();
  }
  {
    Hold<IAdsAdapter> b(m_rtAdapter);
    if (b.p) b.p->EnableAmsPort();
  }
  return 0;
}

int32_t CMvEventLogger::DisableAmsPorts() {
  {
    Hold<IAdsAdapter> a(m_publisherAdapter);
    if (a.p) a.p->DisableAmsPort();
  }
  {
    Hold<IAdsAdapter> b(m_rtAdapter);
    if (b.p) b.p->DisableAmsPort();
  }
  return 0;
}

}  // namespace MvEventLoggerUm

int32_t CreateMvEventLogger(CMvEventLoggerUmBase** out) {
  if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  *out = nullptr;
  // No exception leaves this function, and out is null whenever the result is not 0.
  try {
    *out = new MvEventLoggerUm::CMvEventLogger();
  } catch (...) {
    // No memory for a component, or a thread that cannot be started: the service goes on
    // without an event logger instead of ending.
    return MvEventLoggerCommon::MV_E_FAIL;
  }
  return 0;
}
