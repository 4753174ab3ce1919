/* Router core of the stand-in kernel image: ports with bounded frame queues, the local NetId,
 * the NetId map of transport ports, and delivery with error replies.
 *
 * Every port has a lock of its own for its queue; the router lock guards the tables (which port
 * numbers live in which record, the NetIds) and is taken only by requests that change them. A
 * frame finds its target without a lock: the NetIds are read under a sequence count and a port
 * number leads straight to its record, which the frame's writer then locks and checks. Writers
 * to one port and its readers meet on that port's lock alone, so a busy port does not slow the
 * others; its readers take the queue as it stands under that lock and read the run one frame at
 * a time under a lock of their own, so that a busy port's reader does not take the writers' lock
 * for every frame. Frames of a few hundred bytes are copied under the port's lock into blocks that
 * the port's readers gave back (each port keeps a few); larger ones are allocated and copied before
 * the lock is taken, through a cache of freed blocks with its own lock, so that the platform's
 * allocator is asked only when the cache has no block of the size. Readers are woken after the
 * lock is released. Port records, their locks and their events live until the router is
 * destroyed (a slot is reused once no reader holds it), so a wake-up never reaches a freed
 * event. Every call counts itself "inside" so that destruction can wait for callers to leave.
 * Readers block on their port's auto-reset event until a frame comes, the port goes or the
 * router closes. Lock order: the router lock, a port's readers' lock, the port's lock. */
#include "mvrouter.h"

#include "mvinside.h"
#include "mvline.h"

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
/* Frames that fit the smallest block: copied under the port's lock, into a block of the port's
 * own when it has one. */
#define MVR_SMALL_FRAME ((mvr_u32)(MVR_MIN_BLOCK - FRAME_HEAD))
/* Blocks of the smallest class a port keeps for the frames written to it. */
#define MVR_PORT_SPARES 16u
/* Least number of frames a queue holds when responses go beyond its bound. */
#define MVR_RESPONSE_CEILING_MIN 1024u
/* Bytes of freed blocks the cache keeps; further blocks go back to the platform. */
#define MVR_CACHE_BYTES (32ull << 20)

/* A reader whose port is in a stream of large frames (a file read or written in chunks, one
 * request at a time: large frames go out of the port, or come in) may watch its queue for a short
 * while before it sleeps on its event. The next frame of such a stream usually comes within that
 * time, and then neither the writer's wake-up nor the reader's sleep is paid for it; at a few
 * tens of microseconds per chunk those cost more than the chunk's copies. A reader of small
 * frames always sleeps, however busy its port: its writers and the threads that take its
 * answers share the processors with it, and a watch there took the time they needed (port
 * 10000 with eight busy clients spent about a fifth of its time watching).
 * Sleeping is the default, and every watch is bounded by what it achieves:
 * - each port keeps a watch budget: a watch that saw a frame come doubles it (up to the longest
 *   watch), a watch that saw nothing halves it, and below the shortest worth starting the reader
 *   sleeps at once; a frame that ended a sleep within the longest watch gives a port without
 *   budget the shortest watch again;
 * - a watcher that finds it was off its processor between two looks (the scheduler gave the
 *   processor to another runnable thread) stops at once: its port's budget goes to nothing and
 *   the number of readers that may watch at once halves; a watch that paid without that raises
 *   the number by one again, up to MVR_WATCHERS;
 * - a watcher never yields: it looks at the queue and pauses, and then sleeps.
 * The watch is bounded by the processor's time stamp counter; without such a counter (not
 * x86-64) nobody watches. */
#define MVR_LARGE_FRAME (16u << 10)
#define MVR_LARGE_MEMORY 8u /* small frames read before a port counts as out of a stream */
#if defined(__x86_64__)
#define MVR_WATCH_CYCLES 600000ull  /* a stream's longest watch: about 250 us at 2.4 GHz */
#define MVR_WATCH_SHORTEST 12000ull /* the shortest watch worth starting: about 5 us */
#define MVR_WATCH_GAP \
  24000ull              /* between two looks, about 10 us: the watcher was off its processor */
#define MVR_WATCHERS 16 /* readers that may watch at once, at most */
#endif

/* The record is kept on cache lines of its own, and what its writers touch lies apart from what
 * its readers touch: a busy port's reader and the threads writing to it then take each other's
 * line only where they meet, at the queue's head and count. */
