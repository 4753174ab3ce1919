// CTlsSocket on a connected session: the transport callbacks under mbedTLS, the receive loop
// over the session, sends, and closing.
#include <mbedtls/error.h>
#include <mbedtls/net_sockets.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/OsUserSysCall.h"
#include "platform/OsUserWakeFd.h"
#include "transport/tls/MvSslExt.h"
#include "transport/tls/TlsSocket.h"

namespace {
// Carries plain bytes through an mbedTLS session on a connected socket. A send or the receive loop
// first makes sure the handshake has run, taking the TLS lock and checking m_established again
// inside it; after that, reads and writes take only the session lock, for one call at a time.
// mbedTLS reaches the descriptor through net_send and net_recv, which change their blocking
// behaviour with the handshake and closing flags. Closing shuts the descriptor down, ends the
// session, closes the base socket and frees the context last.
constexpr size_t kWritePiece = 16384;
constexpr int kReceiveSlice = 100;

// Both codes mean that the call has to be repeated later, not that the session failed.
bool Again(int rc) { return rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE; }
}  // namespace

// ---- transport callbacks ----

int CTlsSocket::net_send(void* ctx, const unsigned char* data, size_t length) {
  auto* self = static_cast<CTlsSocket*>(ctx);
  // While TlsClose sends its close-notify the send must not block, since that thread holds the
  // session lock. A full send buffer then gives a negative result, which becomes a hard error and
  // ends the retry loop in TlsClose.
  int n = self->TrackedSend(data, length, self->m_closeNotify.load() ? MSG_DONTWAIT : 0);
  if (n < 0) return MBEDTLS_ERR_NET_SEND_FAILED;
  return n;
}

