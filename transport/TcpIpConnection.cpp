// The daemon's connection owner (see TcpIpConnection.h): registry settings, router requests,
// listeners, route-file watch, administrator check and the route-change log.
#include "transport/TcpIpConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "ams/registry/MvRegistry.h"
#include "ams/routerlink/DrvControl.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserSocket.h"
#include "platform/OsUserSysCall.h"
#include "transport/tls/SelfSignedCert.h"

namespace {
const char* const kSystemKey = "Software\\Dranholm\\Morvane3\\System";

// A value of another type or size counts as missing. Only success writes to out, which lets the
// callers pick their default from the result.
bool ReadDword(HKEY key, const char* name, DWORD& out) {
  DWORD type = 0, value = 0, size = sizeof(value);
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value))
    return false;
  out = value;
  return true;
}

// An IPv4 dotted text value into a network-order address.
bool ReadIpv4(HKEY key, const char* name, uint32_t& out) {
  char text[16] = {};
  DWORD type = 0, size = sizeof(text) - 1;
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
      ERROR_SUCCESS)
    return false;
  text[sizeof(text) - 1] = 0;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  out = a.s_addr;
  return true;
}

// Regular files (or links to them) of a folder whose extension is exactly ".xml".
void FileFinder(const std::string& folder, std::vector<std::string>& list) {
  // The folder must end in a separator, since names are simply appended. A folder that cannot be
  // opened adds nothing. The order of the files is that of the directory, not sorted, and the test
  // is case-sensitive: "a.XML" is skipped.
  DIR* d = OsSys::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() < 4 || n.compare(n.size() - 4, 4, ".xml") != 0) continue;
    std::string path = folder + n;
    struct stat st;
    if (OsSys::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) list.push_back(path);
  }
  closedir(d);
}

// An empty path stays empty; a slash added to it would name the root directory.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}
}  // namespace

CTcpIpConnection::CTcpIpConnection(IMvSysServiceLink* service) : m_service(service) {}

CTcpIpConnection::~CTcpIpConnection() {
  // The owner's AMS port is given up while the router link is still open, and the link is closed
  // only afterwards. The last AmsDisconnect also covers an owner whose link was never opened.
  if (m_router) {
    if (AmsPortConnected()) AmsDisconnect();
    m_router->CloseDrv();
    delete m_router;
    m_router = nullptr;
  }
  AmsDisconnect();
}

// Goes to the service as an error without asking m_errorLogging, unlike LogEvent, so a failed
// listener is reported even with TCP error logging off. Text beyond 511 characters is cut.
void CTcpIpConnection::ServiceLog(const char* format, ...) {
  if (!m_service) return;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  m_service->LogEvent(1, 1, text, nullptr, nullptr);
}

void CTcpIpConnection::LogEvent(uint16_t type, uint32_t eventId, const char* text1,
                                const char* text2, const char* text3) {
  if (m_service && m_errorLogging) m_service->LogEvent(type, eventId, text1, text2, text3);
}

AmsNetId_ CTcpIpConnection::GetLocalNetId() {
  if (m_service) return m_service->GetLocalNetId();
  AmsNetId_ id;
  id.Clear();
  return id;
}

bool CTcpIpConnection::IsAdsControlPort(uint16_t port) {
  return m_service && m_service->IsAdsControlPort(port);
}

// Empty when there is no service or the target directory cannot be read. A directory "/etc/demo"
// gives "/etc/demo/", or "/etc/demo/StaticRoutes.xml" for the file.
std::string CTcpIpConnection::GetStaticRoutesPath(bool directoryOnly) {
  std::string dir;
  if (!m_service || !m_service->ReadRegPath(MV_PATH_TARGET, dir)) return {};
  dir = WithSlash(dir);
  if (!directoryOnly && !dir.empty()) dir += "StaticRoutes.xml";
  return dir;
}

uint32_t CTcpIpConnection::GetComputerAmsNetId(const char* name, AmsNetId_& out) {
  if (!name || !*name) return 1798;
  return m_routeTable.NetIdOfHost(name, out) ? 0 : 1804;
}

