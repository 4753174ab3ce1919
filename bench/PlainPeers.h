// The plain peers that the daemon is measured against, in plain C over the same kind of socket:
// an echo server that answers every AMS/TCP unit with an ADS ReadState answer (the bytes the
// daemon sends back: 46 for 38), and a file server that answers the file services' stream
// requests (open 120, close 121, read 122, write 123) with read() and write() on a file of its
// directory (a written file synced to the disk at its close, as the daemon's close does). A thread
// per connection; requests are read as they come (many in one read) and each is answered with a
// send of its own, on the thread that read it. The ReadState answer's data (result, ADS state,
// device state) are the 8 bytes at `answer` when the server has them (the daemon's own, as the
// benchmark learns them), otherwise result 0, RUN, device state 0.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>

#include "RawAms.h"

enum { PLAIN_ECHO = 0, PLAIN_FILES = 1, PLAIN_MAX_CONNS = 1024 };

struct PlainServer {
  int kind;
  int listener;
  char dir[256];           // PLAIN_FILES: where the files lie
  const uint64_t* answer;  // PLAIN_ECHO: the ReadState answer's data, read at every answer
  pthread_t acceptor;
  pthread_t threads[PLAIN_MAX_CONNS];
  int conns[PLAIN_MAX_CONNS];
  int count;
  pthread_mutex_t lock;
};

struct PlainConn {
  struct PlainServer* server;
  int fd;
};

// Answer header: the request's header with target and source swapped, the response flag and
// cbData n; the prefix with its length.
static inline void PlainAnswerHead(uint8_t* out, const uint8_t* request, uint32_t n) {
  RawPut16(out, 0);
  RawPut32(out + 2, RAW_HEAD + n);
  uint8_t* h = out + RAW_PREFIX;
  const uint8_t* q = request + RAW_PREFIX;
  memcpy(h, q + 8, 8);
  memcpy(h + 8, q, 8);
  memcpy(h + 16, q + 16, 2);
  RawPut16(h + 18, (uint16_t)(RawGet16(q + 18) | RAW_FLAG_RESPONSE));
  RawPut32(h + 20, n);
  RawPut32(h + 24, 0);
  memcpy(h + 28, q + 28, 4);
}

// The ReadState answer to request u into out (RAW_READSTATE_RESPONSE bytes): the data at
// `answer` (8 bytes), or result 0, ADS state RUN (5), device state 0.
static inline void PlainReadStateAnswer(uint8_t* out, const uint8_t* u, const uint64_t* answer) {
  PlainAnswerHead(out, u, 8);
  uint8_t* d = out + RAW_PREFIX + RAW_HEAD;
  if (answer) {
    uint64_t v = __atomic_load_n(answer, __ATOMIC_RELAXED);
    memcpy(d, &v, 8);
  } else {
    RawPut32(d, 0);
    RawPut16(d + 4, 5);
    RawPut16(d + 6, 0);
  }
}

// Answers one file-service request u into out; the answer's length. *file is the open file.
static inline size_t PlainFileAnswer(struct PlainServer* s, const uint8_t* u, uint32_t n, int* file,
                                     uint8_t* out) {
  const uint8_t* d = u + RAW_PREFIX + RAW_HEAD;
  uint8_t* a = out + RAW_PREFIX + RAW_HEAD;
  uint32_t result = 0, length = 0;
  if (n < RAW_HEAD + 16) {
    result = 1798;  // invalid size
  } else {
    uint32_t group = RawGet32(d), offset = RawGet32(d + 4), readLength = RawGet32(d + 8);
    uint32_t writeLength = RawGet32(d + 12);
    const uint8_t* w = d + 16;
    if (writeLength > n - RAW_HEAD - 16) writeLength = n - RAW_HEAD - 16;
    if (group == 120) {  // open: the name in the data, read (0x1) or write (0x2) in the offset
      char path[512];
      snprintf(path, sizeof path, "%s/%.*s", s->dir, (int)strnlen((const char*)w, writeLength),
               (const char*)w);
      if (*file >= 0) close(*file);
      *file = (offset & 2) ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                           : open(path, O_RDONLY | O_CLOEXEC);
      if (*file < 0) {
        result = 1804;  // not found
      } else {
        RawPut32(a + 8, 1);
        length = 4;
      }
    } else if (group == 121) {
      // The daemon's stream close syncs every stream, read or written, before it closes it:
      // both sides do the same work.
      if (*file >= 0 && fsync(*file) != 0) result = 1796;
      if (*file >= 0) close(*file);
      *file = -1;
    } else if (group == 122) {
      if (readLength > (256u << 10)) readLength = 256u << 10;
      ssize_t k = *file >= 0 ? read(*file, a + 8, readLength) : -1;
      if (k < 0)
        result = 1796;
      else
        length = (uint32_t)k;
    } else if (group == 123) {
      ssize_t k = *file >= 0 ? write(*file, w, writeLength) : -1;
      if (k < 0) {
        result = 1796;
      } else {
        RawPut32(a + 8, (uint32_t)k);
        length = 4;
      }
    } else {
      result = 1794;  // invalid group
    }
  }
  RawPut32(a, result);
  RawPut32(a + 4, length);
  PlainAnswerHead(out, u, 8 + length);
  return RAW_PREFIX + RAW_HEAD + 8 + length;
}

