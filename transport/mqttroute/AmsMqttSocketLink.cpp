// The MQTT route connection's socket: opening the connection to the broker, the receive thread
// and closing.
#include <fcntl.h>
#include <mbedtls/error.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/OsUserBase.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWakeFd.h"
#include "transport/mqtt/MqttCodec.h"
#include "transport/mqttroute/AmsMqttSocket.h"
#include "transport/mqttroute/MqttLinkTicks.h"

using mqtt_link::Until;

namespace {
// How long CloseSocket on another thread waits for the send thread to close the connection.
constexpr int kCloseWaitMs = 3000;
// How long ShutdownCommunication waits for the threads before it shuts the socket down.
constexpr int kShutdownWaitMs = 3000;
}  // namespace

// ---- opening the connection ----

int CAmsMqttSocket::ConnectSocket(int fd, const sockaddr* address, socklen_t length) {
  linger l{0, 0};
  int one = 1;
  OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  OsSys::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  OsSys::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return OsSys::connect(fd, address, length);
  int rc = OsSys::connect(fd, address, length);
  if (rc != 0 && errno != EINPROGRESS) return -1;
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (rc == 0) return 0;
  // Shutting the connection down wakes the wait; without a wake-up descriptor the flags are
  // looked at every second.
  const int step = m_threadWake >= 0 ? -1 : 1000;
  for (;;) {
    if (m_abortConnect.load() || m_stopSending.load()) return -1;
    int n = OsUserWaitDescriptor(fd, m_threadWake, step, true);
    if (n == OS_WAIT_FD_ERROR) return -1;
    if (n != OS_WAIT_FD_READY) continue;
    // A refused connection also reports the descriptor ready: its error decides.
    int error = 0;
    socklen_t len = sizeof(error);
    if (OsSys::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return -1;
    return 0;
  }
}

bool CAmsMqttSocket::MqttOpenSocket() {
  if (m_brokerAddress.empty()) return false;
  m_reopenReceive = 1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  char port[8];
  snprintf(port, sizeof(port), "%u", m_brokerPort);
  if (getaddrinfo(m_brokerAddress.c_str(), port, &hints, &list) != 0 || !list) return false;
  sockaddr_storage target{};
  socklen_t targetLength = 0;
  for (addrinfo* a = list; a; a = a->ai_next)
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && a->ai_addrlen <= sizeof(target)) {
      memcpy(&target, a->ai_addr, a->ai_addrlen);
      targetLength = a->ai_addrlen;
    }
  freeaddrinfo(list);
  if (targetLength == 0) return false;
  const std::string failure = "CAmsMqttSocket::OpenSocket('" + m_brokerAddress + "'); ";
  int fd = OsSys::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  m_abortConnect = false;
  if (fd < 0) {
    if (::LogEvent(m_failures))
      Log(2, failure + "create socket failed(" + std::to_string(m_failures) + ")\n");
    return false;
  }
  m_unansweredPings = 0;
  sockaddr_storage any{};
  any.ss_family = target.ss_family;
  // Any local address: a bind that fails leaves the choice to connect, which reports.
  (void)OsSys::bind(fd, reinterpret_cast<sockaddr*>(&any),
                    target.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  if (m_stopSending.load()) {
    if (::LogEvent(m_failures)) Log(2, failure + "failed(" + std::to_string(m_failures) + ")\n");
    OsSys::close(fd);
    return false;
  }
  if (ConnectSocket(fd, reinterpret_cast<sockaddr*>(&target), targetLength) != 0) {
    OsSys::shutdown(fd, SHUT_RDWR);
    OsSys::close(fd);
    return false;
  }
  *static_cast<CTcpSocket*>(this) = fd;
  Log(0, failure + "succeeded\n");
  return true;
}

// ---- receive thread ----

void CAmsMqttSocket::SetRxIdle(bool idle) {
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_rxIdle = idle;
  }
  m_rxCv.notify_all();
}

// The socket has been shut down before this wait, so a receive thread reading it stops at once;
// one held elsewhere (handing a received message on) is waited for no longer than a close from
// another thread waits, and finds the descriptor gone when it comes back.
void CAmsMqttSocket::WaitRxIdle() {
  std::unique_lock<std::mutex> lk(m_rxLock);
  OsUserWaitFor(m_rxCv, lk, kCloseWaitMs, [&] { return m_rxIdle || m_rxEnded; });
}

