// Life of a route connection: construction, dialling on the first frame, the take-over of a
// socket that a listener accepted for the route's peer, closing and the auto-connect thread.
#include <arpa/inet.h>
#include <mbedtls/ssl_ciphersuites.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "platform/OsUserClock.h"
#include "platform/OsUserThread.h"
#include "transport/connection/AmsTcpSocket.h"

namespace {
const int kDefaultSuites[] = {0x006B, 0x0067, 0x00AF, 0x00AE, 0x1301, 0x1302, 0};

bool IsNumericAddress(const char* text) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, text, &a4) == 1 || inet_pton(AF_INET6, text, &a6) == 1;
}
}  // namespace

CAmsTcpSocket::CAmsTcpSocket(IAmsSocketOwner* owner, bool tls, const AmsNetId_& netId,
                             const char* address)
    : CAmsR3Port(0, 0, "MvSysSrv", AMSPORT_FLAG_R3),
      CTlsSocket(owner, tls, nullptr),
      m_owner(owner),
      m_routeNetId(netId) {
  AppendPortName("TcpIp");
  // Runs of frames from the router leave the socket in one send (see SendPlain).
  AmsSetReadAhead(true);
  m_remoteNetId.Clear();
  m_remoteMask.Clear();
  if (tls) m_routeFlags = MV_ROUTE_FLAG_TLS;
  if (address && *address) {
    if (IsNumericAddress(address)) {
      m_address = address;
    } else {
      m_hostText = address;
      m_hostNameFlag = 1;
      m_routeFlags |= MV_ROUTE_FLAG_DYNAMIC;
    }
  }
}

CAmsTcpSocket::~CAmsTcpSocket() {
  StopAutoConnect();
  WaitForIdle();
  // The port goes first, so that no frame of the router dials the socket again.
  AmsDisconnect();
  CloseSocket();
}

bool CAmsTcpSocket::IsTls() { return CTlsSocket::IsTls() || !m_user.empty(); }

const int* CAmsTcpSocket::TlsGetDefaultCipherSuite() {
  // Only the suites this TLS library knows (it speaks TLS 1.2 only).
  static const std::vector<int> known = [] {
    std::vector<int> v;
    for (const int* p = kDefaultSuites; *p; ++p)
      if (mbedtls_ssl_ciphersuite_from_id(*p)) v.push_back(*p);
    v.push_back(0);
    return v;
  }();
  return known.data();
}

int CAmsTcpSocket::VerifyConnected() {
  CTlsConnectingHelper connecting(this);
  if (IsOpen() && IsConnected()) return CTlsSocket::VerifyConnected();
  m_connLock.lock();
  if (m_dialClosed.load()) {
    m_connLock.unlock();
    return OS_WSAENOTCONN;
  }
  if (!IsOpen()) {
    int r =
        Create(0, m_bindAddress.empty() ? nullptr : m_bindAddress.c_str(), MV_SOCK_STREAM, false);
    if (r != 0) {
      m_connLock.unlock();
      ReportEvent(1, "CAmsTcpSocket::Send(); Error " + IntToString(r) + " creating Socket!\n");
      return 12;
    }
  }
  if (IsConnected()) {
    m_connLock.unlock();
    return CTlsSocket::VerifyConnected();
  }
  Init();
  m_lastConnectTick.store(OsUserGetTickCount());
  std::string host;
  if (m_address != "0.0.0.0") {
    host = m_address;
    if (host.find(':') == std::string::npos) host = "::FFFF:" + host;
  } else {
    host = m_hostText;
  }
  int r = Connect(host.c_str(), IsTls() ? m_tlsPort : m_tcpPort);
  if (r != 0) {
    m_lastConnectTick.store(0);
    FlushAmsPort();
    CloseSocket();
    m_connLock.unlock();
    OsUserSetCurrentThreadPrio(0);
    ReportEvent(1, "CAmsTcpSocket::Send(); " + m_address + " - Error " + IntToString(r) +
                       " connecting  Socket!\n");
    return r;
  }
  m_lastConnectTick.store(OsUserGetTickCount());
  // A close for good that came while this thread dialled found nothing to shut down yet.
  if (m_dialClosed.load()) {
    CloseSocket();
    m_connLock.unlock();
    return OS_WSAENOTCONN;
  }
  m_connLock.unlock();
  OsUserSetCurrentThreadPrio(2);
  ReportEvent(4, "CAmsTcpSocket::Send(); " + m_address + " - Socket connected!\n");
  return CTlsSocket::VerifyConnected();
}