// ---- start-up and settings ----

int CTcpIpConnection::OnCreate() {
  // The settings must be loaded first, because they decide which listeners are opened below.
  // Without a router link no listener is made at all.
  if (LoadTcpIpConnections()) {
    std::string bind = GetBindAddress();
    bool tcpOn = !m_tcpListeningDisabled && !SecureOnlyMode();
    // Both socket objects are made even when listening is switched off: a later
    // LoadTcpIpConnections looks for the TCP one and opens it once the setting allows.
    if (!m_listeners.MakeTcpAndTls(this)) return -1;
    if (tcpOn) CreateTcpListener(bind);
    if (m_unixEnabled) {
      if (!CreateUnixSocketListener())
        ServiceLog(
            "Local clients have no endpoint: the unix socket listener failed and loopback "
            "TCP clients are refused\n");
      m_listeners.SetLoopbackAllowed(false);
    }
    if (!m_tlsListeningDisabled) CreateTcpSecureListener(bind);
  }
  // Reached also when the router link or a single listener failed, so that the waiting start-up
  // can go on.
  if (m_service) m_service->SetTcpWaitEvent();
  return 0;
}

// Serves the first start as well as a reload. If the registry key cannot be opened, the settings
// keep their present values. The router link and the AMS port are opened only when not there yet.
// The route files follow, then the TCP listener is brought in line with the settings, and last the
// file states are recorded as the new baseline of the watch.
bool CTcpIpConnection::LoadTcpIpConnections() {
  HKEY key = nullptr;
  bool addSan = false;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, 0x2021F, &key) == ERROR_SUCCESS) {
    DWORD v;
    std::string unixPath;
    bool haveUnix = m_service && m_service->GetUnixSocketPath(unixPath);
    // The socket threads read these meanwhile: each is stored once, with its final value.
    m_errorLogging = ReadDword(key, "EnableTcpErrorLogging", v) ? v != 0 : 0;
    bool loopback = ReadDword(key, "DisableAmsTcpLoopback", v) ? v == 0 : true;
    // With the Unix listener up, local clients must use it.
    if (m_listeners.Unix()) loopback = false;
    m_listeners.SetLoopbackAllowed(loopback);
    // Without this value the Unix socket is on exactly when the service has a path for it. An
    // explicit 0 turns it on even without a path, and CreateUnixSocketListener then returns false.
    m_unixEnabled = ReadDword(key, "DisableAmsUnixSocket", v) ? v == 0 : haveUnix;
    m_tcpListeningDisabled = ReadDword(key, "DisableAdsTcpListening", v) ? v != 0 : 0;
    m_tlsListeningDisabled = ReadDword(key, "DisableAdsTlsListening", v) ? v != 0 : 0;
    m_logRemoteChanges = ReadDword(key, "LogAdsRemoteChanges", v) ? v != 0 : 0;
    // Kept within 500 to 8000: 100 becomes 500, 9000 becomes 8000 and 3000 stays. A missing value
    // leaves the present limit.
    if (ReadDword(key, "MaxTransportPorts", v))
      m_maxTransportPorts = v < 500 ? 500 : (v > 8000 ? 8000 : v);
    addSan = ReadDword(key, "AddCertSANExtension", v) ? v != 0 : true;
    // The current address is passed in and survives when the value is missing or is not a dotted
    // IPv4 text; the host address below works the same way.
    uint32_t ip = m_listeners.GetGuestAddress();
    ReadIpv4(key, "AmsGuestIp", ip);
    m_listeners.SetGuestAddress(ip);
    ip = m_listeners.GetHostAddress();
    ReadIpv4(key, "AmsHostIp", ip);
    m_listeners.SetHostAddress(ip);
  }
  // The link outlives reloads. After a failure the pointer goes back to null, so that the next
  // load tries again and RegisterConnection does not use a link that was never opened.
  if (!m_router) {
    m_router = new (std::nothrow) CDrvControl(0u);
    if (!m_router || m_router->OpenRouter(0) != 0) {
      delete m_router;
      m_router = nullptr;
      if (key) OsRegCloseKey(key);
      return false;
    }
  }
  if (!AmsPortConnected()) AmsConnect(0xFFFF, 4096, 80);

  std::vector<std::string> files;
  std::string dir, folderBase;
  int primaryIndex = -1;
  if (m_service && m_service->ReadRegPath(MV_PATH_BOOTPRJ, dir)) {
    folderBase = WithSlash(dir);
    files.push_back(folderBase + "ProjectRoutes.xml");
  }
  std::string target;
  if (m_service && m_service->ReadRegPath(MV_PATH_TARGET, dir)) {
    target = WithSlash(dir);
    folderBase = target;
    // Marks StaticRoutes.xml as the primary file for AddConnectionFile: index 1 when
    // ProjectRoutes.xml stands before it, 0 when the boot project path could not be read. It stays
    // -1 without a target directory, and then no file is primary.
    primaryIndex = static_cast<int>(files.size());
    files.push_back(target + "StaticRoutes.xml");
    // The certificate is checked or made in a local object and copied under the exclusive lock
    // only on success. Holders of the shared lock never see a half-filled one, and a failure keeps
    // the certificate of the last load.
    TlsOwnCert self;
    if (VerifySelfSignedCert(target.c_str(), AmsNetIdToString(GetLocalNetId()).c_str(), self,
                             addSan) == 0) {
      std::unique_lock<std::shared_mutex> lk(m_tlsLock);
      m_selfSigned = self;
    }
  }
  FileFinder(folderBase + "Routes/", files);
  for (size_t i = 0; i < files.size(); ++i)
    AddConnectionFile(files[i].c_str(), static_cast<int>(i) == primaryIndex, target.c_str());

  // Does its work on a reload; at the first start OnCreate makes the listener object later.
  // m_tcpUp keeps a running listener from being created twice and a closed one from being closed
  // again. The object stays after CloseSocket, so the listener can be reopened by a later load.
  if (CTcpSocket* listener = m_listeners.Tcp()) {
    if (m_tcpListeningDisabled || SecureOnlyMode()) {
      if (m_tcpUp) {
        m_tcpUp = 0;
        listener->CloseSocket();
      }
    } else if (!m_tcpUp) {
      CreateTcpListener(GetBindAddress());
    }
  }
  DisableListener(false);
  UpdateStaticRouteFileStates();
  if (key) OsRegCloseKey(key);
  return true;
}

