// The plain server with the daemon's thread model, in plain C: every request crosses three
// threads, as a request to the daemon's port 10000 does.
//   - a reader thread per connection reads the AMS/TCP units as they come (many in one read) and
//     puts each request into the one queue of the worker, unless that queue already holds
//     PLAIN_HOP_QUEUE_BOUND requests not yet taken up: then the request is refused at once with
//     the header-only answer of AMS error 1282 (38 bytes), which goes to the connection's sender;
//   - one worker thread for all connections takes the queue whole and answers each request with
//     the ReadState answer (46 bytes), handed to the sender of the request's connection;
//   - a sender thread per connection takes all the answers queued for its connection at once and
//     writes them as a run with one sendmsg().
// A thread sleeps on its condition variable when it has nothing to do and is signalled only when
// it sleeps. The reader and the sender run under the batch scheduling policy, as the daemon's
// connection threads do (a thread woken by a hand-off then does not preempt the one that handed
// it over, which goes on reading or answering), and the worker under the default policy with
// the larger share of its processor (nice -10, where the process may), as port 10000's receive
// thread does: alone, both sides pay the same for a hand-off. The daemon chooses its
// connection threads' policy by trial and takes the larger share only while requests pile up;
// the plain server keeps these policies whatever happens, which on the benchmark's otherwise
// free processors is what the daemon chooses too. Started with batch 0, its readers and senders
// keep the default policy instead: what the same thread model gets where no thread waits for
// another's time slice.
// The server runs until its process ends.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "PlainPeers.h"

enum { PLAIN_HOP_QUEUE_BOUND = 80, PLAIN_HOP_RUN = 64 };

struct PlainHopConn;

struct PlainHopFrame {
  struct PlainHopFrame* next;
  struct PlainHopConn* conn;
  uint32_t length;
  uint8_t data[];
};

// A queue of frames and the thread that waits for it.
struct PlainHopQueue {
  pthread_mutex_t lock;
  pthread_cond_t wake;
  struct PlainHopFrame *head, *tail;
  int sleeping;
  int closed;
};

struct PlainHopServer;

struct PlainHopListener {
  struct PlainHopServer* server;
  int fd;
  pthread_t acceptor;
};

struct PlainHopServer {
  struct PlainHopQueue requests;
  uint32_t pushed;  // requests put into the queue (under its lock)
  uint32_t popped;  // requests the worker took up (atomic)
  const uint64_t* answer;
  struct PlainHopListener listeners[2];  // loopback TCP and a Unix socket
  pthread_t worker;
  int batch;  // the readers and senders run under the batch policy (else the default one)
};

struct PlainHopConn {
  struct PlainHopServer* server;
  int fd;
  int refs;  // atomic: the reader's and one per request on its way through the worker
  struct PlainHopQueue answers;
  pthread_t sender;
};

// Moves the calling thread to the batch policy where the server asks for it (kept as it is where
// that is refused).
static inline void PlainHopBatch(const struct PlainHopServer* s) {
  if (!s->batch) return;
  struct sched_param none;
  memset(&none, 0, sizeof none);
  pthread_setschedparam(pthread_self(), SCHED_BATCH, &none);
}

// Gives the calling thread the larger share of its processor that port 10000's receive thread
// asks for (kept as it is where that is refused).
static inline void PlainHopRaise(void) {
  (void)setpriority(PRIO_PROCESS, (id_t)syscall(SYS_gettid), -10);
}

static inline void PlainHopQueueInit(struct PlainHopQueue* q) {
  memset(q, 0, sizeof *q);
  pthread_mutex_init(&q->lock, NULL);
  pthread_cond_init(&q->wake, NULL);
}

// Appends the list first..last under the queue's lock (already taken) and signals a sleeping
// taker.
static inline void PlainHopAppend(struct PlainHopQueue* q, struct PlainHopFrame* first,
                                  struct PlainHopFrame* last) {
  last->next = NULL;
  if (q->tail)
    q->tail->next = first;
  else
    q->head = first;
  q->tail = last;
  if (q->sleeping) pthread_cond_signal(&q->wake);
}

// Links f at the end of the list *first..*last (outside any queue).
static inline void PlainHopLink(struct PlainHopFrame** first, struct PlainHopFrame** last,
                                struct PlainHopFrame* f) {
  f->next = NULL;
  if (*last)
    (*last)->next = f;
  else
    *first = f;
  *last = f;
}

