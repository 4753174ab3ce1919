// Framing of a route connection: frames from the router out on the socket (with the AMS/TCP
// prefix and optional deflate on plain TCP, bare inside a TLS session), and bytes from the
// socket reassembled into frames for the router. Every declared length is checked against the
// one AMS frame bound before anything is allocated for it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/OsUserSocket.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserThread.h"
#include "transport/connection/AmsTcpSocket.h"
#include "transport/udp/AmsUdpSocket.h"

namespace {
constexpr uint32_t kInitialUnit = 0xFFFF;
// Largest compressed size worth sending: c <= (32768 - c) / 2.
constexpr uint16_t kAdsDeviceNotification = 8;
constexpr uint32_t kAdsAccessDenied = 1827;
constexpr size_t kKeptSendBuffer = 256 * 1024;
// Most bytes of a run of frames held back for one send.
constexpr size_t kRunBytes = 64 * 1024;

bool WaitWritable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLOUT, 0};
  return OsSys::poll(&p, 1, 100) >= 0 || errno == EINTR;
}
}  // namespace

std::string IntToString(int value, bool hex) {
  char text[24];
  snprintf(text, sizeof(text), hex ? "x%x" : "%d", value);
  return text;
}

void CAmsTcpSocket::ReportEvent(uint16_t type, const std::string& text) {
  if (m_owner) m_owner->LogEvent(type, 53, text.c_str(), nullptr, nullptr);
}

void CAmsTcpSocket::Init() {
  OsUserEnterCriticalSection(&m_lock);
  m_expected = 0;
  m_prefixCmd = 0;
  m_headerCount = 0;
  m_localCmd = 0;
  m_inBody = false;
  memset(m_header, 0, sizeof(m_header));
  int fd = GetDescriptor();
  if (fd >= 0) {
    linger l{1, 1};
    OsSys::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    if (!IsUnixSocket()) {
      int off = 0, on = 1;
      OsSys::setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &off, sizeof(off));
      OsSys::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    int size = 0xFFFF;
    if (OsSys::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0)
      m_sockRcvBuf = 0xFFFF;
  }
  m_rcvBufSize = m_sockRcvBuf;
  InitBuffers();
  OsUserLeaveCriticalSection(&m_lock);
}

bool CAmsTcpSocket::InitBuffers() {
  if (m_rcvBufSize == 0) m_rcvBufSize = 0xFFFF;
  m_unit.clear();
  m_unitOk = false;
  try {
    std::vector<uint8_t> fresh;
    fresh.reserve(kInitialUnit);
    m_unit.swap(fresh);
  } catch (...) {
    return false;
  }
  m_unitOk = true;
  return true;
}

void CAmsTcpSocket::InitRemote(const AmsNetId_* remote, const AmsNetId_* mask) {
  if (remote) m_remoteNetId = *remote;
  if (mask) {
    m_remoteMask = *mask;
    static const uint8_t all[6] = {255, 255, 255, 255, 0, 0};
    m_remoteMaskSet = memcmp(mask->b, all, 6) != 0 ? 1 : 0;
  }
}

bool CAmsTcpSocket::ComparePeerName(std::string text) {
  const std::string& mine = m_address == "0.0.0.0" ? m_hostText : m_address;
  return strcasecmp(text.c_str(), mine.c_str()) == 0;
}

void CAmsTcpSocket::FlushAmsPort() {
  if (m_owner) m_owner->FlushAmsPort(this);
}

bool CAmsTcpSocket::WaitForIdle() {
  std::unique_lock<std::mutex> lk(m_idleLock);
  return m_idleCv.wait_for(lk, std::chrono::milliseconds(60000), [&] { return m_idle; });
}

// ---- sending ----

uint32_t CAmsTcpSocket::SendFailed(const char* prefix, int err) {
  ReportEvent(
      1, std::string(prefix) + m_address + " - Error " + IntToString(err) + " sending data.\n");
  FlushAmsPort();
  return GetLastTlsError() != 0 ? MV_SEND_TLS_FAILED : MV_SEND_TCP_FAILED;
}