// Only a connection that was up asks for a new one: one lost before its CONNACK is closed by the
// CONNACK's deadline, and one lost after a close or a shutdown leaves connecting as that left it.
void CAmsMqttSocket::ConnectionLost(uint32_t reason) {
  if (m_socketConnected.exchange(false)) {
    m_connectingEnabled = true;
    m_reconnectRequest = true;
  }
  m_closeReason = reason;
  WakeSendThread();
  NotifyStateWaiters();
}

void CAmsMqttSocket::ReceiveThread() {
  OsUserThreadPreferThroughput();
  m_receiveError = false;
  std::vector<char> buffer(CMqttClientBase::kReceiveBufferSize);
  bool lost = false;
  // Without a wake-up descriptor the wait on the socket looks at the flags every 100 ms.
  const int step = m_threadWake >= 0 ? -1 : 100;
  while (!m_stopReceiving.load()) {
    if (m_reopenReceive.exchange(0)) {
      MqttInitReceive();
      lost = false;
    }
    int fd = -1;
    bool use;
    {
      // Until there is a connection to read: the send thread changes the state, opens a socket
      // (reopen) or stops the thread, and says so.
      std::unique_lock<std::mutex> lk(m_rxLock);
      for (;;) {
        OsUserEnterCriticalSection(&m_lock);
        fd = GetDescriptor();
        OsUserLeaveCriticalSection(&m_lock);
        use = m_state.load() >= MqttLinkState::MqttConnect && fd >= 0 && !m_receiveError.load() &&
              !lost;
        m_rxIdle = !use;
        if (use || m_stopReceiving.load() || m_reopenReceive.load()) break;
        m_rxCv.notify_all();
        m_rxCv.wait(lk);
      }
    }
    m_rxCv.notify_all();
    if (!use) continue;
    int n = OsUserWaitDescriptor(fd, m_threadWake, step);
    if (n != OS_WAIT_FD_READY) continue;
    int got;
    if (CTlsSocket::IsTls()) {
      got = TlsReadRaw(buffer.data(), static_cast<int>(buffer.size()));
      if (got == MBEDTLS_ERR_SSL_WANT_READ || got == MBEDTLS_ERR_SSL_WANT_WRITE) continue;
      if (got <= 0) {
        if (got != 0 && got != MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
          char text[101] = {};
          mbedtls_strerror(got, text, sizeof(text));
          Log(2, "CAmsMqttSocket::TlsConnect; ssl read failed\n  ", text, "\n");
        }
        lost = true;
        ConnectionLost(kMqttCloseTlsRead);
        continue;
      }
    } else {
      got = static_cast<int>(OsSys::recv(fd, buffer.data(), buffer.size(), 0));
      if (m_stopReceiving.load()) break;
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        lost = true;
        ConnectionLost(kMqttCloseSocket);
        continue;
      }
    }
    if (CMqttClientBase::OnReceive(buffer.data(), static_cast<uint32_t>(got), 0) < 0) {
      // The send thread closes the connection and opens it again after the delay.
      m_receiveError = true;
      m_reconnectRequest = true;
      WakeSendThread();
    }
  }
  std::lock_guard<std::mutex> lk(m_rxLock);
  m_rxIdle = true;
  m_rxEnded = true;
  m_rxCv.notify_all();
}

// ---- closing ----