// ---- listeners ----

std::string CTcpIpConnection::GetAmsTcpLoopbackAddress() {
  std::lock_guard<std::mutex> lk(m_loopbackLock);
  return m_loopbackText;
}

void CTcpIpConnection::SetAmsTcpLoopbackAddress(std::string text) {
  std::lock_guard<std::mutex> lk(m_loopbackLock);
  m_loopbackText = std::move(text);
}

// The socket object must exist already. On failure it is closed and m_tcpUp stays 0, which makes
// the next load try again. An empty bind address is passed on as null.
bool CTcpIpConnection::CreateTcpListener(const std::string& bindAddress) {
  SetAmsTcpLoopbackAddress("127.0.0.1:" + std::to_string(m_tcpPort));
  const char* bind = bindAddress.empty() ? nullptr : bindAddress.c_str();
  CTcpSocket* listener = m_listeners.Tcp();
  int rc = listener->Create(m_tcpPort, bind, MV_SOCK_STREAM, true);
  if (rc == 0) {
    int one = 1;
    listener->SetSockOpt(MV_SO_DONTLINGER, &one, sizeof(one), MV_SOCKET_LEVEL);
    rc = listener->Listen();
  }
  if (rc != 0) {
    ServiceLog("CTcpIpConnection::OnCreate; Error %d at create or listen of socket(port=0x%x)!\n",
               rc, m_tcpPort);
    listener->CloseSocket();
    return false;
  }
  m_tcpUp = 1;
  return true;
}

