/* Router core of the stand-in kernel image: ports with bounded frame queues, the local NetId,
 * the NetId map of transport ports, and delivery with error replies.
 *
 * One lock guards the routing state (ports, queues, NetIds); it is held only to route, queue and
 * dequeue. Frames are allocated and copied before it is taken and freed after it is released,
 * through a cache of freed blocks with its own lock, so that the platform's allocator is asked
 * only when the cache has no block of the size. Readers are woken after the lock is released.
 * Port records and their events live until the router is destroyed (a slot is reused once no
 * reader holds it), so a wake-up never reaches a freed event. Every call counts itself "inside"
 * so that destruction can wait for callers to leave. Readers block on their port's auto-reset
 * event until a frame comes, the port goes or the router closes. */
#include "mvrouter.h"

typedef struct Frame {
  struct Frame* next;
  mvr_u32 length;
  mvr_u32 cls; /* size class of the block, or MVR_NO_CLASS */
  mvr_u8 data[8];
} Frame;

#define FRAME_HEAD ((mvr_size) __builtin_offsetof(Frame, data))
/* Size classes of frame blocks: 256 bytes << class, up to 16 MiB (the largest AMS frame and the
 * block header fit in the last one). */
#define MVR_CLASSES 17u
#define MVR_MIN_BLOCK 256u
#define MVR_NO_CLASS 0xFFFFFFFFu
/* Least number of frames a queue holds when responses go beyond its bound. */
#define MVR_RESPONSE_CEILING_MIN 1024u
/* Bytes of freed blocks the cache keeps; further blocks go back to the platform. */
#define MVR_CACHE_BYTES (32ull << 20)

/* A reader whose port is in a stream of large answers (a file read in chunks, one request at a
 * time: large answers go out of the port, or come in) watches its queue for a short while before
 * it sleeps on its event. The next frame of such a stream usually comes within that time, and
 * then neither the writer's wake-up nor the reader's sleep is paid for it; at a few tens of
 * microseconds per chunk those cost more than the chunk's copies. Streams of large requests (a
 * file written) do not watch: there the answering thread's file write is the long pole, and
 * watchers only take the processors it and the client need. Streams of small frames (many
 * connections, many requests each) sleep at once: their readers are many, and watching ones
 * would take the processors that the busy threads need. The watch is bounded by the processor's
 * time stamp counter (the gaps between a file's chunks on a busy machine run from tens to a few
 * hundred microseconds) and happens once per read that may wait; without such a counter (not
 * x86-64) nobody watches. */
#define MVR_LARGE_FRAME (16u << 10)
#define MVR_LARGE_MEMORY 8u /* small frames read before a port counts as out of a stream */
#if defined(__x86_64__)
#define MVR_WATCH_CYCLES 600000ull /* about 250 us at 2.4 GHz */
#define MVR_WATCHERS 2 /* readers watching at once: a stream's two ends; the others sleep */
#endif

typedef struct Port {
  mvr_u16 number;
  mvr_u16 queueBound;
  mvr_u32 queued;
  int live; /* registered */
  int readers;
  mvr_u32 large; /* MVR_LARGE_MEMORY after a large frame came or went, less per small one read */
  void* event;
  Frame* head; /* stored atomically: a watching reader looks at it without the lock */
  Frame* tail;
} Port;

typedef struct NetIdEntry {
  mvr_u8 netId[6];
  mvr_u16 port;
  int used;
} NetIdEntry;

struct MvRouter {
  MvRouterOps ops;
  void* lock;
  void* cacheLock;
  mvr_u8 netId[6];
  int closing;     /* atomic */
  int inside;      /* atomic */
  int watchers;    /* atomic: readers watching their queues */
  mvr_u32 dropped; /* atomic */
  mvr_u16 nextDynamic;
  Port* ports[MVR_MAX_PORTS];
  NetIdEntry netIds[MVR_MAX_NETIDS];
  Frame* cache[MVR_CLASSES];
  mvr_size cached;
};