typedef struct Port {
  /* Changed only with the router lock and the port's lock both held (registration). */
  mvr_u16 number;
  mvr_u16 queueBound;
  int live; /* registered */
  void* event;
  void* lock;     /* the port's lock: guards the queue fields below */
  void* readLock; /* the readers' lock, taken before the port's lock */
  /* Under the port's lock. */
  /* Frames in the queue and in the readers' run: `pushed` less `popped`, two counts that each
   * side keeps on its own line. */
  __attribute__((aligned(MVR_LINE))) mvr_u32 pushed; /* frames queued */
  mvr_u32 poppedSeen; /* `popped` as a writer last read it: the queue holds at most pushed less
                         this, and the readers' line is read only when that reaches a bound */
  mvr_u32 large;      /* atomic: MVR_LARGE_MEMORY after a large frame came or went, less per small
                         one read */
  Frame* head;        /* stored atomically: a watching reader looks at it without the lock */
  Frame* tail;
  Frame* spare; /* blocks of the smallest class for frames written to the port */
  mvr_u32 spares;
  /* Under the readers' lock. */
  __attribute__((aligned(MVR_LINE))) int readers; /* also read under the router lock, atomically */
  mvr_u32 popped; /* atomic: frames read; the writers read it under the port's lock */
  Frame* run;     /* frames taken from the queue at once, read one by one without the port's lock */
  Frame* given;   /* blocks of read small frames, kept as spares at the next take of the queue */
  mvr_u32 givenCount;
  mvr_size budget; /* cycles of the next watch; 0: the reader sleeps at once */
} Port;

typedef struct NetIdEntry {
  mvr_u8 netId[6];
  mvr_u16 port;
  int used;
} NetIdEntry;