uint32_t CAmsTcpSocket::AcceptSocket(CAmsTcpSocket* accepted) {
  bool wasConnected = IsConnected();
  if (!m_connLock.try_lock_for(std::chrono::milliseconds(1000))) {
    AbortConnect();
    if (!m_connLock.try_lock_for(std::chrono::milliseconds(1000))) return 0x98110708u;
  }
  if (!wasConnected && IsConnected()) {
    m_connLock.unlock();
    return 0x9811071Fu;
  }
  CloseSocket();
  int fd = accepted ? accepted->Detach() : 0;
  uint32_t result = 0x98110708u;
  if (fd > 0) {
    *static_cast<CTcpSocket*>(this) = fd;
    Init();
    OnAccepted(0);
    Receive();
    result = 0;
  }
  m_lastConnectTick.store(OsUserGetTickCount());
  m_connLock.unlock();
  return result;
}

bool CAmsTcpSocket::CloseConnection() {
  // Marked before the close, so that a dial under way either sees the mark once connected or
  // is shut down by the close.
  m_dialClosed.store(true);
  AbortConnect();
  return CloseSocket() == 0;
}

int CAmsTcpSocket::CloseSocket() {
  if (m_registeredBySession) {
    ReportEvent(4,
                "AMS TLS connection from (" + AmsNetIdToString(m_routeNetId) + ") deregistered!");
    if (m_owner) m_owner->UnRegisterConnection(m_routeNetId, false);
    m_routeNetId.Clear();
    AmsDisconnect();
    m_registeredBySession = 0;
  }
  return CTlsSocket::CloseSocket();
}

void CAmsTcpSocket::OnClose(int error) {
  if (error != 0)
    ReportEvent(
        1, "CAmsTcpSocket::OnClose() Peer Name: " + m_address + " Error: " + IntToString(error));
  else
    ReportEvent(4, "CAmsTcpSocket: Connection closed by " + m_address + " \n");
  {
    std::lock_guard<std::mutex> lk(m_autoLock);
    m_autoWake = true;
  }
  m_autoCv.notify_all();
  if (!OnSocketClosed()) {
    // The receive state belongs to the socket thread: a running one clears it as it ends.
    if (OnSocketThread() || !SocketThreadRunning()) ClearReceiveState();
    if (m_routeFlags & MV_ROUTE_FLAG_DYNAMIC) m_address = "0.0.0.0";
    FlushAmsPort();
  }
}

void CAmsTcpSocket::ClearReceiveState() {
  m_unit.clear();
  m_expected = 0;
  m_inBody = false;
  m_headerCount = 0;
  memset(m_header, 0, sizeof(m_header));
}

int CAmsTcpSocket::Receiver() {
  SocketAddRef();
  int result = CTlsSocket::Receiver();
  // Whatever the connection left half received goes with it.
  ClearReceiveState();
  // A trust-pending connection leaves the route list once its receiver has ended, however it
  // ended. Its mark is cleared under the route-list lock, together with the removal, so that a
  // listener that matches peers under that lock never takes the dying connection for a route.
  if (m_trustPending.load() != 0 && m_owner) {
    bool removed = false;
    {
      CRouteListLock lock(m_owner);
      if (m_trustPending.exchange(0) != 0) removed = m_owner->RemoveClientSocket(this);
    }
    if (removed) {
      SocketRelease();  // the owner's reference
      m_owner->PendingPeerLeft();
    }
  }
  SocketRelease();
  return result;
}

// ---- auto-connect ----

bool CAmsTcpSocket::SetAutoConnect() {
  if (m_autoConnect.exchange(true)) return false;
  {
    std::lock_guard<std::mutex> lk(m_autoLock);
    m_autoWake = false;
    m_autoStop = false;
  }
  try {
    m_autoThread = std::thread([this] { AutoConnectThread(); });
  } catch (...) {
    m_autoConnect.store(false);
    return false;
  }
  return true;
}

void CAmsTcpSocket::StopAutoConnect() {
  m_autoConnect.store(false);
  {
    std::lock_guard<std::mutex> lk(m_autoLock);
    m_autoStop = true;
  }
  m_autoCv.notify_all();
  if (m_autoThread.joinable()) {
    if (m_autoThread.get_id() == std::this_thread::get_id())
      m_autoThread.detach();
    else
      m_autoThread.join();
  }
}

void CAmsTcpSocket::AutoConnectThread() {
  while (m_autoConnect.load()) {
    {
      std::lock_guard<std::mutex> lk(m_autoLock);
      m_autoWake = false;
    }
    uint32_t wait = m_autoDelay;
    bool infinite = false;
    if (!WaitConnectingClear(true)) {
      wait = m_autoDelay;
    } else {
      int r = VerifyConnected();
      infinite = r == 0;
    }
    if (m_autoDelay == 0) break;
    std::unique_lock<std::mutex> lk(m_autoLock);
    auto ready = [&] { return m_autoWake || m_autoStop; };
    if (infinite)
      m_autoCv.wait(lk, ready);
    else
      OsUserWaitFor(m_autoCv, lk, wait, ready);
    if (m_autoStop) break;
  }
}
