/* The stand-in real-time kernel image MvOsSys.dll: a freestanding PE DLL without imports that
 * the daemon loads through the driver. MvOsInit takes the access tables it needs (events,
 * mutexes, virtual memory, threads, and semaphores where offered) from the init data and
 * returns the image's 1-ms callback, router interface and control interface. The router
 * interface is the router core of sim/router/ on those tables (with locks and events of the
 * image's own, below); the control interface keeps the NetId and otherwise succeeds.
 * Memory comes from the heap buffer the driver hands over, when there is one, else from the
 * driver's VirtualAlloc (small blocks cut from chunks of it); either way the router keeps freed frame blocks for reuse, so neither is
 * asked per frame.
 * Every function the host calls uses the Microsoft x64 convention (the default here), except
 * the 1-ms callback, which the host calls in its own. */
#include "mvinside.h"
#include "mvline.h"
#include "mvrouter.h"

typedef unsigned long long u64;
typedef unsigned int u32;
typedef int i32;
typedef long long i64;

#define EXPORT __attribute__((dllexport))

/* ---- the records shared with the driver ---- */
typedef struct {
  u64 magic, size, heapBase, heapSize, registryCopy, hwInfoSize, hwInfo, msCallback, router,
      control, unused, trace, itfDescList, testReport;
  u32 testReportCount, padding;
} InitData;

typedef struct {
  u32 id, version;
  void* instance;
  u64 size;
} ItfDesc;

typedef struct {
  u32 code, reserved;
  u64 input;
  u32 inputLength, reserved2;
  u64 output;
  u32 outputLength;
} IoctlRequest;

typedef struct {
  u64 buffer;
  u32 length, offset;
  u64 count, status, reserved;
} ReadRequest;

typedef struct {
  u64 data;
  u32 length, padding;
  u64 count;
} WriteRequest;

/* ---- access tables (instance: word 0 addresses the slot array) ---- */
enum {
  ITF_THREAD = 6,
  ITF_MUTEX = 12,
  ITF_EVENT = 18,
  ITF_SEMAPHORE = 22,
  ITF_RT_THREAD = 25,
  ITF_VIRTUAL_ALLOC = 35
};

typedef void* (*CreateEventFn)(void* self, u32 type, u32 initial);
typedef void (*DeleteEventFn)(void* self, void* event);
typedef i32 (*SetEventFn)(void* self, void* event);
typedef i32 (*WaitEventFn)(void* self, void* event, i32 timeout);
typedef void* (*SemCreateFn)(void* self, u32 initial);
typedef i32 (*SemDeleteFn)(void* self, void* sem);
typedef i32 (*SemReleaseFn)(void* self, void* sem, u32 count);
typedef i32 (*SemWaitFn)(void* self, void* sem, i32 timeout);
typedef i32 (*MutexCreateFn)(void* self, void* object, u64 size);
typedef i32 (*MutexOpFn)(void* self, void* object);
typedef void* (*VirtualAllocFn)(void* self, void* address, u64 size, u32 type, u32 protection);
typedef i32 (*VirtualFreeFn)(void* self, void* address, u64 size, u32 type);
typedef i32 (*DelayFn)(void* self, u32 us);
typedef i32 (*RtDelayFn)(void* self, i64 us); /* 0 yields the processor */

static void** g_event;
static void** g_sem; /* optional */
static void** g_mutex;
static void** g_vm;
static void** g_thread;
static void** g_rtThread; /* optional: its delay of 0 yields the processor */

static void* Slot(void** instance, int slot) { return ((void**)instance[0])[slot]; }

/* ---- router operations on the tables ---- */
#define MUTEX_OBJECT_SIZE 32u
#define BLOCK_HEADER 16u
#define BLOCK_FROM_HEAP 1u
#define HEAP_CLASSES 40

/* The heap buffer: blocks of a power-of-two size cut from its start, each kept on the list of its
 * size once freed. Guarded by its own lock (a mutex of the driver's table). */