bool CAmsTcpSocket::WaitConnectingClear(bool report) {
  DWORD start = OsUserGetTickCount();
  while (IsConnecting()) {
    if (OsUserGetTickCount() - start >= MV_TLS_HANDSHAKE_MS) {
      if (report && m_owner)
        m_owner->ReportLog(this, 0, 2, 20,
                           "Timeout waiting for TLS connecting flag to clear for %s",
                           m_address.c_str());
      return false;
    }
    OsUserSleep(1);
  }
  return true;
}

uint32_t CAmsTcpSocket::Send(AmsCmd* frame) {
  if (IsAcceptedWithoutAms()) return MV_SEND_TLS_FAILED;
  AmsHead& h = frame->head;
  if (m_remoteNetId.IsValid() && !m_remoteMaskSet &&
      memcmp(h.target.netId.b, m_routeNetId.b, 4) == 0)
    memcpy(h.target.netId.b, m_remoteNetId.b, 4);
  if ((h.stateFlags & MV_AMS_STATE_UDP) && m_udpToAddress) {
    FlushRun();
    if (m_owner) m_owner->SendUdpDatagram(frame, m_address.c_str());
    return 0;
  }
  if (!WaitConnectingClear(true)) return IsTls() ? MV_SEND_TLS_FAILED : MV_SEND_TCP_FAILED;
  int r = VerifyConnected();
  if (r != 0) {
    if (r == MV_WSAECONNREFUSED) return MV_SEND_REFUSED;
    return IsTls() ? MV_SEND_TLS_FAILED : MV_SEND_TCP_FAILED;
  }
  // A session that came up without AMS takes no frames; the sender gets an error, not silence.
  if (IsAcceptedWithoutAms()) return MV_SEND_TLS_FAILED;
  if (IsTls() && IsSessionEstablished()) {
    FlushRun();
    return SendTls(frame);
  }
  return SendPlain(frame);
}

uint32_t CAmsTcpSocket::SendTls(AmsCmd* frame) {
  int length = static_cast<int>(sizeof(AmsHead) + frame->head.cbData);
  if (!TlsWrite(reinterpret_cast<const char*>(frame), length))
    return SendFailed("Send(); ", OsUserSocketGetLastError());
  return 0;
}

uint32_t CAmsTcpSocket::SendPlain(AmsCmd* frame) {
  uint32_t frameLength = static_cast<uint32_t>(sizeof(AmsHead)) + frame->head.cbData;
  // Holding the send lock for the whole frame keeps the frames of two senders from interleaving
  // after a partial write; the lock also guards the buffer of compressed frames.
  std::lock_guard<std::mutex> lk(m_sendBufLock);
  std::vector<uint8_t>& buffer = m_sendBuf;
  // What goes out: `head` (the prefix, or a whole compressed unit), then `body` (the frame as it
  // lies, without a copy, when it is not compressed).
  AMS_TCP_HEADER prefix{0, frameLength};
  const uint8_t* head = reinterpret_cast<const uint8_t*>(&prefix);
  size_t headLength = 6;
  const uint8_t* body = reinterpret_cast<const uint8_t*>(frame);
  size_t bodyLength = frameLength;
  if (m_compression != 0 && frameLength > m_compression) {
    try {
      if (buffer.size() < 42 + MV_DEFLATE_OUT) buffer.resize(42 + MV_DEFLATE_OUT);
    } catch (...) {
      return MV_SEND_NO_MEMORY;
    }
    z_stream z{};
    if (deflateInit(&z, 9) == Z_OK) {
      z.next_in = frame->Data();
      z.avail_in = frame->head.cbData;
      z.next_out = buffer.data() + 42;
      z.avail_out = MV_DEFLATE_OUT;
      int rc = deflate(&z, Z_FINISH);
      uint32_t c = static_cast<uint32_t>(z.total_out);
      deflateEnd(&z);
      if (rc == Z_STREAM_END && c <= frameLength / 2 && c <= (MV_DEFLATE_OUT - c) / 2) {
        AMS_TCP_HEADER cprefix{0, c + 36};
        memcpy(buffer.data(), &cprefix, 6);
        AmsHead h = frame->head;
        h.stateFlags |= MV_AMS_STATE_COMPRESSED;
        h.cbData = c + 4;
        memcpy(buffer.data() + 6, &h, sizeof(h));
        uint32_t plain = frame->head.cbData;
        memcpy(buffer.data() + 38, &plain, 4);
        head = buffer.data();
        headLength = c + 42;
        body = nullptr;
        bodyLength = 0;
      }
    }
  }
  // While the router has handed over the next frame already, a plain frame waits for it, so
  // that a run of answers leaves in one send (one transmit, one wake-up of the peer); the last
  // frame of a run, and every frame on other threads, goes out at once with what is held.
  size_t total = headLength + bodyLength;
  if (body != nullptr && AmsMoreFollows() && !IsTls() && m_run.size() + total <= kRunBytes) {
    size_t before = m_run.size();
    try {
      m_run.insert(m_run.end(), head, head + headLength);
      m_run.insert(m_run.end(), body, body + bodyLength);
      return 0;
    } catch (...) {
      m_run.resize(before);  // sent at once instead, after what is held
    }
  }
  uint32_t result = SendWithRun(head, headLength, body, bodyLength);
  // A buffer grown for a rare large frame is not kept.
  if (buffer.size() > kKeptSendBuffer) std::vector<uint8_t>().swap(buffer);
  return result;
}