// The queue's frames, all at once, after waiting for some; NULL once closed and empty.
static inline struct PlainHopFrame* PlainHopTake(struct PlainHopQueue* q) {
  pthread_mutex_lock(&q->lock);
  while (!q->head && !q->closed) {
    q->sleeping = 1;
    pthread_cond_wait(&q->wake, &q->lock);
    q->sleeping = 0;
  }
  struct PlainHopFrame* run = q->head;
  q->head = q->tail = NULL;
  pthread_mutex_unlock(&q->lock);
  return run;
}

static inline void PlainHopFreeList(struct PlainHopFrame* f) {
  while (f) {
    struct PlainHopFrame* next = f->next;
    free(f);
    f = next;
  }
}

// Drops n references to c; the last one frees it.
static inline void PlainHopRelease(struct PlainHopConn* c, int n) {
  if (__atomic_sub_fetch(&c->refs, n, __ATOMIC_ACQ_REL) != 0) return;
  PlainHopFreeList(c->answers.head);
  pthread_mutex_destroy(&c->answers.lock);
  pthread_cond_destroy(&c->answers.wake);
  close(c->fd);
  free(c);
}

// Hands the answers first..last to their connection's sender at once (dropped when the
// connection has closed).
static inline void PlainHopPush(struct PlainHopConn* c, struct PlainHopFrame* first,
                                struct PlainHopFrame* last) {
  pthread_mutex_lock(&c->answers.lock);
  if (c->answers.closed) {
    pthread_mutex_unlock(&c->answers.lock);
    last->next = NULL;
    PlainHopFreeList(first);
    return;
  }
  PlainHopAppend(&c->answers, first, last);
  pthread_mutex_unlock(&c->answers.lock);
}

static inline void* PlainHopSend(void* arg) {
  struct PlainHopConn* c = (struct PlainHopConn*)arg;
  PlainHopBatch(c->server);
  struct iovec iov[PLAIN_HOP_RUN];
  int failed = 0;
  struct PlainHopFrame* run;
  while ((run = PlainHopTake(&c->answers)) != NULL) {
    struct PlainHopFrame* f = run;
    while (f && !failed) {
      // The run in pieces of up to PLAIN_HOP_RUN answers, each piece one sendmsg().
      int n = 0;
      size_t bytes = 0;
      for (struct PlainHopFrame* g = f; g && n < PLAIN_HOP_RUN; g = g->next, ++n) {
        iov[n].iov_base = g->data;
        iov[n].iov_len = g->length;
        bytes += g->length;
      }
      struct msghdr m;
      memset(&m, 0, sizeof m);
      m.msg_iov = iov;
      m.msg_iovlen = (size_t)n;
      while (bytes && !failed) {
        ssize_t k = sendmsg(c->fd, &m, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
          failed = 1;
          break;
        }
        bytes -= (size_t)k;
        while (k > 0 && m.msg_iovlen) {
          size_t part = (size_t)k < m.msg_iov->iov_len ? (size_t)k : m.msg_iov->iov_len;
          m.msg_iov->iov_base = (uint8_t*)m.msg_iov->iov_base + part;
          m.msg_iov->iov_len -= part;
          k -= (ssize_t)part;
          if (m.msg_iov->iov_len == 0) {
            ++m.msg_iov;
            --m.msg_iovlen;
          }
        }
      }
      for (int i = 0; i < n; ++i) f = f->next;
    }
    PlainHopFreeList(run);
  }
  return NULL;
}

static inline void* PlainHopWork(void* arg) {
  struct PlainHopServer* s = (struct PlainHopServer*)arg;
  struct PlainHopFrame* run;
  uint8_t answer[RAW_READSTATE_RESPONSE];
  PlainHopRaise();
  while ((run = PlainHopTake(&s->requests)) != NULL) {
    // Answers in turn; those of one connection that follow each other go to its sender at once.
    while (run) {
      struct PlainHopFrame *first = run, *last = NULL;
      struct PlainHopConn* c = first->conn;
      int n = 0;
      for (struct PlainHopFrame* f = first; f && f->conn == c; f = f->next, ++n) {
        __atomic_add_fetch(&s->popped, 1, __ATOMIC_RELAXED);
        PlainReadStateAnswer(answer, f->data, s->answer);
        memcpy(f->data, answer, sizeof answer);
        f->length = sizeof answer;
        last = f;
      }
      run = last->next;
      PlainHopPush(c, first, last);
      PlainHopRelease(c, n);
    }
  }
  return NULL;
}

// The end of a connection's reader: its sender sends what is queued and ends, answers still to
// come are dropped, and the reader's reference goes.
static inline void PlainHopEnd(struct PlainHopConn* c) {
  pthread_mutex_lock(&c->answers.lock);
  c->answers.closed = 1;
  pthread_cond_signal(&c->answers.wake);
  pthread_mutex_unlock(&c->answers.lock);
  pthread_join(c->sender, NULL);
  PlainHopRelease(c, 1);
}