int CTlsSocket::net_recv(void* ctx, unsigned char* buffer, size_t length) {
  auto* self = static_cast<CTlsSocket*>(ctx);
  int fd = self->GetDescriptor();
  int flags = 0;
  if (self->m_handshaking.load() || self->m_connecting.load()) {
    // The unsigned difference stays right when the tick counter wraps.
    DWORD elapsed = OsUserGetTickCount() - self->m_connectTick.load();
    if (elapsed > MV_TLS_HANDSHAKE_MS - 1) return MBEDTLS_ERR_NET_RECV_FAILED;
    // What is left of the budget, capped at one slice: 10000 ms after the start, 50000 remain and
    // the wait is 21000; after 50000 ms it is 10000. The check above keeps it at 1 or more. A
    // slice that passes without input fails the handshake, even with budget left.
    DWORD wait = MV_TLS_HANDSHAKE_MS - elapsed;
    if (wait > MV_TLS_POLL_SLICE_MS) wait = MV_TLS_POLL_SLICE_MS;
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
      n = OsSys::poll(&p, 1, static_cast<int>(wait));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
      return errno == ECONNRESET ? MBEDTLS_ERR_NET_CONN_RESET : MBEDTLS_ERR_NET_RECV_FAILED;
    if (n == 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  } else {
    // An established session reads without blocking, so that the session lock is never held
    // while waiting for the peer.
    flags = MSG_DONTWAIT;
  }
  ssize_t got;
  do {
    got = OsSys::recv(fd, buffer, length, flags);
  } while (got < 0 && errno == EINTR);
  // Zero bytes mean that the peer ended the stream; reported as an error, so mbedTLS does not take
  // it for a read to repeat.
  if (got == 0) return MBEDTLS_ERR_NET_RECV_FAILED;
  if (got < 0) {
    // Only the non-blocking read of an established session can get here; WANT_READ sends the
    // caller back to WaitInput.
    if (flags && (errno == EAGAIN || errno == EWOULDBLOCK)) return MBEDTLS_ERR_SSL_WANT_READ;
    if (errno == ECONNRESET) return MBEDTLS_ERR_NET_CONN_RESET;
    if (errno == EMSGSIZE) return 0;
    return MBEDTLS_ERR_NET_RECV_FAILED;
  }
  return static_cast<int>(got);
}

// ---- data ----

int CTlsSocket::WaitInput(int ms) {
  OsUserEnterCriticalSection(&m_sessionLock);
  // mbedTLS may already hold data it took off the descriptor. Polling would not show it, and the
  // caller would wait although a read could return at once.
  bool pending = m_ctxInit && m_established.load() && mbedtls_ssl_check_pending(&m_ssl);
  OsUserLeaveCriticalSection(&m_sessionLock);
  if (pending) return OS_WAIT_FD_READY;
  int fd = GetDescriptor();
  if (fd < 0) return OS_WAIT_FD_ERROR;
  return WaitForInput(fd, ms);
}

size_t CTlsSocket::PartialRecordBytes() {
  OsUserEnterCriticalSection(&m_sessionLock);
  // in_left is internal to the mbedTLS context, so it is read under the same lock as the calls
  // that change it.
  size_t held = m_ctxInit && m_established.load() ? m_ssl.in_left : 0;
  OsUserLeaveCriticalSection(&m_sessionLock);
  return held;
}

int CTlsSocket::TlsReadRaw(char* buffer, int length) {
  OsUserEnterCriticalSection(&m_sessionLock);
  // Stays in place when the session is gone. It is negative and not a retry code, so callers stop.
  int rc = MBEDTLS_ERR_SSL_CONN_EOF;
  if (m_ctxInit && m_established.load())
    rc = mbedtls_ssl_read(&m_ssl, reinterpret_cast<unsigned char*>(buffer),
                          length < 0 ? 0 : static_cast<size_t>(length));
  OsUserLeaveCriticalSection(&m_sessionLock);
  return rc;
}

// Returns true only once all of length has arrived; on false, part of the buffer may already be
// filled. A timed-out wait just goes round again, so a session or socket closed meanwhile is
// noticed after about 100 ms.
bool CTlsSocket::TlsRead(char* buffer, int length) {
  int got = 0;
  while (got < length) {
    if (!m_established.load() || !IsOpen()) return false;
    int rc = TlsReadRaw(buffer + got, length - got);
    if (Again(rc)) {
      int w = WaitInput(kReceiveSlice);
      if (w == OS_WAIT_FD_ERROR || w == OS_WAIT_FD_WOKEN) return false;
      continue;
    }
    if (rc <= 0) return false;
    got += rc;
  }
  return true;
}

bool CTlsSocket::TlsWrite(const char* data, int length) {
  int done = 0;
  while (done < length) {
    size_t piece = static_cast<size_t>(length - done);
    if (piece > kWritePiece) piece = kWritePiece;
    // Locked for each piece, so a long send lets the receive thread read in between. 40000 bytes
    // go as pieces of 16384, 16384 and 7232.
    OsUserEnterCriticalSection(&m_sessionLock);
    int rc = MBEDTLS_ERR_SSL_CONN_EOF;
    if (m_ctxInit && m_established.load())
      rc = mbedtls_ssl_write(&m_ssl, reinterpret_cast<const unsigned char*>(data + done), piece);
    OsUserLeaveCriticalSection(&m_sessionLock);
    // done is unchanged, so the next call passes the same pointer and length, as mbedTLS requires
    // when a write is repeated.
    if (Again(rc)) continue;
    if (rc <= 0) return false;
    done += rc;
  }
  return true;
}

int CTlsSocket::Send(const char* data, int length, int flags) {
  if (m_tlsEnabled) {
    int v = VerifyConnected();
    if (v != 0) return v;
    return TlsWrite(data, length) ? length : -1;
  }
  if (GetOwner() && GetOwner()->SecureOnlyMode()) return 5;
  return CTcpSocket::Send(data, length, flags);
}

int CTlsSocket::VerifyConnected() {
  if (!m_tlsEnabled || m_established.load()) return 0;
  LockTls();
  // Another thread may have finished the handshake while this one waited for the lock.
  if (m_established.load()) {
    UnlockTls();
    return 0;
  }
  bool ok = TlsConnect(m_server != 0);
  int result = ok ? -static_cast<int>(m_withoutAms) : -1;
  UnlockTls();
  // Called after the TLS lock is released, because closing shuts down the descriptor and then
  // takes that lock itself.
  if (!ok) CloseSocket();
  return result;
}

int CTlsSocket::Receiver() {
  if (!m_tlsEnabled) {
    if (GetOwner() && GetOwner()->SecureOnlyMode()) return 5;
    return CTcpSocket::Receiver();
  }
  DWORD start = OsUserGetTickCount();
  // Another thread drives the handshake under a CTlsConnectingHelper; reading now would take
  // handshake bytes away from it.
  while (m_connecting.load()) {
    if (!IsOpen()) return OS_WSAECONNABORTED;
    if (OsUserGetTickCount() - start > MV_TLS_HANDSHAKE_MS) {
      Report(nullptr, 0, 2, 20, "Timeout waiting for TLS connecting flag to clear");
      return OS_WSAETIMEDOUT;
    }
    OsUserSleep(1);
  }
  if (!m_established.load()) {
    SetConnecting(true);
    LockTls();
    // The result is not needed: m_established, tested below, also covers a handshake that a
    // sending thread completed first.
    if (!m_established.load()) TlsConnect(m_server != 0);
    UnlockTls();
    SetConnecting(false);
  }
  int result = 0;
  if (!m_established.load()) {
    result = OS_WSAECONNABORTED;
  } else if (GetDescriptor() >= 0) {
    std::vector<char> buffer;
    try {
      buffer.resize(MV_SOCKET_RECV_BUFFER);
    } catch (...) {
      CloseSocket();
      return 8;
    }
    // A TLS record that is only partly received must go on within the same time as a
    // half-received unit: the bytes held and the tick of the last that arrived.
    size_t recordHeld = 0;
    DWORD recordStart = 0;
    for (;;) {
      if (!IsConnected()) break;
      if (!m_established.load()) {
        SetConnectedFlag(false);
        result = OS_WSAECONNABORTED;
        break;
      }
      int ms = ReceiveWaitMs();
      if (recordHeld) {
        DWORD elapsed = OsUserGetTickCount() - recordStart;
        uint32_t limit = GetPartialReceiveTimeout();
        // A started record shortens the wait to what remains of its limit: with a limit of 10000
        // ms and 4000 elapsed, at most 6000. Once the limit is passed the wait is 0, so input that
        // is already there is still read.
        int left = elapsed >= limit ? 0 : static_cast<int>(limit - elapsed);
        if (ms < 0 || left < ms) ms = left;
      }
      int w = WaitInput(ms);
      if (w == OS_WAIT_FD_WOKEN) {
        SetConnectedFlag(false);
        result = OS_WSAECONNABORTED;
        break;
      }
      if (w == OS_WAIT_FD_TIMEOUT) {
        result = OS_WSAETIMEDOUT;
        OnReceive(result, buffer.data(), 0);
        SetConnectedFlag(false);
        break;
      }
      int rc = TlsReadRaw(buffer.data(), static_cast<int>(buffer.size()));
      if (Again(rc)) {
        size_t held = PartialRecordBytes();
        // Only growth restarts the clock: going from 5 to 300 held bytes does, a wakeup that
        // leaves 300 does not. With 0 held there is no record deadline.
        if (held > recordHeld) {
          // The record (and so the unit it carries) made progress.
          recordStart = OsUserGetTickCount();
          NoteReceiveProgress();
        }
        recordHeld = held;
        continue;
      }
      recordHeld = 0;
      if (rc <= 0) {
        SetConnectedFlag(false);
        result = OS_WSAECONNABORTED;
        break;
      }
      OnReceive(0, buffer.data(), static_cast<unsigned>(rc));
      // The handler may have closed the session; the loop then ends with result 0.
      if (!m_established.load()) {
        SetConnectedFlag(false);
        break;
      }
    }
  }
  CloseSocket();
  return result;
}

// ---- closing ----

void CTlsSocket::TlsClose() {
  OsUserEnterCriticalSection(&m_sessionLock);
  // Set under the session lock, so no read or write of the session is inside net_send when its
  // mode changes.
  m_closeNotify.exchange(1);
  if (m_ctxInit) {
    int rc;
    do {
      rc = mbedtls_ssl_close_notify(&m_ssl);
    } while (Again(rc));
  }
  m_closeNotify.exchange(0);
  m_established.store(0);
  m_trusted = 0;
  m_withoutAms = 0;
  OsUserLeaveCriticalSection(&m_sessionLock);
}

int CTlsSocket::CloseSocket() {
  // Wake the receive thread (and a handshake that holds the TLS lock) first.
  if (IsOpen() && GetDescriptor() >= 0) {
    AbortPendingSend();
    OsSys::shutdown(GetDescriptor(), SHUT_RDWR);
  }
  // Without the shutdown above, this could wait as long as a running handshake does.
  LockTls();
  if (m_established.load()) TlsClose();
  m_lastError = 0;
  m_server = 0;
  UnlockTls();
  // Runs without the TLS lock, so threads waiting for it can go on. The context is freed only
  // afterwards, under the lock again.
  int rc = CTcpSocket::CloseSocket();
  LockTls();
  if (m_ctxInit) TlsFree();
  UnlockTls();
  return rc;
}
