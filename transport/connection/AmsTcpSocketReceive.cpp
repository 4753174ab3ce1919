// Bytes from a route connection's socket reassembled into frames for the router: the AMS/TCP
// prefix, inflated units, the return window of requests and the answers to unidirectional
// requests. Every declared length is checked against the one AMS frame bound before anything is
// allocated for it.
#include <zlib.h>

#include <cstring>

#include "platform/OsUserThread.h"
#include "transport/connection/AmsTcpSocket.h"

namespace {
constexpr uint16_t kAdsDeviceNotification = 8;
constexpr uint32_t kAdsAccessDenied = 1827;
}  // namespace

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