// The header of request u back as a response with AMS error 1282 and no data, in f.
static inline void PlainHopRefuse(struct PlainHopFrame* f) {
  uint8_t refusal[RAW_PREFIX + RAW_HEAD];
  PlainAnswerHead(refusal, f->data, 0);
  RawPut32(refusal + RAW_PREFIX + 24, RAW_MAILBOX_FULL);
  memcpy(f->data, refusal, sizeof refusal);
  f->length = sizeof refusal;
}

static inline void* PlainHopRead(void* arg) {
  struct PlainHopConn* c = (struct PlainHopConn*)arg;
  struct PlainHopServer* s = c->server;
  PlainHopBatch(s);
  size_t cap = RAW_MAX_UNIT, have = 0;
  uint8_t* rx = (uint8_t*)malloc(cap);
  int bad = !rx;
  while (!bad) {
    ssize_t k = recv(c->fd, rx + have, cap - have, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    have += (size_t)k;
    // The requests of this read, then into the worker's queue at once (those beyond its bound
    // refused, to this connection's sender at once).
    struct PlainHopFrame *first = NULL, *last = NULL;
    size_t at = 0;
    long length;
    while ((length = PlainUnitAt(rx, at, have, cap)) > 0) {
      size_t room = (size_t)length;  // the request, then its answer in the same block
      if (room < (size_t)RAW_READSTATE_RESPONSE) room = RAW_READSTATE_RESPONSE;
      struct PlainHopFrame* f = (struct PlainHopFrame*)malloc(sizeof *f + room);
      if (!f) {
        bad = 1;
        break;
      }
      memcpy(f->data, rx + at, (size_t)length);
      at += (size_t)length;
      f->length = (uint32_t)length;
      f->conn = c;
      PlainHopLink(&first, &last, f);
    }
    if (length < 0) bad = 1;
    memmove(rx, rx + at, have - at);
    have -= at;
    if (!first) continue;
    struct PlainHopFrame *refusedFirst = NULL, *refusedLast = NULL;
    pthread_mutex_lock(&s->requests.lock);
    while (first) {
      struct PlainHopFrame* f = first;
      first = f->next;
      if (s->pushed - __atomic_load_n(&s->popped, __ATOMIC_RELAXED) < PLAIN_HOP_QUEUE_BOUND) {
        __atomic_add_fetch(&c->refs, 1, __ATOMIC_RELAXED);
        ++s->pushed;
        PlainHopAppend(&s->requests, f, f);
      } else {
        PlainHopLink(&refusedFirst, &refusedLast, f);
      }
    }
    pthread_mutex_unlock(&s->requests.lock);
    if (refusedFirst) {
      for (struct PlainHopFrame* f = refusedFirst; f; f = f->next) PlainHopRefuse(f);
      PlainHopPush(c, refusedFirst, refusedLast);
    }
  }
  free(rx);
  PlainHopEnd(c);
  return NULL;
}

static inline void* PlainHopAccept(void* arg) {
  struct PlainHopListener* l = (struct PlainHopListener*)arg;
  int fd;
  while ((fd = PlainAcceptOne(l->fd)) >= 0) {
    struct PlainHopConn* c = (struct PlainHopConn*)calloc(1, sizeof *c);
    if (!c) {
      close(fd);
      continue;
    }
    c->server = l->server;
    c->fd = fd;
    c->refs = 1;
    PlainHopQueueInit(&c->answers);
    pthread_t reader;
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&c->sender, NULL, PlainHopSend, c) != 0) {
      PlainHopRelease(c, 1);
    } else if (pthread_create(&reader, &detached, PlainHopRead, c) != 0) {
      PlainHopEnd(c);
    }
    pthread_attr_destroy(&detached);
  }
  return NULL;
}

// Starts the server on 127.0.0.1 (its port in *port) and on the Unix socket unixPath; 0 or -1.
// answer: the ReadState answer's data (8 bytes), read at every answer (NULL: the default).
static inline int PlainHopStart(struct PlainHopServer* s, const char* unixPath, uint16_t* port,
                                const uint64_t* answer, int batch) {
  memset(s, 0, sizeof *s);
  PlainHopQueueInit(&s->requests);
  s->answer = answer;
  s->batch = batch;
  if (pthread_create(&s->worker, NULL, PlainHopWork, s) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    struct PlainHopListener* l = &s->listeners[i];
    l->server = s;
    l->fd = PlainListen(i == 0 ? NULL : unixPath, port);
    if (l->fd < 0 || pthread_create(&l->acceptor, NULL, PlainHopAccept, l) != 0) return -1;
  }
  return 0;
}
