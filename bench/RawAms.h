// A raw AMS/TCP client for the benchmarks, written as a user of the wire would write it: plain
// sockets, byte buffers and little-endian fields put by hand, nothing of the system's own code.
// It speaks the 6-byte AMS/TCP prefix, the 32-byte AMS header, the local-client port command
// 0x1000, ADS ReadState (command 4) and ADS ReadWrite (command 9); the same functions drive the
// daemon and the plain peers beside it, so both sides cost the client the same.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum {
  RAW_PREFIX = 6,
  RAW_HEAD = 32,
  RAW_CMD_READSTATE = 4,
  RAW_CMD_READWRITE = 9,
  RAW_FLAG_RESPONSE = 0x0001,
  RAW_FLAG_ADS = 0x0004,
  RAW_READSTATE_REQUEST = RAW_PREFIX + RAW_HEAD,            // 38 bytes
  RAW_READSTATE_RESPONSE = RAW_PREFIX + RAW_HEAD + 8,       // 46 bytes
  RAW_MAX_UNIT = RAW_PREFIX + RAW_HEAD + 16 + (256 << 10),  // largest unit the benchmarks read
  RAW_TIMEOUT_MS = 5000,                                    // no answer within this: a failure
  RAW_MAILBOX_FULL = 1282,  // AMS error of a request the target's full queue refused
};

static inline void RawPut16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static inline void RawPut32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static inline uint16_t RawGet16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
static inline uint32_t RawGet32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline double RawNow(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

// An AMS address as it lies on the wire: NetId (6 bytes), then the port (2 bytes).
static inline void RawAddr(uint8_t out[8], const uint8_t netId[6], uint16_t port) {
  memcpy(out, netId, 6);
  RawPut16(out + 6, port);
}

// Writes prefix, header and data of an ADS request into out; its length.
static inline size_t RawRequest(uint8_t* out, const uint8_t target[8], const uint8_t source[8],
                                uint16_t cmdId, uint32_t invokeId, const uint8_t* data,
                                uint32_t n) {
  RawPut16(out, 0);
  RawPut32(out + 2, RAW_HEAD + n);
  uint8_t* h = out + RAW_PREFIX;
  memcpy(h, target, 8);
  memcpy(h + 8, source, 8);
  RawPut16(h + 16, cmdId);
  RawPut16(h + 18, RAW_FLAG_ADS);
  RawPut32(h + 20, n);
  RawPut32(h + 24, 0);
  RawPut32(h + 28, invokeId);
  if (n) memcpy(h + RAW_HEAD, data, n);
  return RAW_PREFIX + RAW_HEAD + n;
}

static inline int RawSendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// Reads exactly n bytes, each wait bounded by RAW_TIMEOUT_MS; 0 or -1.
static inline int RawRecvAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    struct pollfd q = {fd, POLLIN, 0};
    if (poll(&q, 1, RAW_TIMEOUT_MS) != 1) return -1;
    ssize_t k = recv(fd, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    p += k;
    n -= (size_t)k;
  }
  return 0;
}

// Reads one AMS/TCP unit into buf (prefix included); its body length, or -1.
static inline long RawRecvUnit(int fd, uint8_t* buf, size_t cap) {
  if (RawRecvAll(fd, buf, RAW_PREFIX) != 0) return -1;
  uint32_t n = RawGet32(buf + 2);
  if (n > cap - RAW_PREFIX) return -1;
  if (RawRecvAll(fd, buf + RAW_PREFIX, n) != 0) return -1;
  return (long)n;
}

// A TCP connection from `from` (or any address) to to:port, retried for up to ms; fd or -1.
static inline int RawConnectTcp(const char* from, const char* to, uint16_t port, int ms) {
  double end = RawNow() + ms / 1000.0;
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (from) {
      inet_pton(AF_INET, from, &a.sin_addr);
      if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
      }
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, to, &a.sin_addr);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    if (RawNow() >= end) return -1;
    usleep(50 * 1000);
  }
}