uint32_t CAmsTcpSocket::SendWithRun(const uint8_t* head, size_t headLength, const uint8_t* body,
                                    size_t bodyLength) {
  iovec parts[3] = {{m_run.data(), m_run.size()},
                    {const_cast<uint8_t*>(head), headLength},
                    {const_cast<uint8_t*>(body), bodyLength}};
  size_t total = m_run.size() + headLength + bodyLength;
  uint32_t result = 0;
  size_t done = 0;
  while (done < total) {
    // The parts not sent yet, the first one from where the last partial write ended.
    iovec left[3];
    int count = 0;
    size_t skip = done;
    for (const iovec& part : parts) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      left[count].iov_base = static_cast<uint8_t*>(part.iov_base) + skip;
      left[count].iov_len = part.iov_len - skip;
      skip = 0;
      ++count;
    }
    int n = SendGathered(left, count);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int err = errno;
    if ((err == EAGAIN || err == EINPROGRESS || err == EINTR) && IsOpen() &&
        WaitWritable(GetDescriptor()))
      continue;
    result = SendFailed("CAmsTcpSocket::Send(); ", OsUserSocketErrorOf(err));
    break;
  }
  if (result != 0) {
    // A unit that left in part cannot be completed: the peer would take whatever came next for
    // its rest. The connection ends here; its close follows on the socket thread.
    if (!EndsAtUnit(done, total)) Shutdown(SHUT_RDWR);
    AnswerHeldRun(done, result);
  }
  m_run.clear();
  if (m_run.capacity() > kRunBytes) std::vector<uint8_t>().swap(m_run);
  return result;
}

bool CAmsTcpSocket::EndsAtUnit(size_t sent, size_t total) const {
  if (sent == 0 || sent == total || sent == m_run.size()) return true;
  size_t at = 0;
  while (at + 6 <= m_run.size() && at < sent) {
    AMS_TCP_HEADER prefix;
    memcpy(&prefix, m_run.data() + at, 6);
    at += 6 + prefix.length;
  }
  return at == sent;
}

void CAmsTcpSocket::AnswerHeldRun(size_t sent, uint32_t error) {
  // Every held frame that did not leave in full goes back to its sender with the send's error,
  // as a frame that fails on its own does.
  size_t at = 0;
  while (at + 6 + sizeof(AmsHead) <= m_run.size()) {
    AMS_TCP_HEADER prefix;
    memcpy(&prefix, m_run.data() + at, 6);
    size_t end = at + 6 + prefix.length;
    if (end > m_run.size()) break;
    if (end > sent) AnswerWithError(reinterpret_cast<AmsCmd*>(m_run.data() + at + 6), error);
    at = end;
  }
}

void CAmsTcpSocket::AnswerWithError(AmsCmd* frame, uint32_t error) {
  // An answer or error frame is not answered again.
  if (frame->head.errCode != 0) return;
  frame->head.errCode = error;
  AmsSwitchTarget(frame);
  CAmsR3Port::AmsSend(frame);
}

void CAmsTcpSocket::FlushRun() {
  std::lock_guard<std::mutex> lk(m_sendBufLock);
  if (!m_run.empty()) SendWithRun(nullptr, 0, nullptr, 0);
}

// ---- frames from the router ----

