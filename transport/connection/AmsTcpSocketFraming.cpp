// Framing of a route connection: frames from the router out on the socket (with the AMS/TCP
// prefix and optional deflate on plain TCP, bare inside a TLS session), and frames from the
// router handed on. Bytes from the socket are reassembled into frames for the router in
// AmsTcpSocketReceive.cpp.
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
  if (!IsConnecting()) return true;  // every send asks: no clock read on that path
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
  // An error answer the router does not take (the port is closing) is not answered again.
  (void)CAmsR3Port::AmsSend(frame);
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