static unsigned char* g_heapBase;
static unsigned char* g_heapNext;
static unsigned char* g_heapEnd;
static void* g_heapFree[HEAP_CLASSES];
static u64 g_heapLock[MUTEX_OBJECT_SIZE / 8]; /* guards the heap state above */
static int g_heapLockReady;

static int HeapClass(u64 size, u64* block) {
  int c = 4;
  while (((u64)1 << c) < size && c < HEAP_CLASSES - 1) c++;
  *block = (u64)1 << c;
  return ((u64)1 << c) >= size ? c : -1;
}

/* Without a heap buffer, small blocks (port records, locks, events, small frames) are cut from
 * chunks of the driver's VirtualAlloc in the same way, rather than taking a page each. The chunks
 * are linked through their first bytes and given back on detach. */
#define SMALL_BLOCK_MAX 2048u
#define CHUNK_SIZE (256u * 1024u)
static unsigned char* g_chunks;

static void NewChunk(void) {
  unsigned char* c = (unsigned char*)((VirtualAllocFn)Slot(g_vm, 0))(g_vm, 0, CHUNK_SIZE, 3u, 2u);
  if (!c) return;
  *(unsigned char**)c = g_chunks;
  g_chunks = c;
  g_heapNext = c + BLOCK_HEADER;
  g_heapEnd = c + CHUNK_SIZE;
}

static unsigned char* HeapTake(u64 size) {
  u64 block;
  int c;
  unsigned char* p = 0;
  if (!g_heapLockReady || (!g_heapBase && size > SMALL_BLOCK_MAX)) return 0;
  c = HeapClass(size, &block);
  if (c < 0) return 0;
  ((MutexOpFn)Slot(g_mutex, 3))(g_mutex, g_heapLock);
  if (!g_heapFree[c] && !g_heapBase && (u64)(g_heapEnd - g_heapNext) < BLOCK_HEADER + block)
    NewChunk();
  if (g_heapFree[c]) {
    p = (unsigned char*)g_heapFree[c];
    g_heapFree[c] = *(void**)(p + BLOCK_HEADER);
  } else if ((u64)(g_heapEnd - g_heapNext) >= BLOCK_HEADER + block) {
    p = g_heapNext;
    g_heapNext += BLOCK_HEADER + block;
    ((u64*)p)[0] = (u64)c;
    ((u64*)p)[1] = BLOCK_FROM_HEAP;
  }
  ((MutexOpFn)Slot(g_mutex, 4))(g_mutex, g_heapLock);
  return p;
}

static void HeapGive(unsigned char* p) {
  int c = (int)((u64*)p)[0];
  ((MutexOpFn)Slot(g_mutex, 3))(g_mutex, g_heapLock);
  *(void**)(p + BLOCK_HEADER) = g_heapFree[c];
  g_heapFree[c] = p;
  ((MutexOpFn)Slot(g_mutex, 4))(g_mutex, g_heapLock);
}

static void* OpAlloc(void* ctx, mvr_size size) {
  u64 total = size + BLOCK_HEADER;
  unsigned char* p = HeapTake(size);
  if (p) return p + BLOCK_HEADER;
  p = ((VirtualAllocFn)Slot(g_vm, 0))(g_vm, 0, total, 3u, 2u);
  if (!p) return 0;
  ((u64*)p)[0] = total;
  ((u64*)p)[1] = 0;
  return p + BLOCK_HEADER;
}
static void OpFree(void* ctx, void* block) {
  unsigned char* p;
  if (!block) return;
  p = (unsigned char*)block - BLOCK_HEADER;
  if (((u64*)p)[1] == BLOCK_FROM_HEAP) {
    HeapGive(p);
    return;
  }
  ((VirtualFreeFn)Slot(g_vm, 1))(g_vm, p, ((u64*)p)[0], 0x10u);
}
/* Locks and events each on a cache line of their own: those of one port are made together, and
 * sharing a line would make the port's writers and readers take it from each other. */