void CAmsTcpSocket::AmsReceive(AmsCmd* frame) {
  if (!frame) return;
  {
    std::lock_guard<std::mutex> lk(m_idleLock);
    m_idle = false;
  }
  AmsHead& h = frame->head;
  // An answer or refusal left this port's queue: room for the next request from the socket.
  if (h.stateFlags & AMSCMDSF_RESPONSE) m_returns.Release();
  // Frames that do not go to the socket let a run held back leave first (before a close above
  // all).
  if (h.stateFlags & AMSCMDSF_SYSCMD) {
    FlushRun();
    AmsDispatch(frame);
  } else if (!(h.stateFlags & AMSCMDSF_ADSCMD) && h.cmdId == 5) {
    FlushRun();
    if (OsUserGetTickCount() - m_lastConnectTick.load() > 5000) CloseFromPortThread();
  } else if (h.target == AmsGetAddr() &&
             (h.stateFlags & (AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD)) ==
                 (AMSCMDSF_RESPONSE | AMSCMDSF_ADSCMD) &&
             h.invokeId == MV_MAX_FRAGMENT_INVOKE_ID) {
    // The router's answer to the maximum-fragment write of the registration.
  } else {
    uint32_t r = Send(frame);
    if (r != 0) AnswerWithError(frame, r);
  }
  // Whatever a run held back leaves with its last frame, whether that went to the socket or not.
  if (!AmsMoreFollows()) FlushRun();
  {
    std::lock_guard<std::mutex> lk(m_idleLock);
    m_idle = true;
  }
  m_idleCv.notify_all();
}

void CAmsTcpSocket::AmsDispatch(AmsCmd* frame) {
  if (frame->head.cmdId == AMS_SYSCMD_STOP) return;
  CAmsR3Port::AmsDispatch(frame);
}

void CAmsTcpSocket::CloseFromPortThread() {
  // A running socket thread is only woken, by the shutdown of its socket, and closes the
  // connection itself: its end disconnects this port, which waits for this very thread, so
  // waiting here for the socket thread would leave both waiting for ever.
  if (SocketThreadRunning()) {
    Shutdown(SHUT_RDWR);
    return;
  }
  CloseSocket();
}

// ---- bytes from the socket ----

void CAmsTcpSocket::CloseFromReceive() {
  m_unit.clear();
  m_expected = 0;
  m_headerCount = 0;
  m_inBody = false;
  CloseSocket();
}

// Collects the prefix (plain TCP) or the AMS header (TLS session) of a new unit. done is set
// when the unit's body can start; false means the connection was closed.
bool CAmsTcpSocket::ConsumeHeader(const char*& data, unsigned& length, bool& done) {
  done = false;
  bool tls = IsTls() && IsSessionEstablished();
  uint32_t need = tls ? 32 : 6;
  uint32_t take = std::min<uint32_t>(need - m_headerCount, length);
  memcpy(m_header + m_headerCount, data, take);
  m_headerCount += take;
  data += take;
  length -= take;
  if (m_headerCount < need) return true;
  m_headerCount = 0;
  m_localCmd = 0;
  if (tls) {
    uint32_t n;
    memcpy(&n, m_header + 20, 4);
    if (n >= 0xFFFFFFE0u || n > AMS_MAX_FRAME_SIZE - 32 ||
        (IsAcceptedWithoutAms() && n >= 0xFFFE1)) {
      CloseFromReceive();
      return false;
    }
    m_expected = n + 32;
    m_prefixCmd = 0;
    m_unit.assign(m_header, m_header + 32);
    m_inBody = true;
    done = true;
    return true;
  }
  AMS_TCP_HEADER prefix;
  memcpy(&prefix, m_header, 6);
  m_prefixCmd = prefix.command;
  m_expected = prefix.length;
  bool close = false;
  if (OnReceiveTcpHeader(&prefix, close)) {
    if (close || m_expected > AMS_MAX_FRAME_SIZE) {
      CloseFromReceive();
      return false;
    }
    m_localCmd = 1;
    m_inBody = true;
    done = true;
    return true;
  }
  bool bad = m_expected < 32 || m_expected > AMS_MAX_FRAME_SIZE;
  if (!bad && length >= 32) {
    uint32_t n;
    memcpy(&n, data + 20, 4);
    bad = static_cast<uint64_t>(n) + 32 != m_expected;
  }
  if (bad) {
    ReportEvent(1, "CAmsTcpSocket::ProcessReceive(); Invalid size! Peer Name: " + m_address + "\n");
    CloseFromReceive();
    return false;
  }
  if (m_prefixCmd != 0) {
    CloseFromReceive();
    return false;
  }
  m_inBody = true;
  done = true;
  return true;
}