static inline int RawConnectUnix(const char* path, int ms) {
  double end = RawNow() + ms / 1000.0;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) return fd;
    close(fd);
    if (RawNow() >= end) return -1;
    usleep(50 * 1000);
  }
}

// The local-client port command: the router hands out a port; its AMS address in addr.
static inline int RawLocalPort(int fd, uint8_t addr[8]) {
  uint8_t m[RAW_PREFIX + 2] = {0x00, 0x10, 2, 0, 0, 0, 0, 0};
  if (RawSendAll(fd, m, sizeof m) != 0) return -1;
  uint8_t buf[256];
  long n = RawRecvUnit(fd, buf, sizeof buf);
  if (n != 8 || RawGet16(buf) != 0x1000) return -1;
  memcpy(addr, buf + RAW_PREFIX, 8);
  return 0;
}

// Result of a run of ReadState round trips on one connection.
struct RawRun {
  uint64_t ok;       // answers with AMS error 0 and ADS result 0
  uint64_t refused;  // header-only answers with AMS error 1282: the target's queue was full
  uint64_t failed;   // other answers (another AMS error, or an ADS error)
  double seconds;    // from the first request to the last answer
  double* latency;   // with one outstanding: each round trip in seconds (capacity latencyCap)
  size_t latencyCount, latencyCap;
};

// Counts the answer with header h and body length n into run.
static inline void RawCount(struct RawRun* run, const uint8_t* h, uint32_t n) {
  uint32_t error = RawGet32(h + 24);
  if (error == 0 && n == RAW_HEAD + 8 && RawGet32(h + RAW_HEAD) == 0)
    ++run->ok;
  else if (error == RAW_MAILBOX_FULL && n == RAW_HEAD)  // the header alone, as the router sends it
    ++run->refused;
  else
    ++run->failed;
}