static void* LineAlloc(u64 size) { return mvr_line_start(OpAlloc(0, size + MVR_LINE)); }
static void LineFree(void* p) {
  if (p) OpFree(0, mvr_line_block(p));
}
/* Where threads of the router sleep: a semaphore of the driver (a counter the kernel wakes on,
 * with no mutex of its own), or, when the driver offers none, an auto-reset event. Sleepers count
 * themselves; a wake-up is sent only while someone sleeps and none is on its way already (a woken
 * sleeper clears the mark before it looks again), so a burst of releases or sets costs one
 * wake-up, not one each. A wake-up may find nothing for its sleeper: the callers look again and
 * sleep again. */
typedef struct {
  i32 sleepers;
  i32 pending;
  void* object;
  void** sem; /* the semaphore table the object came from, or null: an event */
} Sleeper;

static int SleeperInit(Sleeper* s) {
  s->sleepers = 0;
  s->pending = 0;
  s->sem = g_sem;
  s->object = s->sem ? ((SemCreateFn)Slot(s->sem, 0))(s->sem, 0u)
                     : ((CreateEventFn)Slot(g_event, 0))(g_event, 1u, 0u); /* auto reset */
  return s->object != 0;
}
static void SleeperDelete(Sleeper* s) {
  if (s->sem)
    ((SemDeleteFn)Slot(s->sem, 1))(s->sem, s->object);
  else
    ((DeleteEventFn)Slot(g_event, 1))(g_event, s->object);
}
/* Called after the state a sleeper waits for has been made true. */
static void SleeperWake(Sleeper* s) {
  if (__atomic_load_n(&s->sleepers, __ATOMIC_SEQ_CST) == 0 ||
      __atomic_exchange_n(&s->pending, 1, __ATOMIC_SEQ_CST) != 0)
    return;
  if (s->sem)
    ((SemReleaseFn)Slot(s->sem, 2))(s->sem, s->object, 1u);
  else
    ((SetEventFn)Slot(g_event, 2))(g_event, s->object);
}
/* Counts the caller as a sleeper; it then looks at its state a last time (SleeperWait or
 * SleeperLeave follows). */
static void SleeperEnter(Sleeper* s) { __atomic_add_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST); }
static void SleeperLeave(Sleeper* s) { __atomic_sub_fetch(&s->sleepers, 1, __ATOMIC_SEQ_CST); }
/* Sleeps until woken (0) or for ms (-1: no limit; non-zero on time-out or failure), then stops
 * counting as a sleeper. */
static i32 SleeperWait(Sleeper* s, i32 ms) {
  i32 rc = s->sem ? ((SemWaitFn)Slot(s->sem, 3))(s->sem, s->object, ms)
                  : ((WaitEventFn)Slot(g_event, 4))(g_event, s->object, ms);
  if (rc == 0) __atomic_store_n(&s->pending, 0, __ATOMIC_SEQ_CST);
  SleeperLeave(s);
  return rc;
}

/* The router's locks. The driver's mutexes inherit priority, and a contended one is handed
 * straight to its first waiter: with a dozen threads taking a lock held for a few hundred
 * nanoseconds, every hand-over then waits for a context switch while the lock sits idle. These
 * locks are held only to route, queue and dequeue, so a taker spins a little, then sleeps, and
 * whoever runs takes a free lock. A release frees the lock before it looks for sleepers, and a
 * sleeper counts itself before it tries the lock a last time, so no release is missed. */
#define LOCK_SPINS 200
typedef struct {
  i32 held;
  Sleeper sleeper;
} ImageLock;