void CAmsTcpSocket::OnReceive(int error, char* data, unsigned length) {
  ReceiveBytes(error, data, length);
  // A unit left half received must go on within the partial-receive time.
  SetReceiveDeadline(m_inBody || m_headerCount > 0);
}

void CAmsTcpSocket::ReceiveBytes(int error, char* data, unsigned length) {
  if (error == 10004) return;
  if (!m_unitOk || !data) {
    ReportEvent(1, "ProcessReceive() Fatal error: no buffer");
    return;
  }
  if (error != 0) {
    ReportEvent(1, "ProcessReceive() Error " + IntToString(error));
    return;
  }
  if (length == 0) {
    ReportEvent(1, "CAmsTcpSocket::ProcessReceive() Socket closed!");
    CloseSocket();
    return;
  }
  const char* p = data;
  unsigned left = length;
  while (left > 0 || (m_inBody && m_unit.size() >= m_expected)) {
    if (!m_inBody) {
      bool started = false;
      if (!ConsumeHeader(p, left, started)) return;
      if (!started) return;
    }
    size_t want = m_expected - m_unit.size();
    size_t take = std::min<size_t>(want, left);
    try {
      // As bytes of the unit's own type, so that the insert is one block copy, not a conversion
      // of each char.
      const auto* bytes = reinterpret_cast<const uint8_t*>(p);
      m_unit.insert(m_unit.end(), bytes, bytes + take);
    } catch (...) {
      CloseFromReceive();
      return;
    }
    p += take;
    left -= static_cast<unsigned>(take);
    if (m_unit.size() < m_expected) return;
    if (ProcessUnit() == 2) return;
    m_unit.clear();
    m_expected = 0;
    m_headerCount = 0;
    m_inBody = false;
    m_localCmd = 0;
  }
}

int CAmsTcpSocket::ProcessUnit() {
  OsUserThreadCountWork(1);
  bool close = false;
  if (m_localCmd) {
    // A local unit of a derived class; whatever it does not handle is dropped.
    if (OnReceiveAmsCmd(reinterpret_cast<AmsCmd*>(m_unit.data()), close) && close) {
      CloseFromReceive();
      return 2;
    }
    return 0;
  }
  auto* u = reinterpret_cast<AmsCmd*>(m_unit.data());
  AmsHead& h = u->head;
  if (static_cast<uint64_t>(h.cbData) + 32 != m_expected) {
    ReportEvent(1, "CAmsTcpSocket::ProcessReceive() Invalid cmd size " +
                       IntToString(static_cast<int>(h.cbData + 32)) + " != transmit size " +
                       IntToString(static_cast<int>(m_expected)) + "!");
    CloseFromReceive();
    return 2;
  }
  if (IsAcceptedWithoutAms()) return 0;
  if (h.stateFlags & AMSCMDSF_SYSCMD) {
    // System commands (router notices) reach ports only from the router itself; one from a
    // peer would stop or disable the port it names.
    ReportEvent(1, "CAmsTcpSocket::ProcessReceive() System command " + IntToString(h.cmdId) +
                       " from " + m_address + " dropped!");
    return 0;
  }
  // Every request but a notification gets an answer or a refusal back through this port.
  const bool request = !(h.stateFlags & AMSCMDSF_RESPONSE) &&
                       !((h.stateFlags & AMSCMDSF_ADSCMD) && h.cmdId == kAdsDeviceNotification);
  if (m_unidirectional && request) {
    EnterReturnWindow();
    AnswerUnidirectional(u);
    return 0;
  }
  if (m_remoteNetId.IsValid() && !m_remoteMaskSet &&
      memcmp(h.source.netId.b, m_remoteNetId.b, 4) == 0)
    memcpy(h.source.netId.b, m_routeNetId.b, 4);
  if (OnReceiveAmsCmd(u, close)) {
    if (close) {
      CloseFromReceive();
      return 2;
    }
    return 0;
  }
  if (h.stateFlags & MV_AMS_STATE_COMPRESSED) {
    if (h.cbData < 4) {
      CloseFromReceive();
      return 2;
    }
    uint32_t plain;
    memcpy(&plain, u->Data(), 4);
    if (plain >= 0xFFFFFFE0u || plain > AMS_MAX_FRAME_SIZE - 32) {
      CloseFromReceive();
      return 2;
    }
    if (request) EnterReturnWindow();
    if (!Decompress(u) && request) m_returns.Release();
    return 0;
  }
  if (request) EnterReturnWindow();
  if (!CAmsR3Port::AmsSend(u)) {
    if (request) m_returns.Release();
    ReportEvent(1, "CAmsTcpSocket::ProcessReceive() AmsSend failed! Error:" +
                       IntToString(static_cast<int>(AmsGetLastError())));
  }
  return 0;
}