/* ---- helpers without the C library ---- */
static void copy_bytes(void* dst, const void* src, mvr_u32 n) {
  mvr_u8* d = (mvr_u8*)dst;
  const mvr_u8* s = (const mvr_u8*)src;
  if (d == s || n == 0) return;
  if (d + n <= s || s + n <= d) {
    /* Disjoint (every frame copy). Large frames (file chunks of 64 KiB) go by the processor's
     * string move, which copies whole cache lines and runs about four times faster than words;
     * the rest eight bytes at a time. A fixed-size __builtin_memcpy is expanded inline, also in
     * the freestanding build. */
#if defined(__x86_64__)
    if (n >= 512) {
      mvr_size c = n;
      __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(c) : : "memory");
      return;
    }
#endif
    while (n >= 8) {
      mvr_size w;
      __builtin_memcpy(&w, s, 8);
      __builtin_memcpy(d, &w, 8);
      d += 8;
      s += 8;
      n -= 8;
    }
    while (n--) *d++ = *s++;
    return;
  }
  if (d < s) {
    mvr_u32 i;
    for (i = 0; i < n; ++i) d[i] = s[i];
  } else {
    while (n--) d[n] = s[n];
  }
}
static void zero_bytes(void* dst, mvr_u32 n) {
  mvr_u8* d = (mvr_u8*)dst;
  mvr_u32 i;
  for (i = 0; i < n; ++i) d[i] = 0;
}
static int same_netid(const mvr_u8* a, const mvr_u8* b) {
  int i;
  for (i = 0; i < 6; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}
static mvr_u16 get16(const mvr_u8* p) { return (mvr_u16)(p[0] | (p[1] << 8)); }
static mvr_u32 get32(const mvr_u8* p) {
  return (mvr_u32)p[0] | ((mvr_u32)p[1] << 8) | ((mvr_u32)p[2] << 16) | ((mvr_u32)p[3] << 24);
}
static void put16(mvr_u8* p, mvr_u16 v) {
  p[0] = (mvr_u8)v;
  p[1] = (mvr_u8)(v >> 8);
}
static void put32(mvr_u8* p, mvr_u32 v) {
  p[0] = (mvr_u8)v;
  p[1] = (mvr_u8)(v >> 8);
  p[2] = (mvr_u8)(v >> 16);
  p[3] = (mvr_u8)(v >> 24);
}

static void lock(MvRouter* r) { r->ops.lock(r->ops.ctx, r->lock); }
static void unlock(MvRouter* r) { r->ops.unlock(r->ops.ctx, r->lock); }
static void wake(MvRouter* r, void* event) {
  if (event) r->ops.event_set(r->ops.ctx, event);
}

/* Enters the router; 0 when it is closing. */
static int enter(MvRouter* r) {
  __atomic_add_fetch(&r->inside, 1, __ATOMIC_SEQ_CST);
  if (__atomic_load_n(&r->closing, __ATOMIC_SEQ_CST)) {
    __atomic_sub_fetch(&r->inside, 1, __ATOMIC_SEQ_CST);
    return 0;
  }
  return 1;
}
static void leave(MvRouter* r) { __atomic_sub_fetch(&r->inside, 1, __ATOMIC_SEQ_CST); }
static int closing(MvRouter* r) { return __atomic_load_n(&r->closing, __ATOMIC_SEQ_CST); }

/* ---- frame blocks ---- */

static Frame* frame_alloc(MvRouter* r, mvr_u32 length) {
  mvr_size need = FRAME_HEAD + length;
  mvr_size block = MVR_MIN_BLOCK;
  mvr_u32 cls = 0;
  Frame* f = 0;
  while (block < need && cls < MVR_CLASSES) {
    block <<= 1;
    cls++;
  }
  if (cls >= MVR_CLASSES) {
    cls = MVR_NO_CLASS;
    block = need;
  } else {
    r->ops.lock(r->ops.ctx, r->cacheLock);
    f = r->cache[cls];
    if (f) {
      r->cache[cls] = f->next;
      r->cached -= block;
    }
    r->ops.unlock(r->ops.ctx, r->cacheLock);
  }
  if (!f) f = (Frame*)r->ops.alloc(r->ops.ctx, block);
  if (!f) return 0;
  f->next = 0;
  f->length = length;
  f->cls = cls;
  return f;
}

static void frame_free(MvRouter* r, Frame* f) {
  if (!f) return;
  if (f->cls != MVR_NO_CLASS) {
    mvr_size block = (mvr_size)MVR_MIN_BLOCK << f->cls;
    int kept = 0;
    r->ops.lock(r->ops.ctx, r->cacheLock);
    if (r->cached + block <= MVR_CACHE_BYTES) {
      f->next = r->cache[f->cls];
      r->cache[f->cls] = f;
      r->cached += block;
      kept = 1;
    }
    r->ops.unlock(r->ops.ctx, r->cacheLock);
    if (kept) return;
  }
  r->ops.free(r->ops.ctx, f);
}

static void free_list(MvRouter* r, Frame* f) {
  while (f) {
    Frame* next = f->next;
    frame_free(r, f);
    f = next;
  }
}

static Port* find_port(MvRouter* r, mvr_u16 number) {
  int i;
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (r->ports[i] && r->ports[i]->live && r->ports[i]->number == number) return r->ports[i];
  return 0;
}

/* A large answer (a file's chunk, read): its stream's readers watch their queues. */
static int large_answer(const mvr_u8* frame, mvr_u32 length) {
  return length >= MVR_LARGE_FRAME && (get16(frame + 18) & 0x0001u);
}

/* Takes the port's queue away; the caller frees it after releasing the lock. */
static Frame* take_queue(Port* p) {
  Frame* f = p->head;
  __atomic_store_n(&p->head, (Frame*)0, __ATOMIC_RELAXED);
  p->tail = 0;
  p->queued = 0;
  return f;
}

/* ---- life cycle ---- */
MvRouter* mvr_create(const MvRouterOps* ops, const mvr_u8* netId) {
  MvRouter* r = (MvRouter*)ops->alloc(ops->ctx, sizeof(MvRouter));
  if (!r) return 0;
  zero_bytes(r, (mvr_u32)sizeof(MvRouter));
  copy_bytes(&r->ops, ops, (mvr_u32)sizeof(MvRouterOps));
  r->lock = ops->lock_create(ops->ctx);
  r->cacheLock = r->lock ? ops->lock_create(ops->ctx) : 0;
  if (!r->cacheLock) {
    if (r->lock) ops->lock_destroy(ops->ctx, r->lock);
    ops->free(ops->ctx, r);
    return 0;
  }
  if (netId) copy_bytes(r->netId, netId, 6);
  r->nextDynamic = MVR_FIRST_DYNAMIC_PORT;
  return r;
}

/* Sets the event of every port record. Records are published with a release store and never
 * leave their slot before destruction, so this needs no lock. */
static void wake_all(MvRouter* r) {
  int i;
  for (i = 0; i < MVR_MAX_PORTS; ++i) {
    Port* p = __atomic_load_n(&r->ports[i], __ATOMIC_ACQUIRE);
    if (p) wake(r, p->event);
  }
}

void mvr_close(MvRouter* r) {
  if (!r) return;
  __atomic_store_n(&r->closing, 1, __ATOMIC_SEQ_CST);
  wake_all(r);
}

void mvr_destroy(MvRouter* r) {
  mvr_u32 i;
  if (!r) return;
  mvr_close(r);
  while (__atomic_load_n(&r->inside, __ATOMIC_SEQ_CST) > 0) {
    /* A reader between its check and its wait consumes the first wake-up later: wake again. */
    wake_all(r);
    r->ops.sleep(r->ops.ctx, 1);
  }
  /* No call is inside and none can enter: everything is freed without the lock. */
  for (i = 0; i < MVR_MAX_PORTS; ++i) {
    Port* p = r->ports[i];
    if (!p) continue;
    free_list(r, take_queue(p));
    r->ops.event_destroy(r->ops.ctx, p->event);
    r->ops.free(r->ops.ctx, p);
    r->ports[i] = 0;
  }
  for (i = 0; i < MVR_CLASSES; ++i) {
    Frame* f = r->cache[i];
    while (f) {
      Frame* next = f->next;
      r->ops.free(r->ops.ctx, f);
      f = next;
    }
    r->cache[i] = 0;
  }
  r->ops.lock_destroy(r->ops.ctx, r->cacheLock);
  r->ops.lock_destroy(r->ops.ctx, r->lock);
  r->ops.free(r->ops.ctx, r);
}

void mvr_set_netid(MvRouter* r, const mvr_u8* netId) {
  lock(r);
  copy_bytes(r->netId, netId, 6);
  unlock(r);
}

mvr_u32 mvr_dropped(MvRouter* r) { return __atomic_load_n(&r->dropped, __ATOMIC_SEQ_CST); }

/* ---- requests ---- */

/* What a request leaves to do after the lock is released. */
typedef struct After {
  void* wake;     /* event to set */
  Frame* release; /* frames to free */
  Port* spare;    /* a new port record that was not used */
} After;

static Port* new_port(MvRouter* r) {
  Port* p = (Port*)r->ops.alloc(r->ops.ctx, sizeof(Port));
  if (!p) return 0;
  zero_bytes(p, (mvr_u32)sizeof(Port));
  p->event = r->ops.event_create(r->ops.ctx);
  if (!p->event) {
    r->ops.free(r->ops.ctx, p);
    return 0;
  }
  return p;
}

/* AmsRegisterR3PortIn: use-port i32 @0, port u16 @4, queue size u16 @6, type u32 @8,
 * flags u32 @12, name char[32] @16, unregister i32 @48; answer {u16 port, u16 result}.
 * `spare` is a port record allocated beforehand, taken when a slot needs a new one. */
static mvr_u32 register_port(MvRouter* r, const mvr_u8* in, mvr_u16* port, mvr_u16* result,
                             After* after) {
  mvr_u32 usePort = get32(in);
  mvr_u16 number = get16(in + 4);
  mvr_u16 queue = get16(in + 6);
  mvr_u32 flags = get32(in + 12);
  mvr_u32 unregister = get32(in + 48);
  Port* p;
  int i, slot = -1;

  *port = number;
  *result = 0;
  if (unregister) {
    p = find_port(r, number);
    if (!p) {
      *result = (mvr_u16)MVR_ERR_PORT_NOT_REGISTERED;
      return MVR_OK;
    }
    p->live = 0;
    after->release = take_queue(p);
    after->wake = p->event; /* a blocked reader sees "not registered" */
    for (i = 0; i < MVR_MAX_NETIDS; ++i)
      if (r->netIds[i].used && r->netIds[i].port == number) r->netIds[i].used = 0;
    return MVR_OK;
  }
  if (usePort && number == 0) {
    *result = (mvr_u16)MVR_ERR_INVALID_PORT;
    return MVR_OK;
  }
  if (usePort && find_port(r, number)) {
    /* The send channel registers the same port a second time (flags bit 31). */
    *result = (flags & 0x80000000u) ? (mvr_u16)0 : (mvr_u16)MVR_ERR_PORT_IN_USE;
    return MVR_OK;
  }
  if (flags & 0x80000000u) {
    /* A send-side registration of a port that is not registered: nothing to add. */
    *result = usePort ? (mvr_u16)MVR_ERR_PORT_NOT_REGISTERED : (mvr_u16)0;
    return MVR_OK;
  }
  /* A free slot: never used, or left by an unregistered port that no reader holds any more. */
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (!r->ports[i] || (!r->ports[i]->live && r->ports[i]->readers == 0)) {
      slot = i;
      break;
    }
  if (slot < 0) {
    *result = (mvr_u16)MVR_ERR_NO_MORE_QUEUES;
    return MVR_OK;
  }
  if (!usePort) {
    mvr_u32 tries;
    for (tries = 0; tries < 65536u; ++tries) {
      mvr_u16 candidate = r->nextDynamic;
      r->nextDynamic = (mvr_u16)(candidate >= 65534u ? MVR_FIRST_DYNAMIC_PORT : candidate + 1u);
      if (!find_port(r, candidate)) {
        number = candidate;
        break;
      }
    }
    if (number == 0) {
      *result = (mvr_u16)MVR_ERR_NO_MORE_QUEUES;
      return MVR_OK;
    }
  }
  p = r->ports[slot];
  if (!p) {
    if (!after->spare) return MVR_ERR_NO_MEMORY;
    p = after->spare;
    after->spare = 0;
    __atomic_store_n(&r->ports[slot], p, __ATOMIC_RELEASE);
  }
  /* A reused record keeps its event; a wake-up meant for its former port at most makes the new
   * port's reader look at its queue once more. */
  p->number = number;
  p->queueBound = queue ? queue : 80;
  p->queued = 0;
  __atomic_store_n(&p->head, (Frame*)0, __ATOMIC_RELAXED);
  p->tail = 0;
  p->large = 0;
  p->readers = 0;
  p->live = 1;
  *port = number;
  return MVR_OK;
}

/* AmsRegisterTpPortIn: the 52-byte record followed by the NetId the transport port serves. */
static mvr_u32 register_netid(MvRouter* r, const mvr_u8* in) {
  mvr_u16 number = get16(in + 4);
  mvr_u32 unregister = get32(in + 48);
  const mvr_u8* netId = in + 52;
  int i, freeSlot = -1;
  for (i = 0; i < MVR_MAX_NETIDS; ++i) {
    if (r->netIds[i].used && same_netid(r->netIds[i].netId, netId)) {
      if (unregister) {
        if (r->netIds[i].port == number) r->netIds[i].used = 0;
      } else {
        r->netIds[i].port = number;
      }
      return MVR_OK;
    }
    if (!r->netIds[i].used && freeSlot < 0) freeSlot = i;
  }
  if (unregister) return MVR_OK;
  if (freeSlot < 0) return MVR_ERR_NO_MORE_QUEUES;
  copy_bytes(r->netIds[freeSlot].netId, netId, 6);
  r->netIds[freeSlot].port = number;
  r->netIds[freeSlot].used = 1;
  return MVR_OK;
}

mvr_u32 mvr_ioctl(MvRouter* r, mvr_u32 code, const void* in, mvr_u32 inLength, void* out,
                  mvr_u32 outLength, mvr_u32* returned) {
  /* Input and output may be the same memory: the whole input is read into this copy first. */
  mvr_u8 input[64];
  mvr_u32 rc = MVR_OK;
  mvr_u32 count = 0;
  After after = {0, 0, 0};
  if (returned) *returned = 0;
  if (!enter(r)) return MVR_ERR_NOT_INITIALIZED;
  if (inLength > sizeof(input)) inLength = sizeof(input);
  if (inLength && in) copy_bytes(input, in, inLength);
  /* A registration may need a new port record: allocated before the lock is taken. */
  if (code == MVR_REQ_REGISTER_PORT && inLength >= 52 && in && !get32(input + 48))
    after.spare = new_port(r);
  lock(r);
  switch (code) {
    case MVR_REQ_REGISTER_PORT: {
      mvr_u16 port = 0, result = 0;
      if (inLength < 52 || !in || (out && outLength < 4) || !out) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      rc = register_port(r, input, &port, &result, &after);
      if (rc == MVR_OK) {
        put16((mvr_u8*)out, port);
        put16((mvr_u8*)out + 2, result);
        count = 4;
      }
      break;
    }
    case MVR_REQ_LOCAL_NETID:
      if (!out || outLength < 6) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      copy_bytes(out, r->netId, 6);
      count = 6;
      break;
    case MVR_REQ_REGISTER_NETID:
      if (inLength < 58 || !in) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      rc = register_netid(r, input);
      break;
    case MVR_REQ_FLUSH_PORT: {
      Port* p;
      if (inLength < 52 || !in) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      p = find_port(r, get16(input + 4));
      if (p)
        after.release = take_queue(p);
      else
        rc = MVR_ERR_PORT_NOT_REGISTERED;
      break;
    }
    case MVR_REQ_READ_MODES:
      if (!out || outLength < 4) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      put32((mvr_u8*)out, MVR_READ_MODE_NO_WAIT);
      count = 4;
      break;
    case 0x2222C6u:
    case 0x2222CEu:
    case 0x2222EEu:
    case 0x222206u:
    case 0x222226u:
    case 0x222242u:
      /* Requests of the kernel that this router accepts without acting on them. */
      if (out && outLength) zero_bytes(out, outLength);
      count = out ? outLength : 0;
      break;
    default: rc = MVR_ERR_BAD_REQUEST; break;
  }
  if (returned) *returned = count;
  unlock(r);
  wake(r, after.wake);
  free_list(r, after.release);
  if (after.spare) {
    r->ops.event_destroy(r->ops.ctx, after.spare->event);
    r->ops.free(r->ops.ctx, after.spare);
  }
  leave(r);
  return rc;
}

/* ---- frames ---- */

/* route() result of a frame that a kernel port took (not an AMS error). */
#define MVR_KERNEL_TAKEN 0xFFFFFFFEu
/* The largest reply the router writes itself (kernel ports). */
#define MVR_REPLY_MAX (32u + 8u + MVR_KERNEL_DATA_MAX)

/* Kernel ports that the router answers itself while no port of that number is registered:
 * - the real-time command port (200): the plain commands 4097-4102 are taken, and 4100 (the
 *   stop) is confirmed to its sender with the same command; an ADS read of index group 1,
 *   offset 18 answers the 32-byte system-times record (zero: this core keeps no clock);
 * - the kernel data port (30): an ADS read of index group 0x01010004, offset 7 answers zero
 *   bytes of the length asked (at most MVR_KERNEL_DATA_MAX, else 1797);
 * every other ADS request to them answers 1793. Writes the reply into `reply` and returns its
 * length, or 0 when there is none. */
static mvr_u32 kernel_port(mvr_u16 port, const mvr_u8* frame, mvr_u32 length, mvr_u8* reply) {
  mvr_u16 cmd = get16(frame + 16);
  mvr_u16 flags = get16(frame + 18);
  mvr_u32 data = 0;
  if (flags & 0x0001u) return 0; /* responses end here */
  zero_bytes(reply, MVR_REPLY_MAX);
  copy_bytes(reply, frame + 8, 8);
  copy_bytes(reply + 8, frame, 8);
  copy_bytes(reply + 16, frame + 16, 2);
  copy_bytes(reply + 28, frame + 28, 4);
  if (!(flags & 0x0004u)) {
    if (port != MVR_RT_CMD_PORT || cmd != MVR_RT_CMD_STOP) return 0;
    put16(reply + 18, 0x0001u);
  } else {
    mvr_u32 result = 1793u; /* service not supported */
    int read = cmd == 2 && length >= 32 + 12;
    mvr_u32 group = read ? get32(frame + 32) : 0;
    mvr_u32 offset = read ? get32(frame + 36) : 0;
    mvr_u32 size = read ? get32(frame + 40) : 0;
    put16(reply + 18, (mvr_u16)(flags | 0x0001u));
    if (cmd == 8) return 0; /* notifications have no response */
    if (read && port == MVR_RT_CMD_PORT && group == 1 && offset == 18 &&
        size == MVR_SYSTEM_TIMES_SIZE) {
      result = 0;
      put32(reply + 36, size);
      data = 8 + size;
    } else if (read && port == MVR_KERNEL_DATA_PORT && group == 0x01010004u && offset == 7) {
      result = size <= MVR_KERNEL_DATA_MAX ? 0 : 1797u;
      if (result == 0) put32(reply + 36, size);
      data = 8 + (result == 0 ? size : 0);
    } else if (cmd == 1) {
      data = 24;
    } else if (cmd == 2 || cmd == 4 || cmd == 6 || cmd == 9) {
      data = 8;
    } else {
      data = 4;
    }
    put32(reply + 32, result);
  }
  put32(reply + 20, data);
  return 32 + data;
}

/* The most frames a port's queue holds when responses go beyond its bound. */
static mvr_u32 response_ceiling(const Port* p) {
  mvr_u32 ceiling = 4u * p->queueBound;
  return ceiling < MVR_RESPONSE_CEILING_MIN ? MVR_RESPONSE_CEILING_MIN : ceiling;
}

/* Routes the frame `f` (its bytes already copied in, or null when no block could be had) and
 * queues it at its target. Returns 0 when it was queued (the target's event goes to *wake) or
 * taken by a kernel port (its reply, if any, in `reply` with its length in *replyLength);
 * otherwise the AMS error of an undeliverable frame, and the caller keeps `f`. Called with the
 * lock held. */
static mvr_u32 route(MvRouter* r, Frame* f, const mvr_u8* frame, mvr_u32 length, void** wake,
                     mvr_u8* reply, mvr_u32* replyLength) {
  const mvr_u8* target = frame;
  mvr_u16 targetPort = get16(frame + 6);
  Port* p = 0;
  if (same_netid(target, r->netId)) {
    p = find_port(r, targetPort);
    if (!p && (targetPort == MVR_RT_CMD_PORT || targetPort == MVR_KERNEL_DATA_PORT)) {
      if (reply) *replyLength = kernel_port(targetPort, frame, length, reply);
      return MVR_KERNEL_TAKEN;
    }
    if (!p) return MVR_AMS_PORT_NOT_FOUND;
  } else {
    int i;
    for (i = 0; i < MVR_MAX_NETIDS; ++i)
      if (r->netIds[i].used && same_netid(r->netIds[i].netId, target)) {
        p = find_port(r, r->netIds[i].port);
        break;
      }
    if (!p) return MVR_AMS_MACHINE_NOT_FOUND;
  }
  /* The queue bound refuses requests (their sender gets 1282). A response answers a request
   * the port made and is the only answer its sender will get: it is queued beyond the bound, up
   * to a ceiling that keeps unsolicited responses from growing the queue without limit. */
  if (!f || p->queued >= response_ceiling(p) ||
      (p->queued >= p->queueBound && !(get16(frame + 18) & 0x0001u)))
    return MVR_ERR_MAILBOX_FULL;
  if (p->tail)
    p->tail->next = f;
  else
    __atomic_store_n(&p->head, f, __ATOMIC_RELEASE);
  p->tail = f;
  p->queued++;
  if (large_answer(frame, length)) p->large = MVR_LARGE_MEMORY;
  *wake = p->event;
  return 0;
}

/* Marks the local port that sent a large answer as in a stream of them. Called with the lock
 * held. */
static void mark_large_sender(MvRouter* r, const mvr_u8* frame, mvr_u32 length) {
  Port* p;
  if (!large_answer(frame, length) || !same_netid(frame + 8, r->netId)) return;
  p = find_port(r, get16(frame + 14));
  if (p) p->large = MVR_LARGE_MEMORY;
}

#if defined(MVR_WATCH_CYCLES)
/* Watches the port's queue for a bounded time, without the lock, unless enough readers watch
 * already. */
static void watch_queue(MvRouter* r, Port* p) {
  mvr_size start = __builtin_ia32_rdtsc();
  if (__atomic_add_fetch(&r->watchers, 1, __ATOMIC_SEQ_CST) <= MVR_WATCHERS) {
    while (!__atomic_load_n(&p->head, __ATOMIC_ACQUIRE) &&
           __builtin_ia32_rdtsc() - start < MVR_WATCH_CYCLES)
      __builtin_ia32_pause();
  }
  __atomic_sub_fetch(&r->watchers, 1, __ATOMIC_SEQ_CST);
}
#endif

/* Writes a frame of the router's own (an error reply or a kernel port's reply). An undeliverable
 * one is dropped and counted. */
static void write_own(MvRouter* r, const mvr_u8* frame, mvr_u32 length) {
  Frame* f = frame_alloc(r, length);
  void* ev = 0;
  mvr_u32 err;
  if (f) copy_bytes(f->data, frame, length);
  lock(r);
  err = route(r, f, frame, length, &ev, 0, 0);
  unlock(r);
  wake(r, ev);
  if (err) {
    if (err != MVR_KERNEL_TAKEN) __atomic_add_fetch(&r->dropped, 1, __ATOMIC_SEQ_CST);
    frame_free(r, f);
  }
}

mvr_u32 mvr_write(MvRouter* r, const void* data, mvr_u32 length, mvr_u32* written) {
  const mvr_u8* frame = (const mvr_u8*)data;
  mvr_u8 reply[MVR_REPLY_MAX];
  mvr_u32 replyLength = 0;
  mvr_u32 err;
  void* ev = 0;
  Frame* f;
  if (written) *written = 0;
  if (!frame || length < 32 || get32(frame + 20) != length - 32) return MVR_ERR_BAD_FRAME;
  if (!enter(r)) return MVR_ERR_NOT_INITIALIZED;
  f = frame_alloc(r, length);
  if (f) copy_bytes(f->data, frame, length);
  lock(r);
  err = route(r, f, frame, length, &ev, reply, &replyLength);
  mark_large_sender(r, frame, length);
  unlock(r);
  wake(r, ev);
  if (err) frame_free(r, f);
  if (err == MVR_KERNEL_TAKEN) {
    if (replyLength) write_own(r, reply, replyLength);
  } else if (err && !(get16(frame + 18) & 0x0001u)) {
    /* An undeliverable request comes back to its sender as a header-only response. */
    copy_bytes(reply, frame + 8, 8);
    copy_bytes(reply + 8, frame, 8);
    copy_bytes(reply + 16, frame + 16, 2);
    put16(reply + 18, (mvr_u16)(get16(frame + 18) | 0x0001u));
    put32(reply + 20, 0);
    put32(reply + 24, err);
    copy_bytes(reply + 28, frame + 28, 4);
    write_own(r, reply, 32);
  } else if (err) {
    __atomic_add_fetch(&r->dropped, 1, __ATOMIC_SEQ_CST); /* an undeliverable response */
  }
  if (written) *written = length;
  leave(r);
  return MVR_OK;
}

mvr_u32 mvr_read_within(MvRouter* r, mvr_u16 number, void* buffer, mvr_u32 size, mvr_u32* got,
                        mvr_u32 ms) {
  Port* p;
  Frame* f = 0;
  void* ev = 0;
  mvr_u32 status = MVR_READ_EMPTY;
  int waited = 0, watched = 0;
  *got = 0;
  if (!buffer || size < 4) return MVR_ERR_BAD_REQUEST;
  if (!enter(r)) {
    *got = MVR_READ_CLOSING;
    return MVR_OK;
  }
  lock(r);
  p = find_port(r, number);
  if (!p) {
    unlock(r);
    leave(r);
    *got = MVR_READ_NOT_REGISTERED;
    return MVR_OK;
  }
  p->readers++;
  for (;;) {
    if (closing(r)) {
      status = MVR_READ_CLOSING;
      break;
    }
    if (!p->live) {
      status = MVR_READ_NOT_REGISTERED;
      if (p->readers > 1) ev = p->event; /* pass the wake-up on to another reader */
      break;
    }
    if (p->head) {
      f = p->head;
      if (f->length > size) {
        put32((mvr_u8*)buffer, f->length);
        status = MVR_READ_TOO_LARGE;
        f = 0;
        break;
      }
      __atomic_store_n(&p->head, f->next, __ATOMIC_RELAXED);
      if (!p->head) p->tail = 0;
      p->queued--;
      if (f->length < MVR_LARGE_FRAME && p->large) p->large--;
      status = f->length;
      if (p->head && p->readers > 1) ev = p->event; /* more for another reader */
      break;
    }
    if (waited || ms == 0) break;
#if defined(MVR_WATCH_CYCLES)
    if (p->large && !watched && ms != 0) {
      watched = 1;
      unlock(r);
      watch_queue(r, p);
      lock(r);
      continue;
    }
#endif
    unlock(r);
    r->ops.event_wait(r->ops.ctx, p->event, ms);
    lock(r);
    /* Without a time limit only a wake-up ends the wait: look again. */
    waited = ms != MVR_WAIT_FOREVER;
  }
  p->readers--;
  unlock(r);
  wake(r, ev);
  if (f) {
    copy_bytes(buffer, f->data, f->length);
    frame_free(r, f);
  }
  leave(r);
  *got = status;
  return MVR_OK;
}

mvr_u32 mvr_read(MvRouter* r, mvr_u16 number, void* buffer, mvr_u32 size, mvr_u32* got) {
  return mvr_read_within(r, number, buffer, size, got, MVR_WAIT_FOREVER);
}