struct MvRouter {
  MvRouterOps ops;
  void* lock;      /* the router lock: guards the port and NetId tables and their changes */
  void* cacheLock; /* guards cache and cached, the spare frame blocks */
  int closing;     /* atomic */
  int watchers;    /* atomic: readers watching their queues */
  int watchLimit;  /* atomic: readers that may watch at once (1 to MVR_WATCHERS) */
  mvr_u32 dropped; /* atomic */
  mvr_u16 nextDynamic;
  MvrInside inside;
  /* The NetIds: changed under the router lock inside an odd sequence count, read without it
   * between two equal even ones; their bytes are accessed atomically. */
  mvr_u32 tableSeq;
  mvr_u8 netId[6];
  NetIdEntry netIds[MVR_MAX_NETIDS];
  Port* ports[MVR_MAX_PORTS];
  /* Record of each live port number: its slot + 1, or 0. Atomic; changed under the router lock. */
  mvr_u16 slotOf[65536];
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
static void lock_port(MvRouter* r, Port* p) { r->ops.lock(r->ops.ctx, p->lock); }
static void unlock_port(MvRouter* r, Port* p) { r->ops.unlock(r->ops.ctx, p->lock); }
static void lock_readers(MvRouter* r, Port* p) { r->ops.lock(r->ops.ctx, p->readLock); }
static void unlock_readers(MvRouter* r, Port* p) { r->ops.unlock(r->ops.ctx, p->readLock); }
static void wake(MvRouter* r, void* event) {
  if (event) r->ops.event_set(r->ops.ctx, event);
}
static void relax(void) {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

/* Enters the router: the caller's counter, to give to leave(), or -1 when it is closing. */
static int enter(MvRouter* r) {
  int shard = mvr_inside_enter(&r->inside);
  if (__atomic_load_n(&r->closing, __ATOMIC_SEQ_CST)) {
    mvr_inside_leave(&r->inside, shard);
    return -1;
  }
  return shard;
}
static void leave(MvRouter* r, int shard) { mvr_inside_leave(&r->inside, shard); }
static int closing(MvRouter* r) { return __atomic_load_n(&r->closing, __ATOMIC_SEQ_CST); }

/* ---- the NetIds, read without the lock ---- */

static void table_change_begin(MvRouter* r) {
  __atomic_store_n(&r->tableSeq, r->tableSeq + 1u, __ATOMIC_RELAXED);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}
static void table_change_end(MvRouter* r) {
  __atomic_store_n(&r->tableSeq, r->tableSeq + 1u, __ATOMIC_RELEASE);
}
static mvr_u32 table_read_begin(MvRouter* r) {
  mvr_u32 seq;
  while ((seq = __atomic_load_n(&r->tableSeq, __ATOMIC_ACQUIRE)) & 1u) relax();
  return seq;
}
static int table_read_again(MvRouter* r, mvr_u32 seq) {
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return __atomic_load_n(&r->tableSeq, __ATOMIC_RELAXED) != seq;
}
/* A NetId of the tables (`shared`) against one of the caller's. */
static int same_shared_netid(const mvr_u8* shared, const mvr_u8* mine) {
  int i;
  for (i = 0; i < 6; ++i)
    if (__atomic_load_n(&shared[i], __ATOMIC_RELAXED) != mine[i]) return 0;
  return 1;
}
static void store_netid(mvr_u8* shared, const mvr_u8* netId) {
  int i;
  for (i = 0; i < 6; ++i) __atomic_store_n(&shared[i], netId[i], __ATOMIC_RELAXED);
}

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

/* A block of the port's own for a small frame, or null. Called with the port's lock held. */
static Frame* take_spare(Port* p, mvr_u32 length) {
  Frame* f = p->spare;
  if (!f) return 0;
  p->spare = f->next;
  p->spares--;
  f->next = 0;
  f->length = length;
  /* The next frame to this port goes into the next spare: its line, last written by a reader on
   * another processor, is fetched for writing meanwhile. */
  if (p->spare) __builtin_prefetch(p->spare, 1);
  return f;
}
/* Keeps a small frame's block on one of a port's lists of them (its spares, under the port's
 * lock, or the blocks its readers gave back, under theirs); 0 when the list has enough (the
 * caller frees the block). */
static int keep_block(Frame** list, mvr_u32* count, Frame* f) {
  if (f->cls != 0 || *count >= MVR_PORT_SPARES) return 0;
  f->next = *list;
  *list = f;
  (*count)++;
  return 1;
}

/* The record the index gives for a port number, or null. Without the router lock the record may
 * have gone to another port meanwhile: the caller checks it. */
static Port* port_record(MvRouter* r, mvr_u16 number) {
  mvr_u16 slot = __atomic_load_n(&r->slotOf[number], __ATOMIC_ACQUIRE);
  return slot ? __atomic_load_n(&r->ports[slot - 1], __ATOMIC_ACQUIRE) : 0;
}

/* The record of a live port; under the router lock. */
static Port* find_port(MvRouter* r, mvr_u16 number) {
  Port* p = port_record(r, number);
  return p && p->live && p->number == number ? p : 0;
}

/* The record of a live port with its lock held (its readers' lock when `readers`), or null;
 * without the router lock. Registration holds both, so either tells whether the port lives. */
static Port* lock_live(MvRouter* r, mvr_u16 number, int readers) {
  Port* p = port_record(r, number);
  void* lock;
  if (!p) return 0;
  lock = readers ? p->readLock : p->lock;
  r->ops.lock(r->ops.ctx, lock);
  if (p->live && p->number == number) return p;
  r->ops.unlock(r->ops.ctx, lock);
  return 0;
}

/* A large frame (a file's chunk, read or written): its stream's readers watch their queues. */
static int large_frame(mvr_u32 length) { return length >= MVR_LARGE_FRAME; }

/* Prepends the list `add` to `list`. */
static Frame* join_lists(Frame* add, Frame* list) {
  while (add) {
    Frame* next = add->next;
    add->next = list;
    list = add;
    add = next;
  }
  return list;
}

/* Leaves the port's queue and the readers' run empty, and their counts at 0. Called with the
 * readers' lock and the port's lock held. */
static void empty_queue(Port* p) {
  __atomic_store_n(&p->head, (Frame*)0, __ATOMIC_RELAXED);
  p->tail = 0;
  p->run = 0;
  p->pushed = 0;
  p->poppedSeen = 0;
  __atomic_store_n(&p->popped, 0u, __ATOMIC_RELAXED);
}
/* Takes the port's frames away, the readers' run and the queue; the caller frees them after
 * releasing the locks. Called with the readers' lock and the port's lock held. */
static Frame* take_queue(Port* p) {
  Frame* f = join_lists(p->run, p->head);
  empty_queue(p);
  return f;
}
/* The frames and the kept blocks, for a port that goes. Called with the readers' lock and the
 * port's lock held. */
static Frame* take_all(Port* p) {
  Frame* f = join_lists(p->spare, join_lists(p->given, take_queue(p)));
  p->spare = 0;
  p->spares = 0;
  p->given = 0;
  p->givenCount = 0;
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
  r->watchLimit = 2;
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

/* A block that starts on a cache line. */
static void* line_alloc(MvRouter* r, mvr_size size) {
  return mvr_line_start(r->ops.alloc(r->ops.ctx, size + MVR_LINE));
}
static void line_free(MvRouter* r, void* p) {
  if (p) r->ops.free(r->ops.ctx, mvr_line_block(p));
}

static void delete_port(MvRouter* r, Port* p) {
  r->ops.event_destroy(r->ops.ctx, p->event);
  r->ops.lock_destroy(r->ops.ctx, p->lock);
  r->ops.lock_destroy(r->ops.ctx, p->readLock);
  line_free(r, p);
}

void mvr_destroy(MvRouter* r) {
  mvr_u32 i;
  if (!r) return;
  mvr_close(r);
  while (mvr_inside_any(&r->inside)) {
    /* A reader between its check and its wait consumes the first wake-up later: wake again. */
    wake_all(r);
    r->ops.sleep(r->ops.ctx, 1);
  }
  /* No call is inside and none can enter: everything is freed without the locks. */
  for (i = 0; i < MVR_MAX_PORTS; ++i) {
    Port* p = r->ports[i];
    if (!p) continue;
    free_list(r, take_all(p));
    delete_port(r, p);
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
  table_change_begin(r);
  store_netid(r->netId, netId);
  table_change_end(r);
  unlock(r);
}

mvr_u32 mvr_dropped(MvRouter* r) { return __atomic_load_n(&r->dropped, __ATOMIC_SEQ_CST); }

/* ---- requests ---- */

/* What a request leaves to do after the lock is released. */
typedef struct After {
  void* wake;          /* event to set */
  Frame* release;      /* frames to free */
  Frame* refuse;       /* frames that will not reach their port: requests among them are answered */
  mvr_u32 refuseError; /* with this AMS error */
  Port* spare;         /* a new port record that was not used */
} After;

static Port* new_port(MvRouter* r) {
  Port* p = (Port*)line_alloc(r, sizeof(Port));
  if (!p) return 0;
  zero_bytes(p, (mvr_u32)sizeof(Port));
  p->event = r->ops.event_create(r->ops.ctx);
  p->lock = p->event ? r->ops.lock_create(r->ops.ctx) : 0;
  p->readLock = p->lock ? r->ops.lock_create(r->ops.ctx) : 0;
  if (!p->readLock) {
    if (p->lock) r->ops.lock_destroy(r->ops.ctx, p->lock);
    if (p->event) r->ops.event_destroy(r->ops.ctx, p->event);
    line_free(r, p);
    return 0;
  }
  return p;
}

/* AmsRegisterR3PortIn: use-port i32 @0, port u16 @4, queue size u16 @6, type u32 @8,
 * flags u32 @12, name char[32] @16, unregister i32 @48; answer {u16 port, u16 result}.
 * `spare` is a port record allocated beforehand, taken when a slot needs a new one. Called with
 * the router lock held. */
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
    lock_readers(r, p);
    lock_port(r, p);
    p->live = 0;
    after->refuse = take_queue(p);
    after->refuseError = MVR_AMS_PORT_NOT_FOUND;
    after->release = take_all(p);
    unlock_port(r, p);
    unlock_readers(r, p);
    __atomic_store_n(&r->slotOf[number], (mvr_u16)0, __ATOMIC_RELEASE);
    after->wake = p->event; /* a blocked reader sees "not registered" */
    table_change_begin(r);
    for (i = 0; i < MVR_MAX_NETIDS; ++i)
      if (r->netIds[i].used && r->netIds[i].port == number)
        __atomic_store_n(&r->netIds[i].used, 0, __ATOMIC_RELAXED);
    table_change_end(r);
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
  /* A free slot: never used, or left by an unregistered port that no reader holds any more (a
   * reader counts itself only while the port is live, so none comes back to it). */
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (!r->ports[i] ||
        (!r->ports[i]->live && __atomic_load_n(&r->ports[i]->readers, __ATOMIC_ACQUIRE) == 0)) {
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
  lock_readers(r, p);
  lock_port(r, p);
  p->number = number;
  p->queueBound = queue ? queue : 80;
  empty_queue(p); /* the port's end took its frames */
  __atomic_store_n(&p->large, 0u, __ATOMIC_RELAXED);
  __atomic_store_n(&p->readers, 0, __ATOMIC_RELAXED);
  p->budget = 0;
  p->live = 1;
  unlock_port(r, p);
  unlock_readers(r, p);
  __atomic_store_n(&r->slotOf[number], (mvr_u16)(slot + 1), __ATOMIC_RELEASE);
  *port = number;
  return MVR_OK;
}

/* AmsRegisterTpPortIn: the 52-byte record followed by the NetId the transport port serves.
 * Called with the router lock held. */
static mvr_u32 register_netid(MvRouter* r, const mvr_u8* in) {
  mvr_u16 number = get16(in + 4);
  mvr_u32 unregister = get32(in + 48);
  const mvr_u8* netId = in + 52;
  int i, freeSlot = -1;
  for (i = 0; i < MVR_MAX_NETIDS; ++i) {
    NetIdEntry* e = &r->netIds[i];
    if (e->used && same_shared_netid(e->netId, netId)) {
      table_change_begin(r);
      if (unregister) {
        if (e->port == number) __atomic_store_n(&e->used, 0, __ATOMIC_RELAXED);
      } else {
        __atomic_store_n(&e->port, number, __ATOMIC_RELAXED);
      }
      table_change_end(r);
      return MVR_OK;
    }
    if (!e->used && freeSlot < 0) freeSlot = i;
  }
  if (unregister) return MVR_OK;
  if (freeSlot < 0) return MVR_ERR_NO_MORE_QUEUES;
  table_change_begin(r);
  store_netid(r->netIds[freeSlot].netId, netId);
  __atomic_store_n(&r->netIds[freeSlot].port, number, __ATOMIC_RELAXED);
  __atomic_store_n(&r->netIds[freeSlot].used, 1, __ATOMIC_RELAXED);
  table_change_end(r);
  return MVR_OK;
}

static void refuse_all(MvRouter* r, Frame* f, mvr_u32 err);

mvr_u32 mvr_ioctl(MvRouter* r, mvr_u32 code, const void* in, mvr_u32 inLength, void* out,
                  mvr_u32 outLength, mvr_u32* returned) {
  /* Input and output may be the same memory: the whole input is read into this copy first. */
  mvr_u8 input[64];
  mvr_u32 rc = MVR_OK;
  mvr_u32 count = 0;
  After after = {0, 0, 0, 0, 0};
  int inside;
  if (returned) *returned = 0;
  inside = enter(r);
  if (inside < 0) return MVR_ERR_NOT_INITIALIZED;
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
      if (p) {
        lock_readers(r, p);
        lock_port(r, p);
        /* The connection behind the port is gone: its requests come back unreachable. */
        after.refuse = take_queue(p);
        after.refuseError = MVR_AMS_MACHINE_NOT_FOUND;
        unlock_port(r, p);
        unlock_readers(r, p);
      } else {
        rc = MVR_ERR_PORT_NOT_REGISTERED;
      }
      break;
    }
    case MVR_REQ_READ_MODES:
      if (!out || outLength < AMS_ROUTER_READ_MODES_ANSWER_SIZE) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      put32((mvr_u8*)out, AMS_ROUTER_READ_MODES_SIGNATURE);
      put32((mvr_u8*)out + 4, MVR_READ_MODE_NO_WAIT);
      count = AMS_ROUTER_READ_MODES_ANSWER_SIZE;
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
  refuse_all(r, after.refuse, after.refuseError);
  if (after.spare) delete_port(r, after.spare);
  leave(r, inside);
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

/* The port number a frame goes to (*local: the frame is for this router's NetId), or the AMS
 * error of a frame for a NetId that no transport port serves. Reads the NetIds without the lock
 * and again when they changed meanwhile. */
static mvr_u32 resolve(MvRouter* r, const mvr_u8* frame, mvr_u16* number, int* local) {
  for (;;) {
    mvr_u32 seq = table_read_begin(r);
    mvr_u32 err = MVR_AMS_MACHINE_NOT_FOUND;
    *local = same_shared_netid(r->netId, frame);
    if (*local) {
      *number = get16(frame + 6);
      err = 0;
    } else {
      int i;
      for (i = 0; i < MVR_MAX_NETIDS; ++i) {
        NetIdEntry* e = &r->netIds[i];
        if (__atomic_load_n(&e->used, __ATOMIC_RELAXED) && same_shared_netid(e->netId, frame)) {
          *number = __atomic_load_n(&e->port, __ATOMIC_RELAXED);
          err = 0;
          break;
        }
      }
    }
    if (!table_read_again(r, seq)) return err;
  }
}

/* Queues a frame at its target: 0 when it was queued (the target's event goes to *wake) or
 * taken by a kernel port (MVR_KERNEL_TAKEN; its reply, if any, in `reply` with its length in
 * *replyLength); otherwise the AMS error of an undeliverable frame. A small frame is copied
 * under the target's lock, into a block the target kept when it has one; a larger one before. */
static mvr_u32 deliver(MvRouter* r, const mvr_u8* frame, mvr_u32 length, void** wake, mvr_u8* reply,
                       mvr_u32* replyLength) {
  mvr_u16 number = 0;
  int local = 0, tries;
  Frame* f = 0;
  mvr_u32 limit;
  mvr_u32 err = resolve(r, frame, &number, &local);
  if (err) return err;
  if (length > MVR_SMALL_FRAME) {
    f = frame_alloc(r, length);
    if (f) copy_bytes(f->data, frame, length);
  }
  for (tries = 0;; ++tries) {
    Port* p = lock_live(r, number, 0);
    if (!p) {
      if (local && (number == MVR_RT_CMD_PORT || number == MVR_KERNEL_DATA_PORT)) {
        if (reply) *replyLength = kernel_port(number, frame, length, reply);
        err = MVR_KERNEL_TAKEN;
      } else {
        err = local ? MVR_AMS_PORT_NOT_FOUND : MVR_AMS_MACHINE_NOT_FOUND;
      }
      break;
    }
    /* The queue bound refuses requests (their sender gets 1282). A response answers a request
     * the port made and is the only answer its sender will get: it is queued beyond the bound,
     * up to a ceiling that keeps unsolicited responses from growing the queue without limit. */
    limit = (get16(frame + 18) & 0x0001u) ? response_ceiling(p) : p->queueBound;
    if (p->pushed - p->poppedSeen >= limit)
      p->poppedSeen = __atomic_load_n(&p->popped, __ATOMIC_RELAXED);
    if (p->pushed - p->poppedSeen >= limit) {
      unlock_port(r, p);
      err = MVR_ERR_MAILBOX_FULL;
      break;
    }
    if (!f && length <= MVR_SMALL_FRAME) {
      f = take_spare(p, length);
      if (f) copy_bytes(f->data, frame, length);
    }
    if (!f) {
      /* A small frame for a port without a block to spare: one is allocated without the lock. */
      unlock_port(r, p);
      if (tries == 0 && length <= MVR_SMALL_FRAME) {
        f = frame_alloc(r, length);
        if (f) {
          copy_bytes(f->data, frame, length);
          continue;
        }
      }
      err = MVR_ERR_MAILBOX_FULL;
      break;
    }
    if (p->tail)
      p->tail->next = f;
    else
      __atomic_store_n(&p->head, f, __ATOMIC_RELEASE);
    p->tail = f;
    p->pushed++;
    if (large_frame(length)) __atomic_store_n(&p->large, MVR_LARGE_MEMORY, __ATOMIC_RELAXED);
    *wake = p->event;
    unlock_port(r, p);
    return 0;
  }
  frame_free(r, f);
  return err;
}

/* Marks the local port that sent a large frame as in a stream of them. */
static void mark_large_sender(MvRouter* r, const mvr_u8* frame, mvr_u32 length) {
  Port* p;
  mvr_u32 seq;
  int local;
  if (!large_frame(length)) return;
  do {
    seq = table_read_begin(r);
    local = same_shared_netid(r->netId, frame + 8);
  } while (table_read_again(r, seq));
  p = local ? port_record(r, get16(frame + 14)) : 0;
  if (p) __atomic_store_n(&p->large, MVR_LARGE_MEMORY, __ATOMIC_RELAXED);
}

#if defined(MVR_WATCH_CYCLES)
/* Watches the port's queue without the lock for the port's budget at most, unless enough readers
 * watch already, and adapts the budget and the number of watchers to what the watch achieved
 * (see above). Called with the readers' lock held; takes it back before it returns. */
static void watch_queue(MvRouter* r, Port* p, mvr_size longest) {
  mvr_size budget = p->budget < longest ? p->budget : longest, start, last, now;
  int limit = __atomic_load_n(&r->watchLimit, __ATOMIC_RELAXED), came = 0, lost = 0;
  if (__atomic_add_fetch(&r->watchers, 1, __ATOMIC_SEQ_CST) > limit) {
    __atomic_sub_fetch(&r->watchers, 1, __ATOMIC_SEQ_CST);
    return;
  }
  unlock_readers(r, p);
  start = last = __builtin_ia32_rdtsc();
  for (;;) {
    if (__atomic_load_n(&p->head, __ATOMIC_ACQUIRE)) {
      came = 1;
      break;
    }
    __builtin_ia32_pause();
    now = __builtin_ia32_rdtsc();
    if (now - last > MVR_WATCH_GAP) {
      lost = 1;
      break;
    }
    if (now - start >= budget) break;
    last = now;
  }
  __atomic_sub_fetch(&r->watchers, 1, __ATOMIC_SEQ_CST);
  lock_readers(r, p);
  if (lost) {
    p->budget = 0;
    __atomic_store_n(&r->watchLimit, limit > 1 ? limit / 2 : 1, __ATOMIC_RELAXED);
  } else if (came) {
    p->budget = budget * 2 < longest ? budget * 2 : longest;
    if (limit < MVR_WATCHERS) __atomic_store_n(&r->watchLimit, limit + 1, __ATOMIC_RELAXED);
  } else {
    p->budget = budget / 2 >= MVR_WATCH_SHORTEST ? budget / 2 : 0;
  }
}
#endif

/* Writes a frame of the router's own (an error reply or a kernel port's reply). An undeliverable
 * one is dropped and counted. */
static void write_own(MvRouter* r, const mvr_u8* frame, mvr_u32 length) {
  void* ev = 0;
  mvr_u32 err = deliver(r, frame, length, &ev, 0, 0);
  wake(r, ev);
  if (err && err != MVR_KERNEL_TAKEN) __atomic_add_fetch(&r->dropped, 1, __ATOMIC_SEQ_CST);
}

/* An undeliverable request comes back to its sender as a header-only response with the AMS
 * error `err`. */
static void refuse(MvRouter* r, const mvr_u8* frame, mvr_u32 err) {
  mvr_u8 reply[32];
  copy_bytes(reply, frame + 8, 8);
  copy_bytes(reply + 8, frame, 8);
  copy_bytes(reply + 16, frame + 16, 2);
  put16(reply + 18, (mvr_u16)(get16(frame + 18) | 0x0001u));
  put32(reply + 20, 0);
  put32(reply + 24, err);
  copy_bytes(reply + 28, frame + 28, 4);
  write_own(r, reply, 32);
}

/* The frames that were still queued for a port when it was unregistered or flushed: every
 * request among them is answered as undeliverable with `err`, none is dropped unanswered; then
 * the frames are freed. Called without locks. */
static void refuse_all(MvRouter* r, Frame* f, mvr_u32 err) {
  while (f) {
    Frame* next = f->next;
    const mvr_u8* data = f->data; /* the frame runs past the declared array */
    if (f->length >= 32 && !(get16(data + 18) & 0x0001u)) refuse(r, data, err);
    frame_free(r, f);
    f = next;
  }
}

mvr_u32 mvr_write(MvRouter* r, const void* data, mvr_u32 length, mvr_u32* written) {
  const mvr_u8* frame = (const mvr_u8*)data;
  mvr_u8 reply[MVR_REPLY_MAX];
  mvr_u32 replyLength = 0;
  mvr_u32 err;
  void* ev = 0;
  int inside;
  if (written) *written = 0;
  if (!frame || length < 32 || get32(frame + 20) != length - 32) return MVR_ERR_BAD_FRAME;
  inside = enter(r);
  if (inside < 0) return MVR_ERR_NOT_INITIALIZED;
  err = deliver(r, frame, length, &ev, reply, &replyLength);
  mark_large_sender(r, frame, length);
  wake(r, ev);
  if (err == MVR_KERNEL_TAKEN) {
    if (replyLength) write_own(r, reply, replyLength);
  } else if (err && !(get16(frame + 18) & 0x0001u)) {
    refuse(r, frame, err);
  } else if (err) {
    __atomic_add_fetch(&r->dropped, 1, __ATOMIC_SEQ_CST); /* an undeliverable response */
  }
  if (written) *written = length;
  leave(r, inside);
  return MVR_OK;
}

/* The port's next frame for its readers, or null: the run of frames taken from the queue, or,
 * when that is used up, the queue as it stands, taken whole under the port's lock (which the
 * writers share): a busy port's reader then takes that lock once for many frames. The blocks the
 * readers gave back since the last take become the port's spares for its writers. Called with
 * the readers' lock held. */
static Frame* next_frame(MvRouter* r, Port* p) {
  if (!p->run && __atomic_load_n(&p->head, __ATOMIC_ACQUIRE)) {
    lock_port(r, p);
    p->run = p->head;
    __atomic_store_n(&p->head, (Frame*)0, __ATOMIC_RELAXED);
    p->tail = 0;
    while (p->given && p->spares < MVR_PORT_SPARES) {
      Frame* f = p->given;
      p->given = f->next;
      p->givenCount--;
      keep_block(&p->spare, &p->spares, f);
    }
    unlock_port(r, p);
  }
  return p->run;
}

mvr_u32 mvr_read_within(MvRouter* r, mvr_u16 number, void* buffer, mvr_u32 size, mvr_u32* got,
                        mvr_u32 ms) {
  Port* p;
  Frame* f = 0;
  void* ev = 0;
  mvr_u32 status = MVR_READ_EMPTY;
  int waited = 0, watched = 0, copied = 0, inside;
#if defined(MVR_WATCH_CYCLES)
  mvr_size slept;
  int shortSleep = 0;
#endif
  *got = 0;
  if (!buffer || size < 4) return MVR_ERR_BAD_REQUEST;
  inside = enter(r);
  if (inside < 0) {
    *got = MVR_READ_CLOSING;
    return MVR_OK;
  }
  p = lock_live(r, number, 1);
  if (!p) {
    leave(r, inside);
    *got = MVR_READ_NOT_REGISTERED;
    return MVR_OK;
  }
  __atomic_store_n(&p->readers, p->readers + 1, __ATOMIC_RELAXED);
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
    if (next_frame(r, p)) {
      mvr_u32 large = __atomic_load_n(&p->large, __ATOMIC_RELAXED);
#if defined(MVR_WATCH_CYCLES)
      /* A frame that ended a short sleep: a watch would have spared that sleep. */
      if (shortSleep && !p->budget) p->budget = MVR_WATCH_SHORTEST;
#endif
      f = p->run;
      if (f->length > size) {
        put32((mvr_u8*)buffer, f->length);
        status = MVR_READ_TOO_LARGE;
        f = 0;
        break;
      }
      p->run = f->next;
      __atomic_store_n(&p->popped, p->popped + 1u, __ATOMIC_RELAXED);
      /* The next frame of the run, written on another processor, is fetched while this one is
       * handled. */
      if (p->run) __builtin_prefetch(p->run);
      if (f->length < MVR_LARGE_FRAME && large)
        __atomic_store_n(&p->large, large - 1u, __ATOMIC_RELAXED);
      status = f->length;
      /* More for another reader. */
      if ((p->run || __atomic_load_n(&p->head, __ATOMIC_RELAXED)) && p->readers > 1) ev = p->event;
      /* A small frame is copied out at once and its block kept for the next ones. */
      if (f->length <= MVR_SMALL_FRAME) {
        copy_bytes(buffer, f->data, f->length);
        copied = 1;
        if (keep_block(&p->given, &p->givenCount, f)) f = 0;
      }
      break;
    }
    if (waited || ms == 0) break;
#if defined(MVR_WATCH_CYCLES)
    if (!watched) {
      /* A stream's reader watches once before it sleeps, while that pays. */
      watched = 1;
      if (__atomic_load_n(&p->large, __ATOMIC_RELAXED) && p->budget) {
        watch_queue(r, p, MVR_WATCH_CYCLES);
        continue;
      }
    }
    slept = __builtin_ia32_rdtsc();
#endif
    unlock_readers(r, p);
    r->ops.event_wait(r->ops.ctx, p->event, ms);
    lock_readers(r, p);
#if defined(MVR_WATCH_CYCLES)
    shortSleep = __builtin_ia32_rdtsc() - slept < MVR_WATCH_CYCLES;
#endif
    /* Without a time limit only a wake-up ends the wait: look again. */
    waited = ms != MVR_WAIT_FOREVER;
  }
  __atomic_store_n(&p->readers, p->readers - 1, __ATOMIC_RELEASE);
  unlock_readers(r, p);
  wake(r, ev);
  if (f) {
    if (!copied) copy_bytes(buffer, f->data, f->length);
    frame_free(r, f);
  }
  leave(r, inside);
  *got = status;
  return MVR_OK;
}

mvr_u32 mvr_read(MvRouter* r, mvr_u16 number, void* buffer, mvr_u32 size, mvr_u32* got) {
  return mvr_read_within(r, number, buffer, size, got, MVR_WAIT_FOREVER);
}