void CAmsTcpSocket::EnterReturnWindow() {
  // The queue of this port takes the answers of as many requests as its bound; the socket is
  // not read further while that many are in flight. The wait ends when the socket or the port
  // closes.
  m_returns.Enter(
      AmsQueueSize(), [this] { return IsConnected() && AmsPortConnected(); },
      [this] {
        std::lock_guard<std::mutex> lk(m_idleLock);
        return m_idle;
      });
}

void CAmsTcpSocket::AnswerUnidirectional(AmsCmd* request) {
  AmsHead& h = request->head;
  int size = 0;
  bool ads = (h.stateFlags & AMSCMDSF_ADSCMD) != 0;
  uint32_t amsError = 0;
  if (ads) {
    switch (h.cmdId) {
      case 1: size = 24; break;
      case 2:
      case 4:
      case 6:
      case 9: size = 8; break;
      case 3:
      case 7: size = 4; break;
      default: amsError = MV_SEND_MUTEX_FAILED; break;
    }
  } else {
    amsError = MV_SEND_MUTEX_FAILED;
  }
  AmsCmd* answer = AmsAllocCopyHead(request, static_cast<int>(sizeof(AmsHead)) + size);
  if (!answer) {
    m_returns.Release();
    return;
  }
  answer->head.cbData = static_cast<uint32_t>(size);
  answer->head.errCode = amsError;
  answer->head.stateFlags |= AMSCMDSF_RESPONSE;
  if (size > 0) {
    memset(answer->Data(), 0, static_cast<size_t>(size));
    memcpy(answer->Data(), &kAdsAccessDenied, 4);
  }
  AmsSwitchTarget(answer);
  if (!CAmsR3Port::AmsSend(answer)) m_returns.Release();
  AmsFree(answer);
}

bool CAmsTcpSocket::Decompress(AmsCmd* unit) {
  uint32_t plain;
  memcpy(&plain, unit->Data(), 4);
  std::vector<uint8_t> out;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = unit->Data() + 4;
  z.avail_in = unit->head.cbData - 4;
  bool ok = false;
  try {
    out.resize(sizeof(AmsHead));
    for (;;) {
      size_t have = out.size() - sizeof(AmsHead);
      size_t room = std::min<size_t>(MV_DEFLATE_OUT, plain - have + 1);
      out.resize(sizeof(AmsHead) + have + room);
      z.next_out = out.data() + sizeof(AmsHead) + have;
      z.avail_out = static_cast<uInt>(room);
      int rc = inflate(&z, Z_NO_FLUSH);
      out.resize(sizeof(AmsHead) + z.total_out);
      if (z.total_out > plain) break;
      if (rc == Z_STREAM_END) {
        ok = true;
        break;
      }
      if (rc != Z_OK) break;
    }
  } catch (...) {
    ok = false;
  }
  inflateEnd(&z);
  if (!ok) return false;
  auto* frame = reinterpret_cast<AmsCmd*>(out.data());
  frame->head = unit->head;
  frame->head.cbData = static_cast<uint32_t>(z.total_out);
  frame->head.stateFlags &= static_cast<uint16_t>(~MV_AMS_STATE_COMPRESSED);
  if (CAmsR3Port::AmsSend(frame)) return true;
  ReportEvent(1, "CAmsTcpSocket::ProcessReceive() AmsSend failed! Error:" +
                     IntToString(static_cast<int>(AmsGetLastError())));
  return false;
}
