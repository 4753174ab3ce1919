// Outside peers of the daemon written with plain sockets: the one raw AMS/TCP client of the
// daemon tests (a local client over the Unix socket or loopback TCP, or a remote router dialling
// from a chosen loopback address) that sends frames and waits for answers by invoke id, and
// short TLS sessions of an unknown peer (a full handshake, or a connection that ends before it).
#pragma once

#include <arpa/inet.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace amspeer {

constexpr uint16_t kSysServicePort = 10000;
constexpr uint16_t kAmsTcpPort = 48898;
constexpr uint16_t kAdsRead = 2;
constexpr uint16_t kAdsWrite = 3;
constexpr uint16_t kAdsReadState = 4;
constexpr uint16_t kAdsWriteControl = 5;
constexpr uint16_t kAdsReadWrite = 9;
constexpr uint16_t kFlagAds = 0x0004;
constexpr uint16_t kFlagSystem = 0x0008;
constexpr uint16_t kFlagResponse = 0x0001;

// A text with its NUL, as requests carry names.
inline std::vector<uint8_t> ZText(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// The first 32-bit word of answer data; 0 when shorter.
inline uint32_t U32(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  if (v.size() >= 4) memcpy(&x, v.data(), 4);
  return x;
}

#pragma pack(push, 1)
struct Head {
  uint8_t targetNetId[6];
  uint16_t targetPort;
  uint8_t sourceNetId[6];
  uint16_t sourcePort;
  uint16_t cmdId;
  uint16_t stateFlags;
  uint32_t cbData;
  uint32_t errCode;
  uint32_t invokeId;
};
#pragma pack(pop)
static_assert(sizeof(Head) == 32);

inline bool ParseNetId(const char* text, uint8_t out[6]) {
  unsigned v[6];
  if (sscanf(text, "%u.%u.%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
    return false;
  for (int i = 0; i < 6; ++i) out[i] = static_cast<uint8_t>(v[i]);
  return true;
}

// A TCP connection to 127.0.0.1:port from the address `from` (nullptr: any); -1 on failure.
inline int DialTcp(const char* from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from) {
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  }
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline int DialUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer() { Close(); }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool Attach(int fd) {
    Close();
    fd_ = fd;
    return fd_ >= 0;
  }
  int Fd() const { return fd_; }

  // A local client of a daemon that is starting: connects to the Unix socket at `unixPath`, else
  // to 127.0.0.1:48898 (TCP_NODELAY), once the daemon listens there, and connects a port. The
  // Unix socket is waited for as its file appears in its folder; the TCP listener announces
  // itself nowhere, so a refused connect there is tried again until `ms` have passed.
  bool ConnectLocal(const std::string& unixPath = "", int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int watch = unixPath.empty() ? -1 : inotify_init1(IN_CLOEXEC);
    if (watch >= 0)
      inotify_add_watch(watch, unixPath.substr(0, unixPath.rfind('/')).c_str(), IN_CREATE);
    bool attached;
    while (!(attached =
                 Attach(unixPath.empty() ? DialTcp(nullptr, kAmsTcpPort) : DialUnix(unixPath)))) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      if (watch >= 0 && access(unixPath.c_str(), F_OK) != 0) {
        // Until the socket file exists: wait for something to be created in its folder.
        pollfd created{watch, POLLIN, 0};
        if (poll(&created, 1, static_cast<int>(left.count())) == 1) {
          char events[4096];
          if (read(watch, events, sizeof events) < 0) break;
        }
      } else {
        // Bound but not yet listening, or the TCP listener not yet open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (watch >= 0) close(watch);
    return attached && ConnectPort();
  }

  // A local client: port connect (0x1000) with port `port` (0: any); the own address comes back,
  // with the port asked for.
  bool ConnectPort(uint16_t port = 0) {
    if (!SendUnit(0x1000, &port, 2)) return false;
    uint16_t cmd;
    std::vector<uint8_t> body;
    if (!ReceiveUnit(cmd, body, 10000) || cmd != 0x1000 || body.size() != 8) return false;
    memcpy(ownNetId, body.data(), 6);
    memcpy(&ownPort, body.data() + 6, 2);
    return port == 0 || ownPort == port;
  }
  // A remote router: its route NetId and port as the source of its frames.
  void SetSource(const uint8_t netId[6], uint16_t port) {
    memcpy(ownNetId, netId, 6);
    ownPort = port;
  }

  // One AMS frame with the AMS/TCP prefix.
  bool SendFrame(const uint8_t target[6], uint16_t targetPort, uint16_t cmd, uint16_t flags,
                 uint32_t invoke, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> frame(sizeof(Head) + data.size());
    Head h{};
    memcpy(h.targetNetId, target, 6);
    h.targetPort = targetPort;
    memcpy(h.sourceNetId, ownNetId, 6);
    h.sourcePort = ownPort;
    h.cmdId = cmd;
    h.stateFlags = flags;
    h.cbData = static_cast<uint32_t>(data.size());
    h.invokeId = invoke;
    memcpy(frame.data(), &h, sizeof h);
    if (!data.empty()) memcpy(frame.data() + sizeof h, data.data(), data.size());
    return SendUnit(0, frame.data(), static_cast<uint32_t>(frame.size()));
  }

  // Waits up to ms for the answer with this invoke id (other units are skipped); its header
  // and data.
  bool WaitAnswer(uint32_t invoke, Head& head, std::vector<uint8_t>& data, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      uint16_t cmd;
      std::vector<uint8_t> body;
      if (!ReceiveUnit(cmd, body, left)) return false;
      if (cmd != 0 || body.size() < sizeof(Head)) continue;
      memcpy(&head, body.data(), sizeof head);
      if (head.invokeId != invoke) continue;
      data.assign(body.begin() + sizeof(Head), body.end());
      return true;
    }
  }

  // ADS ReadState to target:port; true when answered with ADS result 0.
  bool ReadState(const uint8_t target[6], uint16_t port = kSysServicePort, int ms = 10000) {
    uint32_t invoke = ++invoke_;
    if (!SendFrame(target, port, kAdsReadState, kFlagAds, invoke)) return false;
    Head h;
    std::vector<uint8_t> data;
    if (!WaitAnswer(invoke, h, data, ms)) return false;
    uint32_t result = 0xFFFFFFFF;
    if (data.size() >= 4) memcpy(&result, data.data(), 4);
    return h.errCode == 0 && (h.stateFlags & kFlagResponse) && data.size() == 8 && result == 0;
  }

  // One Read (cmd 2) or ReadWrite (cmd 9) to port 10000 of this client's own NetId (the daemon's)
  // and its answer: the ADS result, or the AMS error of the answer, or 0xDEAD when none came; the
  // read data in `out`.
  uint32_t SysRequest(uint16_t cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                      const void* data, uint32_t writeLength, std::vector<uint8_t>& out) {
    uint32_t fields[4] = {group, offset, readLength, writeLength};
    size_t head = cmd == kAdsRead ? 12 : 16;
    std::vector<uint8_t> request(head + writeLength);
    memcpy(request.data(), fields, head);
    if (writeLength) memcpy(request.data() + head, data, writeLength);
    std::vector<uint8_t> answer;
    uint32_t result = SysCommand(cmd, request, answer);
    uint32_t n = 0;
    if (answer.size() >= 4) memcpy(&n, answer.data(), 4);
    out.clear();
    if (answer.size() >= 4 && n <= answer.size() - 4)
      out.assign(answer.begin() + 4, answer.begin() + 4 + n);
    return result;
  }
  uint32_t Read(uint32_t group, uint32_t offset, uint32_t readLength, std::vector<uint8_t>& out) {
    return SysRequest(kAdsRead, group, offset, readLength, nullptr, 0, out);
  }
  uint32_t ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength, const void* data,
                     uint32_t writeLength, std::vector<uint8_t>& out) {
    return SysRequest(kAdsReadWrite, group, offset, readLength, data, writeLength, out);
  }
  // ADS Write (cmd 3) to port 10000 of this client's own NetId; as SysCommand.
  uint32_t Write(uint32_t group, uint32_t offset, const void* data, uint32_t length,
                 int ms = 20000) {
    uint32_t fields[3] = {group, offset, length};
    std::vector<uint8_t> request(12 + length), answer;
    memcpy(request.data(), fields, 12);
    if (length) memcpy(request.data() + 12, data, length);
    return SysCommand(kAdsWrite, request, answer, ms);
  }
  // ADS WriteControl (cmd 5) without data to port 10000 of this client's own NetId.
  uint32_t WriteControl(uint16_t adsState, uint16_t deviceState, int ms = 20000) {
    std::vector<uint8_t> request(8, 0), answer;
    memcpy(request.data(), &adsState, 2);
    memcpy(request.data() + 2, &deviceState, 2);
    return SysCommand(kAdsWriteControl, request, answer, ms);
  }

  // One ADS request `cmd` with the data `request` to port 10000 of this client's own NetId (the
  // daemon's) and its answer: the ADS result (its first four bytes), or the AMS error of the
  // answer, or 0xDEAD when none came within ms; the answer's bytes after the result in `rest`.
  uint32_t SysCommand(uint16_t cmd, const std::vector<uint8_t>& request, std::vector<uint8_t>& rest,
                      int ms = 20000) {
    uint32_t invoke = ++invoke_;
    rest.clear();
    if (!SendFrame(ownNetId, kSysServicePort, cmd, kFlagAds, invoke, request)) return 0xDEAD;
    Head h;
    std::vector<uint8_t> answer;
    if (!WaitAnswer(invoke, h, answer, ms)) return 0xDEAD;
    if (h.errCode != 0) return h.errCode;
    uint32_t result = 0;
    if (answer.size() >= 4) memcpy(&result, answer.data(), 4);
    if (answer.size() > 4) rest.assign(answer.begin() + 4, answer.end());
    return result;
  }

  bool SendUnit(uint16_t cmd, const void* data, uint32_t length) {
    std::vector<uint8_t> m(6 + length);
    memcpy(&m[0], &cmd, 2);
    memcpy(&m[2], &length, 4);
    if (length) memcpy(&m[6], data, length);
    return SendRaw(m.data(), m.size());
  }
  bool SendRaw(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool ReceiveUnit(uint16_t& cmd, std::vector<uint8_t>& body, int ms) {
    uint8_t prefix[6];
    if (!ReadAll(prefix, 6, ms)) return false;
    uint32_t length;
    memcpy(&cmd, prefix, 2);
    memcpy(&length, prefix + 2, 4);
    if (length > (64u << 20)) return false;
    body.resize(length);
    return ReadAll(body.data(), length, ms);
  }
  // True when the daemon ends the connection within ms (bytes before the end are skipped).
  bool ClosedWithin(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    for (;;) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      end - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t r = recv(fd_, buf, sizeof buf, 0);
      if (r <= 0) return true;
    }
  }

  uint8_t ownNetId[6] = {};
  uint16_t ownPort = 0;

 private:
  bool ReadAll(uint8_t* p, size_t n, int ms) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, ms) != 1) return false;
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  uint32_t invoke_ = 0;
};