static int TryLock(ImageLock* l) {
  i32 free = 0;
  return __atomic_load_n(&l->held, __ATOMIC_RELAXED) == 0 &&
         __atomic_compare_exchange_n(&l->held, &free, 1, 0, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}
static void* OpLockCreate(void* ctx) {
  ImageLock* l = (ImageLock*)LineAlloc(sizeof(ImageLock));
  if (!l) return 0;
  l->held = 0;
  if (!SleeperInit(&l->sleeper)) {
    LineFree(l);
    return 0;
  }
  return l;
}
static void OpLockDestroy(void* ctx, void* lock) {
  ImageLock* l = (ImageLock*)lock;
  SleeperDelete(&l->sleeper);
  LineFree(l);
}
static void OpLock(void* ctx, void* lock) {
  ImageLock* l = (ImageLock*)lock;
  int i;
  for (i = 0; i < LOCK_SPINS; ++i) {
    if (TryLock(l)) return;
    __builtin_ia32_pause();
  }
  for (;;) {
    SleeperEnter(&l->sleeper);
    if (TryLock(l)) {
      SleeperLeave(&l->sleeper);
      return;
    }
    SleeperWait(&l->sleeper, -1);
    if (TryLock(l)) return;
  }
}
static void OpUnlock(void* ctx, void* lock) {
  ImageLock* l = (ImageLock*)lock;
  __atomic_store_n(&l->held, 0, __ATOMIC_SEQ_CST);
  SleeperWake(&l->sleeper);
}

/* The router's events: auto-reset, set far more often than anyone sleeps on them (every frame
 * sets its target's event, while a busy reader finds its queue filled and does not wait). A set
 * is a flag; only a set that finds a sleeper wakes one. A setter raises the flag before it looks
 * for sleepers, and a sleeper counts itself before it looks at the flag a last time, so no set
 * is missed. */
typedef struct {
  i32 signalled;
  Sleeper sleeper;
} ImageEvent;

static void* OpEventCreate(void* ctx) {
  ImageEvent* e = (ImageEvent*)LineAlloc(sizeof(ImageEvent));
  if (!e) return 0;
  e->signalled = 0;
  if (!SleeperInit(&e->sleeper)) {
    LineFree(e);
    return 0;
  }
  return e;
}
static void OpEventDestroy(void* ctx, void* event) {
  ImageEvent* e = (ImageEvent*)event;
  SleeperDelete(&e->sleeper);
  LineFree(e);
}
static void OpEventSet(void* ctx, void* event) {
  ImageEvent* e = (ImageEvent*)event;
  /* An event still set since its last set (its reader took frames without waiting) stays as it
   * is: the setters of a busy port then only read its line instead of taking it from each other.
   * The fence orders the caller's change before this look, as the store would; whoever takes the
   * set finds that change too, and a sleeper was woken by the set that raised the flag. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  if (__atomic_load_n(&e->signalled, __ATOMIC_RELAXED)) return;
  __atomic_store_n(&e->signalled, 1, __ATOMIC_SEQ_CST);
  SleeperWake(&e->sleeper);
}
static int TakeSignal(ImageEvent* e) {
  return __atomic_load_n(&e->signalled, __ATOMIC_RELAXED) &&
         __atomic_exchange_n(&e->signalled, 0, __ATOMIC_SEQ_CST);
}
static int OpEventWait(void* ctx, void* event, mvr_u32 ms) {
  ImageEvent* e = (ImageEvent*)event;
  int stale;
  if (TakeSignal(e)) return 0;
  /* A wake-up that finds no signal (one sent while the flag was taken without sleeping) ends a
   * sleep early; a few such are taken in turn, each followed by a real sleep. */
  for (stale = 0; stale < 4; ++stale) {
    SleeperEnter(&e->sleeper);
    if (TakeSignal(e)) {
      SleeperLeave(&e->sleeper);
      return 0;
    }
    if (SleeperWait(&e->sleeper, (i32)ms) != 0) return TakeSignal(e) ? 0 : 1;
    if (TakeSignal(e)) return 0;
  }
  return 1;
}
static void OpSleep(void* ctx, mvr_u32 ms) {
  if (ms == 0 && g_rtThread)
    ((RtDelayFn)Slot(g_rtThread, 2))(g_rtThread, 0);
  else
    ((DelayFn)Slot(g_thread, 2))(g_thread, ms * 1000u);
}

static const MvRouterOps g_ops = {
    0,        OpAlloc,       OpFree,         OpLockCreate, OpLockDestroy, OpLock,
    OpUnlock, OpEventCreate, OpEventDestroy, OpEventSet,   OpEventWait,   OpSleep};

/* ---- the router interface ---- */
typedef struct {
  const void* const* table;
} Obj;

static MvRouter* g_router;
static mvr_u8 g_netId[6];
/* Calls inside the image's router functions, and the flag that turns new ones away. */
static MvrInside g_users;
static volatile i32 g_closing;

/* Counts the caller in: its counter, to give to Leave(), or -1 when the router is gone. */
static int Enter(void) {
  int shard = mvr_inside_enter(&g_users);
  if (__atomic_load_n(&g_closing, __ATOMIC_SEQ_CST) || !g_router) {
    mvr_inside_leave(&g_users, shard);
    return -1;
  }
  return shard;
}
static void Leave(int shard) { mvr_inside_leave(&g_users, shard); }

static i32 RouterInit(Obj* self) {
  if (g_router) return 0;
  if (!g_event || !g_mutex || !g_vm || !g_thread) return (i32)MVR_ERR_NOT_INITIALIZED;
  g_router = mvr_create(&g_ops, g_netId);
  if (!g_router) return (i32)MVR_ERR_NO_MEMORY;
  __atomic_store_n(&g_closing, 0, __ATOMIC_SEQ_CST);
  return 0;
}

/* Turns new calls away, wakes blocked readers (the router closes), waits until no caller is
 * inside, then frees the router: the image's memory goes right after. */
static i32 RouterUnload(Obj* self) {
  MvRouter* r = g_router;
  if (!r) return 0;
  __atomic_store_n(&g_closing, 1, __ATOMIC_SEQ_CST);
  mvr_close(r);
  while (mvr_inside_any(&g_users)) OpSleep(0, 1);
  g_router = 0;
  mvr_destroy(r);
  return 0;
}

static i32 RouterIoControl(Obj* self, IoctlRequest* q) {
  mvr_u32 returned = 0, rc;
  int shard;
  if (!q) return (i32)MVR_ERR_BAD_REQUEST;
  if ((shard = Enter()) < 0) return (i32)MVR_ERR_NOT_INITIALIZED;
  rc = mvr_ioctl(g_router, q->code, (const void*)q->input, q->inputLength, (void*)q->output,
                 q->outputLength, &returned);
  Leave(shard);
  if (rc == MVR_OK) q->outputLength = returned;
  return (i32)rc;
}

static i32 RouterReadFile(Obj* self, ReadRequest* q) {
  mvr_u32 got = 0, rc;
  int shard;
  if (!q || !q->count) return (i32)MVR_ERR_BAD_REQUEST;
  if ((shard = Enter()) < 0) {
    *(u64*)q->count = MVR_READ_CLOSING;
    return 0;
  }
  rc = mvr_read_within(g_router, (mvr_u16)q->offset, (void*)q->buffer, q->length, &got,
                       (q->offset & MVR_READ_NO_WAIT) ? 0 : MVR_WAIT_FOREVER);
  Leave(shard);
  if (rc == MVR_OK) *(u64*)q->count = got;
  return (i32)rc;
}

static i32 RouterWriteFile(Obj* self, WriteRequest* q) {
  mvr_u32 written = 0, rc;
  int shard;
  if (!q || !q->count) return (i32)MVR_ERR_BAD_REQUEST;
  if ((shard = Enter()) < 0) return (i32)MVR_ERR_NOT_INITIALIZED;
  rc = mvr_write(g_router, (const void*)q->data, q->length, &written);
  Leave(shard);
  if (rc == MVR_OK) *(u64*)q->count = written;
  return (i32)rc;
}

static const void* const g_routerTable[] = {
    (const void*)RouterInit,      (const void*)RouterUnload,   0,
    (const void*)RouterIoControl, (const void*)RouterReadFile, (const void*)RouterWriteFile};
static Obj g_routerObj = {g_routerTable};

/* ---- the control interface ---- */
static i32 CtrlSystemInit(Obj* self, const mvr_u8* netId) {
  int i;
  if (netId) {
    for (i = 0; i < 6; ++i) g_netId[i] = netId[i];
    if (g_router) mvr_set_netid(g_router, g_netId);
  }
  return 0;
}
static i32 CtrlStartPrep(Obj* self, void* param) { return 0; }
static i32 CtrlLoadExtMod(Obj* self, void* buffer, u32 size) { return 0; }
static i32 CtrlStartComplete(Obj* self, u32 value) { return 0; }
static i32 CtrlStopPrep(Obj* self) { return 0; }
static i32 CtrlStop(Obj* self) { return 0; }
static i32 CtrlShutdown(Obj* self) { return 0; }

static const void* const g_ctrlTable[] = {
    (const void*)CtrlSystemInit,    (const void*)CtrlStartPrep, (const void*)CtrlLoadExtMod,
    (const void*)CtrlStartComplete, (const void*)CtrlStopPrep,  (const void*)CtrlStop,
    (const void*)CtrlShutdown};
static Obj g_ctrlObj = {g_ctrlTable};

/* ---- entry points ---- */
static volatile u64 g_ticks;
/* Called every millisecond by the host in its own convention. */
static __attribute__((sysv_abi)) void MsTick(void) { g_ticks = g_ticks + 1; }

static void** FindInstance(const InitData* d, u32 id) {
  ItfDesc** p = (ItfDesc**)d->itfDescList;
  if (!p) return 0;
  for (; *p; ++p)
    if ((*p)->id == id) return (void**)(*p)->instance;
  return 0;
}

/* On detach the heap lock goes with the image: its mutex lives in the driver's memory. */
EXPORT i32 DllMain(void* module, u32 reason, void* reserved) {
  if (reason == 0 && g_heapLockReady && g_mutex) {
    int i;
    ((MutexOpFn)Slot(g_mutex, 1))(g_mutex, g_heapLock);
    g_heapLockReady = 0;
    g_heapBase = g_heapNext = g_heapEnd = 0;
    for (i = 0; i < HEAP_CLASSES; ++i) g_heapFree[i] = 0;
    while (g_chunks && g_vm) {
      unsigned char* next = *(unsigned char**)g_chunks;
      ((VirtualFreeFn)Slot(g_vm, 1))(g_vm, g_chunks, CHUNK_SIZE, 0x10u);
      g_chunks = next;
    }
  }
  return 1;
}

/* Safe to call more than once: it only takes tables and hands out the same interfaces. */
EXPORT i32 MvOsInit(InitData* d) {
  if (!d || d->magic != 79) return -1;
  g_event = FindInstance(d, ITF_EVENT);
  g_mutex = FindInstance(d, ITF_MUTEX);
  g_vm = FindInstance(d, ITF_VIRTUAL_ALLOC);
  g_thread = FindInstance(d, ITF_THREAD);
  g_sem = FindInstance(d, ITF_SEMAPHORE);
  g_rtThread = FindInstance(d, ITF_RT_THREAD);
  if (!g_event || !g_mutex || !g_vm || !g_thread) return -2;
  if (!g_heapLockReady)
    g_heapLockReady =
        ((MutexCreateFn)Slot(g_mutex, 0))(g_mutex, g_heapLock, MUTEX_OBJECT_SIZE) == 0;
  if (d->heapBase && d->heapSize && (unsigned char*)d->heapBase != g_heapBase) {
    int i;
    g_heapBase = g_heapNext = (unsigned char*)d->heapBase;
    g_heapEnd = g_heapBase + d->heapSize;
    for (i = 0; i < HEAP_CLASSES; ++i) g_heapFree[i] = 0;
  }
  d->msCallback = (u64)MsTick;
  d->router = (u64)&g_routerObj;
  d->control = (u64)&g_ctrlObj;
  return 0;
}