// Works like CreateTcpListener but keeps no flag of its own: HasTlsListener asks the socket
// whether it is listening.
bool CTcpIpConnection::CreateTcpSecureListener(const std::string& bindAddress) {
  const char* bind = bindAddress.empty() ? nullptr : bindAddress.c_str();
  CTcpSocket* listener = m_listeners.Tls();
  int rc = listener->Create(m_tlsPort, bind, MV_SOCK_STREAM, true);
  if (rc == 0) {
    int one = 1;
    listener->SetSockOpt(MV_SO_DONTLINGER, &one, sizeof(one), MV_SOCKET_LEVEL);
    rc = listener->Listen();
  }
  if (rc != 0) {
    ServiceLog(
        "CTcpIpConnection::OnCreate; Error %d at create or listen of secure socket(port=0x%x)!\n",
        rc, m_tlsPort);
    listener->CloseSocket();
    return false;
  }
  return true;
}

bool CTcpIpConnection::CreateUnixSocketListener() {
  std::string path;
  if (!m_service || !m_service->GetUnixSocketPath(path) || path.empty()) return false;
  CTcpSocket* listener = m_listeners.MakeUnix(this);
  if (!listener) return false;
  // A socket file left over from an earlier run would make the bind fail with "address in use", so
  // it is removed first.
  OsSys::unlink(path.c_str());
  int rc = listener->CreateUnixSocket(path.c_str(), 1);
  if (rc != 0) {
    ServiceLog("Failed to create unix socket(%s) err=0x%x\n", path.c_str(), rc);
    // A Unix() that is not null counts as an existing listener in HasUnixListener, and
    // LoadTcpIpConnections then refuses loopback TCP; the failed one is therefore dropped.
    m_listeners.DropUnix();
    return false;
  }
  SetAmsTcpLoopbackAddress("us:" + path);
  // The socket takes user and group from the directory it lies in: for "/run/demo/ams.sock" those
  // of "/run/demo", for a bare file name those of the working directory. With mode 0770 the
  // members of that group can connect. Errors here are logged but do not stop the listener.
  std::string parent = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  if (parent.empty()) parent = ".";
  struct stat st;
  if (OsSys::stat(parent.c_str(), &st) != 0) {
    ServiceLog("Failed to get permissions for unix socket(%s) err=0x%x\n", path.c_str(),
               MvBsdErrno(errno));
  } else {
    if (OsSys::chmod(path.c_str(), 0770) != 0)
      ServiceLog("Failed to set permission of unix socket(%s) err=0x%x\n", path.c_str(),
                 MvBsdErrno(errno));
    if (OsSys::chown(path.c_str(), st.st_uid, st.st_gid) != 0)
      ServiceLog("Failed to set owner of unix socket(%s) err=0x%x\n", path.c_str(),
                 MvBsdErrno(errno));
  }
  // Listening starts only after mode and owner were set, because no client can connect to the
  // socket before this call.
  rc = listener->Listen();
  if (rc != 0) {
    ServiceLog("Failed to listen on unix socket(%s) err=0x%x\n", path.c_str(), rc);
    m_listeners.CloseUnix();
    return false;
  }
  return true;
}

// ---- router requests ----

bool CTcpIpConnection::AmsConnectSocket(CAmsTcpSocket* connection) {
  return connection->AmsConnect(0xFFFF, 4096, 256) != 0;
}

// Turns the router's answer round: IoControl gives 0 for success, this method 1. Without a router
// link it also returns 1, with nothing registered. A TLS route differs from a plain one by the
// additional flag bit 0x80.
uint32_t CTcpIpConnection::RegisterConnection(CAmsNetId netId, const char* name, uint16_t port,
                                              bool tls, bool, AMSPORT_TYPE type) {
  if (!m_router) return 1;
  AmsRegisterTpPortIn in(port, netId, name, 0, 0, 80, static_cast<uint32_t>(type),
                         tls ? 0x82u : 0x02u);
  unsigned got = 0;
  return m_router->IoControl(AMS_ROUTER_REGISTER_NETID, &in, sizeof(in), nullptr, 0, &got,
                             nullptr) == 0
             ? 1
             : 0;
}