int CAmsMqttSocket::CloseSocket() {
  const bool sendThreadRuns = m_sendThread.joinable() && m_sendThreadId.load() != std::thread::id();
  if (sendThreadRuns && m_sendThreadId.load() != std::this_thread::get_id()) {
    // The send thread closes the connection; wait until it has, or a new connection is up,
    // or the thread stops, but never longer than a bounded time: a send thread blocked in a
    // write to a broker that reads nothing must not hold the caller.
    const uint32_t closes = m_closes.load();
    if (m_socketConnected.exchange(false)) {
      m_connectingEnabled = true;
      m_reconnectRequest = true;
      WakeSendThread();
      std::unique_lock<std::mutex> lk(m_rxLock);
      OsUserWaitFor(m_rxCv, lk, kCloseWaitMs, [&] {
        return m_closes.load() != closes || m_socketConnected.load() || m_stopSending.load() ||
               m_sendThreadId.load() == std::thread::id();
      });
    }
    return 0;
  }
  if (CMqttClientBase::m_connected.load() && IsOpen()) {
    if (m_mode == MqttModeMqtt) {
      std::string info = CreateServerInfo(false, m_name, false);
      std::string topic = std::string("/") + m_ownNetId + "/info";
      MqttPublishInternal(topic.c_str(), info.data(), static_cast<uint32_t>(info.size()), 0,
                          !m_noRetain, false, nullptr, nullptr, false);
    }
    MqttDisconnectInternal(nullptr);
    // A grace, not a poll: both packets are written already, and nothing tells when the broker
    // has read them. It lets the broker read them while the connection is still open and end
    // the session as a clean disconnect, without publishing the will. The close below resets a
    // connection that still holds unread bytes, and a broker that meets the reset before it has
    // read the DISCONNECT drops the session as lost.
    OsUserSleep(10);
  }
  CMqttClientBase::m_connected = false;
  m_socketConnected = false;
  OsUserEnterCriticalSection(&m_lock);
  int fd = GetDescriptor();
  if (fd >= 0) OsSys::shutdown(fd, SHUT_RDWR);
  OsUserLeaveCriticalSection(&m_lock);
  if (m_receiveThread.joinable()) WaitRxIdle();
  int r = CAmsTcpSocket::CloseSocket();
  {
    std::lock_guard<std::mutex> lk(m_rxLock);
    m_closes++;
  }
  m_rxCv.notify_all();
  return r;
}

bool CAmsMqttSocket::CloseConnection() {
  ShutdownCommunication();
  return CloseSocket() == 0;
}

void CAmsMqttSocket::ShutdownCommunication() {
  m_connectingEnabled = false;
  {
    std::lock_guard<std::mutex> lk(m_wakeLock);
    m_stopReceiving = 1;
    m_stopSending = 1;
    m_wake = true;
  }
  m_abortConnect = true;
  m_wakeCv.notify_all();
  m_roomCv.notify_all();
  OsUserWakeFdSignal(m_threadWake);
  NotifyStateWaiters();
  // A TLS handshake waits for the broker's bytes without looking at the stop flags; no MQTT
  // session is up yet that an orderly close would end, so shutting the socket down ends the
  // handshake at once instead of after the wait below.
  if (m_state.load() == MqttLinkState::TlsHandshake) {
    OsUserEnterCriticalSection(&m_lock);
    if (GetDescriptor() >= 0) OsSys::shutdown(GetDescriptor(), SHUT_RDWR);
    OsUserLeaveCriticalSection(&m_lock);
  }
  if (m_sendThread.joinable() || m_receiveThread.joinable()) {
    // Normally both end within a few milliseconds; one inside a TLS handshake or a blocked
    // write is woken by shutting the socket down. They are always waited for, so no thread
    // outlives the object.
    auto ended = [&] { return m_sendThreadId.load() == std::thread::id() && m_rxEnded; };
    {
      std::unique_lock<std::mutex> lk(m_rxLock);
      OsUserWaitFor(m_rxCv, lk, kShutdownWaitMs, ended);
    }
    if (!ended()) {
      AbortPendingSend();
      OsUserEnterCriticalSection(&m_lock);
      if (GetDescriptor() >= 0) OsSys::shutdown(GetDescriptor(), SHUT_RDWR);
      OsUserLeaveCriticalSection(&m_lock);
    }
    if (m_receiveThread.joinable()) m_receiveThread.join();
    if (m_sendThread.joinable()) m_sendThread.join();
  }
  m_closeReason = kMqttCloseSocket;
  m_socketConnected = false;
  m_reconnectRequest = false;
  std::lock_guard<std::mutex> lk(m_pendingLock);
  for (auto& [id, info] : m_pending) MqttReleaseEntry(info.entry);
  m_pending.clear();
}

HRESULT CAmsMqttSocket::MqttAutenticationReceived(MqttAuthProperties*) { return MQTT_E_NOTIMPL; }