// The mbedTLS client of a test peer, without a certificate check; `ready` once it can start a
// handshake. Its parts are freed with it.
struct TlsClient {
  mbedtls_ssl_context ssl;
  mbedtls_ssl_config conf;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  bool ready = false;

  TlsClient() {
    mbedtls_ssl_init(&ssl);
    mbedtls_ssl_config_init(&conf);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    ready = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) == 0 &&
            mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT,
                                        MBEDTLS_SSL_TRANSPORT_STREAM,
                                        MBEDTLS_SSL_PRESET_DEFAULT) == 0;
    if (ready) {
      mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
      mbedtls_ssl_conf_rng(&conf, mbedtls_ctr_drbg_random, &drbg);
      ready = mbedtls_ssl_setup(&ssl, &conf) == 0;
    }
  }
  ~TlsClient() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The send side of a session on the descriptor that `ctx` points to.
  static int SendTo(void* ctx, const unsigned char* b, size_t n) {
    ssize_t w = send(*static_cast<int*>(ctx), b, n, MSG_NOSIGNAL);
    return w < 0 ? -1 : static_cast<int>(w);
  }
};

// One short TLS session of an unknown peer from `from` to 127.0.0.1:port: with handshake set,
// a full handshake (no certificate check) and a close notice; otherwise the connection ends
// right after it was accepted. True when the session went as planned.
inline bool ShortTlsSession(const char* from, uint16_t port, bool handshake) {
  int fd = DialTcp(from, port);
  if (fd < 0) return false;
  if (!handshake) {
    close(fd);
    return true;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok;
  {
    TlsClient tls;
    ok = tls.ready;
    if (ok) {
      auto recvCb = [](void* ctx, unsigned char* b, size_t n) -> int {
        ssize_t r = recv(*static_cast<int*>(ctx), b, n, 0);
        return r <= 0 ? -1 : static_cast<int>(r);
      };
      mbedtls_ssl_set_bio(&tls.ssl, &fd, TlsClient::SendTo, recvCb, nullptr);
      int rc;
      do {
        rc = mbedtls_ssl_handshake(&tls.ssl);
      } while (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE);
      ok = rc == 0;
      if (ok) mbedtls_ssl_close_notify(&tls.ssl);
    }
  }
  close(fd);
  return ok;
}

}  // namespace amspeer