// A NetId with a zero in either of its last two bytes, such as 5.1.2.3.0.1, is turned away with 0.
// Otherwise the result is 1 whatever the router answers. Adding and removing share one control
// code; the fifth argument is 0 when adding and 1 here.
uint32_t CTcpIpConnection::UnRegisterConnection(CAmsNetId netId, bool) {
  if (netId.b[4] == 0 || netId.b[5] == 0) return 0;
  if (m_router) {
    AmsRegisterTpPortIn in(0, netId, nullptr, 0, 1, 80, AMSPORT_TYPE_TRANSPORT, 2);
    unsigned got = 0;
    m_router->IoControl(AMS_ROUTER_REGISTER_NETID, &in, sizeof(in), nullptr, 0, &got, nullptr);
  }
  return 1;
}

// The service hears of the client under the hold that takes the port out of the list: the owner's
// stop takes the same lock before it lets the service go.
void CTcpIpConnection::OnLocalPortLeft(CAmsTcpSocket* port) {
  // A client that never connected an AMS port holds nothing of the service.
  AmsAddr_ client = port->AmsGetAddr();
  if (m_service && client.port != 0) m_service->LocalClientGone(client);
}

// The router finds the port to flush by its number, so a connection without a connected AMS port
// has nothing to flush.
void CTcpIpConnection::FlushAmsPort(CAmsTcpSocket* connection) {
  if (!m_router || !connection || !connection->AmsPortConnected()) return;
  AmsRegisterR3PortIn in(connection->GetAmsAddr().port, nullptr, 0, 0, 80, AMSPORT_TYPE_R3,
                         AMSPORT_FLAG_R3);
  unsigned got = 0;
  m_router->IoControl(AMS_ROUTER_FLUSH_PORT, &in, sizeof(in), nullptr, 0, &got, nullptr);
}

// ---- administrator check ----

bool CTcpIpConnection::CheckAdminPassword(const char* user, const char* password) {
  // The throttle is asked before the service, so a refused attempt never reaches the password
  // check. Every attempt that was let in must end in Passed or Failed.
  CMvLoginThrottle::Attempt attempt(m_loginThrottle);
  if (attempt.Refused()) return false;
  // A missing service, user or password counts as a failed attempt, just like a wrong password.
  bool ok =
      m_service && user && password && m_service->CheckAdministrator(user, password, AdminGroups());
  if (ok)
    attempt.Passed();
  else
    attempt.Failed();
  return ok;
}

// ---- route-file watch ----

bool CTcpIpConnection::QueryStaticRouteFileStates(std::map<std::string, FileState>& states) {
  // False only when the target directory cannot be read. A file that cannot be examined is left
  // out of the map, so a deleted file shows as a missing entry and a new one as an extra entry;
  // both make the maps differ. ProjectRoutes.xml is not among the watched files.
  std::string dir;
  if (!m_service || !m_service->ReadRegPath(MV_PATH_TARGET, dir)) return false;
  dir = WithSlash(dir);
  std::vector<std::string> files{dir + "StaticRoutes.xml"};
  FileFinder(dir + "Routes/", files);
  for (const std::string& f : files) {
    struct stat st;
    if (OsSys::stat(f.c_str(), &st) != 0) continue;
    // Nanoseconds count too: an edit within the same second is still a change.
    FileState s{st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                static_cast<long long>(st.st_size)};
    states[f] = s;
  }
  return true;
}

// Takes the files as they are now for the new baseline. The route-change handlers below call it so
// that the daemon's own writes are not taken for outside edits. The disk is read before the lock
// is taken, and a failed query leaves the old baseline.
void CTcpIpConnection::UpdateStaticRouteFileStates() {
  std::map<std::string, FileState> states;
  if (!QueryStaticRouteFileStates(states)) return;
  std::lock_guard<std::mutex> lk(m_fileLock);
  m_fileStates.swap(states);
}