// The length of the AMS/TCP unit at rx + at (prefix included) once it lies whole in the `have`
// bytes read; 0 while more must be read; -1 when its length is below a header or beyond cap.
static inline long PlainUnitAt(const uint8_t* rx, size_t at, size_t have, size_t cap) {
  if (have - at < RAW_PREFIX) return 0;
  uint32_t n = RawGet32(rx + at + 2);
  if (n > cap - RAW_PREFIX || n < RAW_HEAD) return -1;
  return have - at < RAW_PREFIX + n ? 0 : (long)(RAW_PREFIX + n);
}

static inline void* PlainServe(void* arg) {
  struct PlainConn c = *(struct PlainConn*)arg;
  free(arg);
  size_t cap = RAW_MAX_UNIT;
  uint8_t* rx = (uint8_t*)malloc(cap);
  uint8_t* tx = (uint8_t*)malloc(cap + (1 << 16));
  size_t have = 0;
  int file = -1;
  for (;;) {
    ssize_t k = recv(c.fd, rx + have, cap - have, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    have += (size_t)k;
    size_t at = 0;
    int bad = 0;
    long length;
    while ((length = PlainUnitAt(rx, at, have, cap)) > 0) {
      const uint8_t* u = rx + at;
      uint32_t n = (uint32_t)length - RAW_PREFIX;
      at += (size_t)length;
      if (c.server->kind == PLAIN_FILES) {
        if (RawSendAll(c.fd, tx, PlainFileAnswer(c.server, u, n, &file, tx)) != 0) bad = 1;
      } else {
        PlainReadStateAnswer(tx, u, c.server->answer);
        if (RawSendAll(c.fd, tx, RAW_READSTATE_RESPONSE) != 0) bad = 1;
      }
    }
    if (bad || length < 0) break;
    memmove(rx, rx + at, have - at);
    have -= at;
  }
  if (file >= 0) close(file);
  free(rx);
  free(tx);
  return NULL;
}

// The next connection on listener, with TCP_NODELAY on a TCP one; -1 once the listener was shut
// down.
static inline int PlainAcceptOne(int listener) {
  for (;;) {
    int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails on a Unix socket
    return fd;
  }
}

static inline void* PlainAccept(void* arg) {
  struct PlainServer* s = (struct PlainServer*)arg;
  int fd;
  while ((fd = PlainAcceptOne(s->listener)) >= 0) {
    pthread_mutex_lock(&s->lock);
    struct PlainConn* c = (struct PlainConn*)malloc(sizeof *c);
    c->server = s;
    c->fd = fd;
    if (s->count == PLAIN_MAX_CONNS || pthread_create(&s->threads[s->count], NULL, PlainServe, c)) {
      free(c);
      close(fd);
    } else {
      s->conns[s->count++] = fd;
    }
    pthread_mutex_unlock(&s->lock);
  }
  return NULL;
}

// A listening socket on 127.0.0.1 (unixPath NULL; its port in *port) or on a Unix socket; -1.
static inline int PlainListen(const char* unixPath, uint16_t* port) {
  int fd;
  if (unixPath) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a;
    memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", unixPath);
    unlink(unixPath);
    if (fd >= 0 && bind(fd, (struct sockaddr*)&a, sizeof a) != 0) goto fail;
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd >= 0 && (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 ||
                    getsockname(fd, (struct sockaddr*)&a, &len) != 0))
      goto fail;
    *port = ntohs(a.sin_port);
  }
  if (fd >= 0 && listen(fd, 512) == 0) return fd;
fail:
  if (fd >= 0) close(fd);
  return -1;
}

// Starts a server listening on 127.0.0.1 (unixPath NULL; the port in *port) or on a Unix socket.
// answer: PLAIN_ECHO's ReadState answer data (NULL: the default).
static inline int PlainStart(struct PlainServer* s, int kind, const char* unixPath, uint16_t* port,
                             const char* dir, const uint64_t* answer) {
  memset(s, 0, sizeof *s);
  s->kind = kind;
  s->answer = answer;
  snprintf(s->dir, sizeof s->dir, "%s", dir ? dir : "");
  pthread_mutex_init(&s->lock, NULL);
  s->listener = PlainListen(unixPath, port);
  if (s->listener < 0) return -1;
  if (pthread_create(&s->acceptor, NULL, PlainAccept, s) != 0) {
    close(s->listener);
    s->listener = -1;
    return -1;
  }
  return 0;
}

// Stops the server: no more accepts, every connection shut down, every thread joined.
static inline void PlainStop(struct PlainServer* s) {
  if (s->listener < 0) return;
  shutdown(s->listener, SHUT_RDWR);
  pthread_join(s->acceptor, NULL);
  close(s->listener);
  s->listener = -1;
  for (int i = 0; i < s->count; ++i) shutdown(s->conns[i], SHUT_RDWR);
  for (int i = 0; i < s->count; ++i) {
    pthread_join(s->threads[i], NULL);
    close(s->conns[i]);
  }
  s->count = 0;
  pthread_mutex_destroy(&s->lock);
}
