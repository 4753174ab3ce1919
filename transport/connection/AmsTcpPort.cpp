// Local client ports and the host port (see AmsTcpPort.h).
#include "transport/connection/AmsTcpPort.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "platform/OsUserClock.h"
#include "platform/OsUserSocket.h"
#include "platform/OsUserSysCall.h"

// ---- CAmsTcpPort ----

CAmsTcpPort::CAmsTcpPort(IAmsSocketOwner* owner, const AmsNetId_& localNetId, const char* name,
                         bool isUnix)
    : CAmsTcpSocket(owner, false, localNetId, name), m_isUnix(isUnix) {
  // The client's frames come from the router; the answer to a UDP request that came back as a
  // datagram goes to the client like any other frame (the port has no address to send it to).
  m_udpToAddress = false;
}

CAmsTcpPort::~CAmsTcpPort() { AmsDisconnect(); }

bool CAmsTcpPort::SendAll(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    int n = CTcpSocket::Send(p, static_cast<int>(length), 0);
    if (n > 0) {
      p += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if ((errno == EAGAIN || errno == EINTR) && IsOpen()) {
      pollfd w{GetDescriptor(), POLLOUT, 0};
      OsSys::poll(&w, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

bool CAmsTcpPort::SendLocal(uint16_t command, const void* payload, uint32_t length) {
  // Local answers and notices are a few bytes: one message on the stack, one send.
  uint8_t buffer[6 + 16];
  if (length > sizeof(buffer) - 6) return false;
  AMS_TCP_HEADER prefix{command, length};
  memcpy(buffer, &prefix, 6);
  if (length) memcpy(buffer + 6, payload, length);
  std::lock_guard<std::mutex> lk(m_sendBufLock);
  return SendAll(buffer, 6 + length);
}

bool CAmsTcpPort::OnReceiveTcpHeader(AMS_TCP_HEADER* prefix, bool& bad) {
  uint32_t expected;
  switch (prefix->command) {
    case AMS_TCP_CMD_FRAME: m_localCommand = 0; return false;
    case AMS_TCP_CMD_PORT_CONNECT:
      if (AmsPortConnected()) return false;
      expected = 2;
      break;
    case AMS_TCP_CMD_GET_NETID: expected = 4; break;
    case AMS_TCP_CMD_RUNTIME_TYPE: expected = 0; break;
    default: return false;
  }
  m_localCommand = prefix->command;
  bad = prefix->length != expected;
  return true;
}

bool CAmsTcpPort::OnReceiveAmsCmd(AmsCmd* unit, bool& bad) {
  uint16_t command = m_localCommand;
  m_localCommand = 0;
  switch (command) {
    case AMS_TCP_CMD_PORT_CONNECT: {
      uint16_t port;
      memcpy(&port, unit, 2);
      AmsConnect(port, 4096, 80);
      if (AmsPortConnected()) {
        AmsAddr_ addr = AmsGetAddr();
        if (!SendLocal(AMS_TCP_CMD_PORT_CONNECT, &addr, sizeof(addr)))
          bad = true;
        else
          m_clientConnected.store(true);
      } else {
        bad = true;
      }
      return true;
    }
    case AMS_TCP_CMD_GET_NETID:
      SendLocal(AMS_TCP_CMD_GET_NETID, &m_routeNetId, sizeof(AmsNetId_));
      return true;
    case AMS_TCP_CMD_RUNTIME_TYPE: {
      uint32_t type = 0;
      SendLocal(AMS_TCP_CMD_RUNTIME_TYPE, &type, 4);
      return true;
    }
    default: break;
  }
  if (AmsPortEnabled()) return false;
  if (unit->head.stateFlags & AMSCMDSF_RESPONSE) return false;
  uint8_t message[38];
  AMS_TCP_HEADER prefix{0, 32};
  memcpy(message, &prefix, 6);
  auto* answer = reinterpret_cast<AmsCmd*>(message + 6);
  AmsCopyHeadAndSwitchTarget(answer, unit);
  AmsSetError(answer, static_cast<int>(AMSERR_PORT_DISABLED));
  answer->head.cbData = 0;
  std::lock_guard<std::mutex> lk(m_sendBufLock);
  SendAll(message, sizeof(message));
  return true;
}

void CAmsTcpPort::SendRouterNotification(uint32_t event) {
  if (m_clientConnected.load()) SendLocal(AMS_TCP_CMD_ROUTER_NOTE, &event, 4);
}

void CAmsTcpPort::AmsOnSystemStartStop(int start) {
  SendRouterNotification(start ? AMS_ROUTER_STARTED : AMS_ROUTER_STOPPED);
}

void CAmsTcpPort::AmsOnSystemRemoved() { SendRouterNotification(AMS_ROUTER_PORT_REMOVED); }

void CAmsTcpPort::AmsDispatch(AmsCmd* frame) {
  if (frame->head.cmdId == AMS_SYSCMD_STOP) {
    AmsOnSystemStartStop(0);
    return;
  }
  CAmsR3Port::AmsDispatch(frame);
}

bool CAmsTcpPort::OnSocketClosed() {
  // Called under the socket lock: the AMS port is disconnected when the socket thread ends
  // (Receiver), where no sender of the port can be waiting for that lock.
  m_clientConnected.store(false);
  m_closed.store(true);
  return true;
}

int CAmsTcpPort::VerifyConnected() { return IsOpen() && IsConnected() ? 0 : OS_WSAENOTCONN; }

int CAmsTcpPort::Receiver() {
  int result = CAmsTcpSocket::Receiver();
  OnReceiverEnded();
  return result;
}

// The port leaves the owner's list at once, so that what it holds (its buffers, its thread) goes
// with its connection rather than when the next client connects: the owner's reference is
// dropped here, and the socket thread's own, the last, when it returns.
void CAmsTcpPort::OnReceiverEnded() {
  AmsDisconnect();
  if (m_owner && m_owner->ForgetLocalPort(this)) SocketRelease();
}

// ---- CAmsTcpHostPort ----

CAmsTcpHostPort::CAmsTcpHostPort(IAmsSocketOwner* owner, const AmsNetId_& localNetId,
                                 uint32_t hostIp, bool isUnix)
    : CAmsTcpPort(owner, localNetId, nullptr, isUnix) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{hostIp};
  inet_ntop(AF_INET, &a, text, sizeof(text));
  m_hostText = text;
}

CAmsTcpHostPort::~CAmsTcpHostPort() {
  m_closed.store(true);
  {
    std::lock_guard<std::mutex> lk(m_eventLock);
    m_hostConnected = true;  // wakes waiting senders; they see the closed flag
  }
  m_eventCv.notify_all();
  CHostSocket* host;
  {
    std::lock_guard<std::recursive_mutex> lk(m_hostLock);
    host = m_host;
    m_host = nullptr;
  }
  if (host) {
    host->CloseSocket();
    host->SocketRelease();
  }
}

std::vector<uint32_t> CAmsTcpHostPort::ConnectDelays() {
  std::lock_guard<std::mutex> lk(m_eventLock);
  return m_delays;
}

bool CAmsTcpHostPort::ConnectToHost() {
  SocketAddRef();  // held by the connect thread
  try {
    std::thread([this] { ConnectThread(); }).detach();
  } catch (...) {
    SocketRelease();
    return false;
  }
  return true;
}

void CAmsTcpHostPort::ReconnectToHost() {
  if (!ConnectToHost()) CloseSocket();
}

void CAmsTcpHostPort::ConnectThread() {
  uint32_t delay = 500;
  std::string target = "::FFFF:" + m_hostText;
  while (!m_closed.load()) {
    auto* socket = new (std::nothrow) CHostSocket(this);
    if (socket && socket->Create(0, nullptr, MV_SOCK_STREAM, false) == 0 &&
        socket->Connect(target.c_str(), m_hostPort) == 0) {
      CHostSocket* old;
      {
        std::lock_guard<std::recursive_mutex> lk(m_hostLock);
        old = m_host;
        m_host = socket;
      }
      if (old) old->SocketRelease();
      {
        std::lock_guard<std::mutex> lk(m_eventLock);
        m_hostConnected = true;
      }
      m_eventCv.notify_all();
      if (m_closed.load()) socket->CloseSocket();
      break;
    }
    if (socket) {
      socket->CloseSocket();
      socket->SocketRelease();
    }
    std::unique_lock<std::mutex> lk(m_eventLock);
    m_delays.push_back(delay);
    OsUserWaitFor(m_eventCv, lk, delay, [&] { return m_closed.load(); });
    delay = std::min<uint32_t>(delay * 2, 10000);
  }
  SocketRelease();
}

bool CAmsTcpHostPort::OnReceiveTcpHeader(AMS_TCP_HEADER* prefix, bool& bad) {
  if (prefix->command == 0) {
    m_localCommand = 0;
    return false;
  }
  m_localCommand = prefix->command;
  bad = false;
  return true;
}

bool CAmsTcpHostPort::OnReceiveAmsCmd(AmsCmd* unit, bool& bad) {
  uint32_t length = static_cast<uint32_t>(m_unit.size());
  SendToHost(m_localCommand, unit, length);
  m_localCommand = 0;
  bad = false;
  return true;
}

int CAmsTcpHostPort::SendToHost(uint16_t command, const void* data, uint32_t length) {
  for (;;) {
    if (m_closed.load()) return -1;
    {
      std::lock_guard<std::recursive_mutex> lk(m_hostLock);
      if (m_host && m_host->IsConnected()) break;
    }
    std::unique_lock<std::mutex> lk(m_eventLock);
    m_eventCv.wait_for(lk, std::chrono::milliseconds(1000));
  }
  std::lock_guard<std::recursive_mutex> lk(m_hostLock);
  if (!m_host || !m_host->IsConnected()) return -1;
  // One buffer for every unit forwarded to the host, under the lock that guards sending.
  std::vector<uint8_t>& buffer = m_hostBuffer;
  try {
    buffer.resize(6 + static_cast<size_t>(length));
  } catch (...) {
    return -1;
  }
  AMS_TCP_HEADER prefix{command, length};
  memcpy(buffer.data(), &prefix, 6);
  if (length) memcpy(buffer.data() + 6, data, length);
  size_t done = 0;
  while (done < buffer.size()) {
    int n = m_host->Send(reinterpret_cast<const char*>(buffer.data() + done),
                         static_cast<int>(buffer.size() - done), 0);
    if (n <= 0) return done ? static_cast<int>(done) : -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

bool CAmsTcpHostPort::OnSocketClosed() {
  m_closed.store(true);
  m_clientConnected.store(false);
  {
    std::lock_guard<std::mutex> lk(m_eventLock);
    m_hostConnected = true;
  }
  m_eventCv.notify_all();
  return true;
}

void CAmsTcpHostPort::OnReceiverEnded() {
  // The host link goes once the client's socket thread has ended: the host socket's thread may
  // be writing to the client and needs the client socket's lock for it.
  CHostSocket* host;
  {
    std::lock_guard<std::recursive_mutex> lk(m_hostLock);
    host = m_host;
    if (host) host->SocketAddRef();
  }
  if (host) {
    host->CloseSocket();
    host->SocketRelease();
  }
  CAmsTcpPort::OnReceiverEnded();
}

void CAmsTcpHostPort::CHostSocket::OnReceive(int error, char* data, unsigned length) {
  if (error == 0 && length > 0) {
    std::lock_guard<std::mutex> lk(m_port->m_sendBufLock);
    m_port->SendAll(data, length);
  }
}

void CAmsTcpHostPort::CHostSocket::OnClose(int error) {
  {
    std::lock_guard<std::mutex> lk(m_port->m_eventLock);
    m_port->m_hostConnected = false;
  }
  if (m_port->m_closed.load()) return;
  m_port->ReconnectToHost();
}