// The new states replace the old ones at once, so a change is reported by one call and not again
// by the next. When the directory cannot be read the answer is false and the baseline stays, so
// the change is found later.
bool CTcpIpConnection::StaticRouteFilesChanged() {
  std::map<std::string, FileState> states;
  if (!QueryStaticRouteFileStates(states)) return false;
  std::lock_guard<std::mutex> lk(m_fileLock);
  bool changed = states != m_fileStates;
  m_fileStates.swap(states);
  return changed;
}

// ---- route-change log ----

void CTcpIpConnection::OnTrustPeerCertificate(const std::string& user,
                                              const std::string& computerName, AmsNetId_ netId,
                                              uint16_t) {
  if (!m_service || !m_logRemoteChanges) return;
  char text[512];
  snprintf(text, sizeof(text), "Secure remote computer 'NetId: %s Address: %s' added by 'user: %s'",
           AmsNetIdToString(netId).c_str(), computerName.c_str(), user.c_str());
  m_service->LogEvent(4, 46, text, nullptr, nullptr);
}

void CTcpIpConnection::OnRemoteConnectionAdded(const AddRemoteRecord& record,
                                               const std::string& source, uint32_t result) {
  // Comes before the test of the log setting: the watch needs the new baseline even when route
  // changes are not logged.
  UpdateStaticRouteFileStates();
  if (!m_service || !m_logRemoteChanges) return;
  std::string description;
  // For other transports the description stays empty, and the log text then shows empty quotes.
  if (record.transport == MV_ADDROUTE_TRANSPORT_TCP) {
    char id[32];
    const uint8_t* b = record.netId.b;
    snprintf(id, sizeof(id), "%u.%u.%u.%u.%u.%u", b[0], b[1], b[2], b[3], b[4], b[5]);
    description = "Name: " + record.name + " NetId: " + id + " Address: " + record.address;
  }
  bool secure = (record.flags & MV_ADDROUTE_TLS) != 0;
  // Sized from its parts so that long names are not cut. The 128 extra bytes cover the longest
  // fixed text with both numbers, 73 characters, and the terminator.
  std::string text(description.size() + source.size() + 128, '\0');
  if (result == 0)
    snprintf(text.data(), text.size(), "%s computer '%s' added by '%s'",
             secure ? "Secure remote" : "Remote", description.c_str(), source.c_str());
  else
    snprintf(text.data(), text.size(),
             "Failed to add %sremote computer '%s' by '%s: %u' (err=0x%x)", secure ? "secure" : "",
             description.c_str(), source.c_str(), result, result);
  // Drops the unused zero bytes behind the formatted text.
  text.resize(strlen(text.c_str()));
  m_service->LogEvent(result == 0 ? 4 : 1, 46, text.c_str(), nullptr, nullptr);
}

void CTcpIpConnection::OnRemoteConnectionRemoved(const std::string& name,
                                                 const std::string& source) {
  UpdateStaticRouteFileStates();
  if (!m_service || !m_logRemoteChanges) return;
  std::string text = "Remote computer '" + name + "' removed";
  if (!source.empty()) text += " by '" + source + "'";
  m_service->LogEvent(4, 46, text.c_str(), nullptr, nullptr);
}

void CTcpIpConnection::OnRemoteConnectionStateChanged(const std::string& name,
                                                      const std::string& source, bool enabled) {
  UpdateStaticRouteFileStates();
  if (!m_service || !m_logRemoteChanges) return;
  std::string text = "Remote computer '" + name + "' " + (enabled ? "enabled" : "disabled") +
                     " by '" + (source.empty() ? "(unknown)" : source) + "'";
  m_service->LogEvent(4, 46, text.c_str(), nullptr, nullptr);
}

// ---- TCP thread ----

CTcpThread::~CTcpThread() {
  if (IsCurrentThread())
    m_thread.detach();  // deleted by its own thread: nothing may wait for itself
  else
    Stop();
}