// Keeps `window` ReadState requests outstanding on fd for `seconds`, each answer replaced by a
// new request at once, then collects the answers still on the way. Answers are read as they
// come, many in one read. With `burst` 0 each new request goes out in a send of its own, as a
// client sends each request on its own; with 1 the requests that replace the answers of one read
// go out together in one send, as a client that writes all its outstanding requests at once.
// 0, or -1 when the connection fails or an answer does not come in time.
static inline int RawReadStateLoop(int fd, const uint8_t target[8], const uint8_t source[8],
                                   int window, int burst, double seconds, struct RawRun* run) {
  static __thread uint8_t rx[1 << 16];
  static __thread uint8_t tx[256 * RAW_READSTATE_REQUEST];  // the first window
  static __thread double sentAt[256];
  if (window < 1 || window > 256) return -1;
  size_t have = 0, out = 0;
  uint32_t invoke = 0;
  long inflight = 0;
  double start = RawNow(), end = start + seconds, last = start;
  run->ok = run->refused = run->failed = 0;
  run->latencyCount = 0;
  for (int i = 0; i < window; ++i, ++invoke, ++inflight) {
    sentAt[invoke % 256] = RawNow();
    out += RawRequest(tx + out, target, source, RAW_CMD_READSTATE, invoke, NULL, 0);
  }
  if (RawSendAll(fd, tx, out) != 0) return -1;
  while (inflight > 0) {
    struct pollfd q = {fd, POLLIN, 0};
    if (poll(&q, 1, RAW_TIMEOUT_MS) != 1) return -1;
    ssize_t k = recv(fd, rx + have, sizeof rx - have, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return -1;
    have += (size_t)k;
    size_t at = 0;
    out = 0;
    while (have - at >= RAW_PREFIX) {
      uint32_t n = RawGet32(rx + at + 2);
      if (n > sizeof rx - RAW_PREFIX) return -1;
      if (have - at < RAW_PREFIX + n) break;
      const uint8_t* u = rx + at;
      at += RAW_PREFIX + n;
      // Only ADS responses count; router notices and the like pass by.
      if (RawGet16(u) != 0 || n < RAW_HEAD || !(RawGet16(u + 6 + 18) & RAW_FLAG_RESPONSE)) continue;
      const uint8_t* h = u + RAW_PREFIX;
      double now = RawNow();
      last = now;
      --inflight;
      uint32_t id = RawGet32(h + 28);
      RawCount(run, h, n);
      if (run->latency && run->latencyCount < run->latencyCap)
        run->latency[run->latencyCount++] = now - sentAt[id % 256];
      if (now < end) {
        sentAt[invoke % 256] = now;
        size_t from = burst ? out : 0;
        out = from + RawRequest(tx + from, target, source, RAW_CMD_READSTATE, invoke++, NULL, 0);
        if (!burst && RawSendAll(fd, tx, out) != 0) return -1;
        ++inflight;
      }
    }
    if (burst && out > 0 && RawSendAll(fd, tx, out) != 0) return -1;
    memmove(rx, rx + at, have - at);
    have -= at;
  }
  run->seconds = last - start;
  return 0;
}

// A connection of RawReadStateMany: the socket and the addresses its frames carry.
struct RawConn {
  int fd;
  uint8_t target[8], source[8];
};

// RawReadStateLoop over n connections at once, driven by one thread with poll(): `window`
// requests outstanding on each, each answer replaced by a new request on its connection (one
// send each, or with `burst` one send for those that replace the answers of one read). The
// counts of all connections go into run, with each round trip where run->latency is set;
// seconds from the first request to the last answer. 0, or -1 when a connection fails or an
// answer does not come in time.
static inline int RawReadStateMany(const struct RawConn* conns, int n, int window, int burst,
                                   double seconds, struct RawRun* run) {
  const size_t RX = 8192;
  if (n < 1 || window < 1 || window > 256) return -1;
  uint8_t* rx = (uint8_t*)malloc((size_t)n * RX);
  size_t* have = (size_t*)calloc((size_t)n, sizeof *have);
  long* inflight = (long*)calloc((size_t)n, sizeof *inflight);
  uint32_t* invoke = (uint32_t*)calloc((size_t)n, sizeof *invoke);
  struct pollfd* q = (struct pollfd*)calloc((size_t)n, sizeof *q);
  double* sentAt = (double*)calloc((size_t)n * 256, sizeof *sentAt);  // by invoke id % 256
  uint8_t tx[256 * RAW_READSTATE_REQUEST];
  int rc = rx && have && inflight && invoke && q && sentAt ? 0 : -1;
  long total = 0;
  double start = RawNow(), end = start + seconds, last = start;
  run->ok = run->refused = run->failed = 0;
  run->latencyCount = 0;
  for (int c = 0; rc == 0 && c < n; ++c) {
    size_t out = 0;
    for (int i = 0; i < window; ++i) {
      sentAt[(size_t)c * 256 + invoke[c] % 256] = start;
      out += RawRequest(tx + out, conns[c].target, conns[c].source, RAW_CMD_READSTATE, invoke[c]++,
                        NULL, 0);
    }
    if (RawSendAll(conns[c].fd, tx, out) != 0) rc = -1;
    inflight[c] = window;
    total += window;
    q[c].fd = conns[c].fd;
    q[c].events = POLLIN;
  }
  while (rc == 0 && total > 0) {
    int ready = poll(q, (nfds_t)n, RAW_TIMEOUT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      rc = -1;
      break;
    }
    for (int c = 0; rc == 0 && c < n; ++c) {
      if (!q[c].revents) continue;
      uint8_t* buf = rx + (size_t)c * RX;
      ssize_t k = recv(q[c].fd, buf + have[c], RX - have[c], 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        rc = -1;
        break;
      }
      have[c] += (size_t)k;
      size_t at = 0, out = 0;
      while (rc == 0 && have[c] - at >= RAW_PREFIX) {
        uint32_t len = RawGet32(buf + at + 2);
        if (len > RX - RAW_PREFIX) rc = -1;
        if (rc != 0 || have[c] - at < RAW_PREFIX + len) break;
        const uint8_t* u = buf + at;
        at += RAW_PREFIX + len;
        if (RawGet16(u) != 0 || len < RAW_HEAD || !(RawGet16(u + 6 + 18) & RAW_FLAG_RESPONSE))
          continue;
        double now = RawNow();
        last = now;
        --inflight[c];
        --total;
        RawCount(run, u + RAW_PREFIX, len);
        if (run->latency && run->latencyCount < run->latencyCap)
          run->latency[run->latencyCount++] =
              now - sentAt[(size_t)c * 256 + RawGet32(u + RAW_PREFIX + 28) % 256];
        if (now < end) {
          sentAt[(size_t)c * 256 + invoke[c] % 256] = now;
          size_t from = burst ? out : 0;
          out = from + RawRequest(tx + from, conns[c].target, conns[c].source, RAW_CMD_READSTATE,
                                  invoke[c]++, NULL, 0);
          if (!burst && RawSendAll(conns[c].fd, tx, out) != 0) rc = -1;
          ++inflight[c];
          ++total;
        }
      }
      if (rc == 0 && burst && out > 0 && RawSendAll(conns[c].fd, tx, out) != 0) rc = -1;
      memmove(buf, buf + at, have[c] - at);
      have[c] -= at;
    }
  }
  run->seconds = last - start;
  free(rx);
  free(have);
  free(inflight);
  free(invoke);
  free(q);
  free(sentAt);
  return rc;
}

// One ADS ReadWrite request (index group, offset, read length, write data) and its answer.
// Returns the ADS result (or the AMS error), 0xFFFFFFFF when the connection failed; the data
// read lies at *data (inside buf) with its length in *n.
static inline uint32_t RawReadWrite(int fd, const uint8_t target[8], const uint8_t source[8],
                                    uint32_t invokeId, uint32_t group, uint32_t offset,
                                    uint32_t readLength, const uint8_t* write, uint32_t writeLength,
                                    uint8_t* buf, size_t cap, const uint8_t** data, uint32_t* n) {
  if (RAW_PREFIX + RAW_HEAD + 16 + (size_t)writeLength > cap) return 0xFFFFFFFFu;
  uint8_t* p = buf + RAW_PREFIX + RAW_HEAD;
  RawPut32(p, group);
  RawPut32(p + 4, offset);
  RawPut32(p + 8, readLength);
  RawPut32(p + 12, writeLength);
  if (writeLength) memcpy(p + 16, write, writeLength);
  // The header goes in front of the data written above.
  uint8_t head[RAW_PREFIX + RAW_HEAD];
  RawRequest(head, target, source, RAW_CMD_READWRITE, invokeId, NULL, 0);
  RawPut32(head + 2, RAW_HEAD + 16 + writeLength);
  RawPut32(head + RAW_PREFIX + 20, 16 + writeLength);
  memcpy(buf, head, sizeof head);
  if (RawSendAll(fd, buf, RAW_PREFIX + RAW_HEAD + 16 + writeLength) != 0) return 0xFFFFFFFFu;
  for (;;) {
    long len = RawRecvUnit(fd, buf, cap);
    if (len < 0) return 0xFFFFFFFFu;
    const uint8_t* h = buf + RAW_PREFIX;
    if (RawGet16(buf) != 0 || len < RAW_HEAD || !(RawGet16(h + 18) & RAW_FLAG_RESPONSE) ||
        RawGet32(h + 28) != invokeId)
      continue;
    if (RawGet32(h + 24) != 0) return RawGet32(h + 24);
    if (len < RAW_HEAD + 8) return 0xFFFFFFFFu;
    uint32_t got = RawGet32(h + RAW_HEAD + 4);
    if ((size_t)got > (size_t)len - RAW_HEAD - 8) return 0xFFFFFFFFu;
    *data = h + RAW_HEAD + 8;
    *n = got;
    return RawGet32(h + RAW_HEAD);
  }
}