// Takes no lock, and Run hands the pointer to the new owner when the thread begins; set the
// service before Start.
IMvSysServiceLink* CTcpThread::SetSysSrv(IMvSysServiceLink* service) {
  IMvSysServiceLink* old = m_service;
  m_service = service;
  return old;
}

// False while an earlier thread has not been joined, even if it has ended, and false when the
// system cannot create a thread.
bool CTcpThread::Start() {
  if (m_thread.joinable()) return false;
  try {
    m_thread = std::thread([this] { Run(); });
  } catch (...) {
    return false;
  }
  return true;
}

bool CTcpThread::PostMsg(uint32_t code) {
  std::lock_guard<std::mutex> lk(m_lock);
  if (m_queue.size() >= 100) return false;
  m_queue.push_back(code);
  m_cv.notify_all();
  return true;
}

// After a time-out the stop message stays posted, so a further call only waits again. The unjoined
// thread still uses this object.
bool CTcpThread::Stop(uint32_t timeoutMs) {
  if (!m_thread.joinable()) return true;
  std::unique_lock<std::mutex> lk(m_lock);
  if (!m_stopPosted) {
    // The stop message goes in even when the queue is full: it is the one that must not be lost.
    m_queue.push_back(kStopMessage);
    m_stopPosted = true;
    m_cv.notify_all();
  }
  // The thread cannot wait for itself, so here true means only that the stop was posted.
  if (IsCurrentThread()) return true;
  auto ended = [&] { return m_ended; };
  if (timeoutMs == kWaitForever)
    m_cv.wait(lk, ended);
  else if (!m_cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ended))
    return false;
  lk.unlock();
  // Setting m_ended is the last step of Run, so this join has next to nothing to wait for.
  m_thread.join();
  return true;
}

bool CTcpThread::IsCurrentThread() const { return m_thread.get_id() == std::this_thread::get_id(); }

CTcpIpConnection* CTcpThread::GetTcpIpConnection() {
  std::lock_guard<std::mutex> lk(m_lock);
  return m_owner;
}

// The owner is made, published, started, withdrawn and deleted on this one thread. The result of
// OnCreate is not looked at: after a failed start the thread still waits for its stop message, and
// Stop works the same way in both cases.
void CTcpThread::Run() {
  auto* owner = new (std::nothrow) CTcpIpConnection(m_service);
  if (!owner) {
    std::lock_guard<std::mutex> lk(m_lock);
    // Without this Stop would wait for an end that never comes.
    m_ended = true;
    m_cv.notify_all();
    return;
  }
  if (onOwnerCreated) onOwnerCreated(owner);
  // Published before its start-up opens the listeners and sets the wait event: a client that
  // connects through a listener, and the start that goes on once the event is set, find the owner.
  {
    std::lock_guard<std::mutex> lk(m_lock);
    m_owner = owner;
  }
  owner->OnCreate();
  if (onRunning) onRunning();
  for (;;) {
    std::unique_lock<std::mutex> lk(m_lock);
    // The condition looks at the queue itself, so a message posted during OnCreate is not missed.
    // Codes other than the stop message are taken out and dropped.
    m_cv.wait(lk, [&] { return !m_queue.empty(); });
    uint32_t code = m_queue.front();
    m_queue.pop_front();
    if (code == kStopMessage) break;
  }
  {
    std::lock_guard<std::mutex> lk(m_lock);
    // Withdrawn before the teardown, so that GetTcpIpConnection hands out no owner that is being
    // taken apart.
    m_owner = nullptr;
  }
  // The listeners go first, so that no new client arrives while the existing connections and local
  // ports are removed.
  owner->RemoveServerSockets();
  owner->RemoveClientSockets();
  owner->RemoveLocalPorts();
  delete owner;
  std::lock_guard<std::mutex> lk(m_lock);
  // Set only after the owner was deleted: once Stop has seen this flag, the owner no longer uses
  // the service object.
  m_ended = true;
  m_cv.notify_all();
}
