/* Router core of the stand-in kernel image: ports with bounded frame queues, the local NetId,
 * the NetId map of transport ports, and delivery with error replies.
 *
 * One lock guards the whole router. Every call counts itself "inside" so that destruction can
 * wait for callers to leave; a port entry is freed only when it is unregistered and no reader
 * holds it. Readers wait on their port's auto-reset event with a bounded time-out. */
#include "mvrouter.h"

typedef struct Frame {
  struct Frame* next;
  mvr_u32 length;
  mvr_u8 data[1];
} Frame;

typedef struct Port {
  mvr_u16 number;
  mvr_u16 queueBound;
  mvr_u32 queued;
  int live; /* registered */
  int readers;
  void* event;
  Frame* head;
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
  mvr_u8 netId[6];
  int closing;
  int inside;
  mvr_u16 nextDynamic;
  Port* ports[MVR_MAX_PORTS];
  NetIdEntry netIds[MVR_MAX_NETIDS];
};

/* ---- helpers without the C library ---- */
static void copy_bytes(void* dst, const void* src, mvr_u32 n) {
  mvr_u8* d = (mvr_u8*)dst;
  const mvr_u8* s = (const mvr_u8*)src;
  if (d == s || n == 0) return;
  if (d + n <= s || s + n <= d) {
    /* Disjoint (every frame copy): eight bytes at a time. A fixed-size __builtin_memcpy is
     * expanded inline, also in the freestanding build. */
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

/* Enters the router; 0 when it is closing. */
static int enter(MvRouter* r) {
  lock(r);
  if (r->closing) {
    unlock(r);
    return 0;
  }
  r->inside++;
  return 1;
}
static void leave_locked(MvRouter* r) {
  r->inside--;
  unlock(r);
}

static Port* find_port(MvRouter* r, mvr_u16 number) {
  int i;
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (r->ports[i] && r->ports[i]->live && r->ports[i]->number == number) return r->ports[i];
  return 0;
}

static void drop_queue(MvRouter* r, Port* p) {
  while (p->head) {
    Frame* f = p->head;
    p->head = f->next;
    r->ops.free(r->ops.ctx, f);
  }
  p->tail = 0;
  p->queued = 0;
}

static void free_port_slot(MvRouter* r, int slot) {
  Port* p = r->ports[slot];
  drop_queue(r, p);
  r->ops.event_destroy(r->ops.ctx, p->event);
  r->ops.free(r->ops.ctx, p);
  r->ports[slot] = 0;
}

static int slot_of(MvRouter* r, Port* p) {
  int i;
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (r->ports[i] == p) return i;
  return -1;
}

/* ---- life cycle ---- */
MvRouter* mvr_create(const MvRouterOps* ops, const mvr_u8* netId) {
  MvRouter* r = (MvRouter*)ops->alloc(ops->ctx, sizeof(MvRouter));
  if (!r) return 0;
  zero_bytes(r, (mvr_u32)sizeof(MvRouter));
  copy_bytes(&r->ops, ops, (mvr_u32)sizeof(MvRouterOps));
  r->lock = ops->lock_create(ops->ctx);
  if (!r->lock) {
    ops->free(ops->ctx, r);
    return 0;
  }
  if (netId) copy_bytes(r->netId, netId, 6);
  r->nextDynamic = MVR_FIRST_DYNAMIC_PORT;
  return r;
}

void mvr_destroy(MvRouter* r) {
  int i;
  if (!r) return;
  lock(r);
  r->closing = 1;
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (r->ports[i]) r->ops.event_set(r->ops.ctx, r->ports[i]->event);
  while (r->inside > 0) {
    for (i = 0; i < MVR_MAX_PORTS; ++i)
      if (r->ports[i]) r->ops.event_set(r->ops.ctx, r->ports[i]->event);
    unlock(r);
    r->ops.sleep(r->ops.ctx, 1);
    lock(r);
  }
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (r->ports[i]) free_port_slot(r, i);
  unlock(r);
  r->ops.lock_destroy(r->ops.ctx, r->lock);
  r->ops.free(r->ops.ctx, r);
}

void mvr_set_netid(MvRouter* r, const mvr_u8* netId) {
  lock(r);
  copy_bytes(r->netId, netId, 6);
  unlock(r);
}

/* ---- requests ---- */

/* AmsRegisterR3PortIn: use-port i32 @0, port u16 @4, queue size u16 @6, type u32 @8,
 * flags u32 @12, name char[32] @16, unregister i32 @48; answer {u16 port, u16 result}. */
static mvr_u32 register_port(MvRouter* r, const mvr_u8* in, mvr_u16* port, mvr_u16* result) {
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
    drop_queue(r, p);
    r->ops.event_set(r->ops.ctx, p->event); /* a blocked reader sees "not registered" */
    if (p->readers == 0) free_port_slot(r, slot_of(r, p));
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
  for (i = 0; i < MVR_MAX_PORTS; ++i)
    if (!r->ports[i]) {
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
  p = (Port*)r->ops.alloc(r->ops.ctx, sizeof(Port));
  if (!p) return MVR_ERR_NO_MEMORY;
  zero_bytes(p, (mvr_u32)sizeof(Port));
  p->event = r->ops.event_create(r->ops.ctx);
  if (!p->event) {
    r->ops.free(r->ops.ctx, p);
    return MVR_ERR_NO_MEMORY;
  }
  p->number = number;
  p->queueBound = queue ? queue : 80;
  p->live = 1;
  r->ports[slot] = p;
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
  if (returned) *returned = 0;
  if (!enter(r)) return MVR_ERR_NOT_INITIALIZED;
  if (inLength > sizeof(input)) inLength = sizeof(input);
  if (inLength && in) copy_bytes(input, in, inLength);
  switch (code) {
    case MVR_REQ_REGISTER_PORT: {
      mvr_u16 port = 0, result = 0;
      if (inLength < 52 || !in || (out && outLength < 4) || !out) {
        rc = MVR_ERR_BAD_REQUEST;
        break;
      }
      rc = register_port(r, input, &port, &result);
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
        drop_queue(r, p);
      else
        rc = MVR_ERR_PORT_NOT_REGISTERED;
      break;
    }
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
  leave_locked(r);
  return rc;
}

/* ---- frames ---- */

static mvr_u32 deliver(MvRouter* r, const mvr_u8* frame, mvr_u32 length);

/* Kernel ports that the router answers itself while no port of that number is registered:
 * - the real-time command port (200): the plain commands 4097-4102 are taken, and 4100 (the
 *   stop) is confirmed to its sender with the same command; an ADS read of index group 1,
 *   offset 18 answers the 32-byte system-times record (zero: this core keeps no clock);
 * - the kernel data port (30): an ADS read of index group 0x01010004, offset 7 answers zero
 *   bytes of the length asked (at most MVR_KERNEL_DATA_MAX, else 1797);
 * every other ADS request to them answers 1793. Called with the lock held; returns 0 (handled). */
static mvr_u32 kernel_port(MvRouter* r, mvr_u16 port, const mvr_u8* frame, mvr_u32 length) {
  mvr_u8 reply[32 + 8 + MVR_KERNEL_DATA_MAX];
  mvr_u16 cmd = get16(frame + 16);
  mvr_u16 flags = get16(frame + 18);
  mvr_u32 data = 0;
  if (flags & 0x0001u) return 0; /* responses end here */
  zero_bytes(reply, sizeof(reply));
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
  deliver(r, reply, 32 + data); /* an undeliverable reply is dropped */
  return 0;
}

/* Queues a copy of the frame at the target; returns 0, or the AMS error of an undeliverable
 * frame. Called with the lock held. */
static mvr_u32 deliver(MvRouter* r, const mvr_u8* frame, mvr_u32 length) {
  const mvr_u8* target = frame;
  mvr_u16 targetPort = get16(frame + 6);
  Port* p = 0;
  Frame* f;
  if (same_netid(target, r->netId)) {
    p = find_port(r, targetPort);
    if (!p && (targetPort == MVR_RT_CMD_PORT || targetPort == MVR_KERNEL_DATA_PORT))
      return kernel_port(r, targetPort, frame, length);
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
  if (p->queued >= p->queueBound) return MVR_ERR_MAILBOX_FULL;
  f = (Frame*)r->ops.alloc(r->ops.ctx, sizeof(Frame) + length);
  if (!f) return MVR_ERR_MAILBOX_FULL;
  f->next = 0;
  f->length = length;
  copy_bytes(f->data, frame, length);
  if (p->tail)
    p->tail->next = f;
  else
    p->head = f;
  p->tail = f;
  p->queued++;
  r->ops.event_set(r->ops.ctx, p->event);
  return 0;
}

mvr_u32 mvr_write(MvRouter* r, const void* data, mvr_u32 length, mvr_u32* written) {
  const mvr_u8* frame = (const mvr_u8*)data;
  mvr_u32 err;
  if (written) *written = 0;
  if (!frame || length < 32 || get32(frame + 20) != length - 32) return MVR_ERR_BAD_FRAME;
  if (!enter(r)) return MVR_ERR_NOT_INITIALIZED;
  err = deliver(r, frame, length);
  if (err && !(get16(frame + 18) & 0x0001u)) {
    /* An undeliverable request comes back to its sender as a header-only response. */
    mvr_u8 reply[32];
    copy_bytes(reply, frame + 8, 8);
    copy_bytes(reply + 8, frame, 8);
    copy_bytes(reply + 16, frame + 16, 2);
    put16(reply + 18, (mvr_u16)(get16(frame + 18) | 0x0001u));
    put32(reply + 20, 0);
    put32(reply + 24, err);
    copy_bytes(reply + 28, frame + 28, 4);
    deliver(r, reply, 32); /* an undeliverable reply is dropped */
  }
  if (written) *written = length;
  leave_locked(r);
  return MVR_OK;
}

mvr_u32 mvr_read(MvRouter* r, mvr_u16 number, void* buffer, mvr_u32 size, mvr_u32* got) {
  Port* p;
  mvr_u32 status = MVR_READ_EMPTY;
  int waited = 0;
  *got = 0;
  if (!buffer || size < 4) return MVR_ERR_BAD_REQUEST;
  lock(r);
  if (r->closing) {
    unlock(r);
    *got = MVR_READ_CLOSING;
    return MVR_OK;
  }
  r->inside++;
  p = find_port(r, number);
  if (!p) {
    *got = MVR_READ_NOT_REGISTERED;
    leave_locked(r);
    return MVR_OK;
  }
  p->readers++;
  for (;;) {
    if (r->closing) {
      status = MVR_READ_CLOSING;
      break;
    }
    if (!p->live) {
      status = MVR_READ_NOT_REGISTERED;
      r->ops.event_set(r->ops.ctx, p->event); /* pass the wake-up on to another reader */
      break;
    }
    if (p->head) {
      Frame* f = p->head;
      if (f->length > size) {
        put32((mvr_u8*)buffer, f->length);
        status = MVR_READ_TOO_LARGE;
        break;
      }
      p->head = f->next;
      if (!p->head) p->tail = 0;
      p->queued--;
      copy_bytes(buffer, f->data, f->length);
      status = f->length;
      r->ops.free(r->ops.ctx, f);
      break;
    }
    if (waited) {
      status = MVR_READ_EMPTY;
      break;
    }
    unlock(r);
    r->ops.event_wait(r->ops.ctx, p->event, MVR_READ_WAIT_MS);
    lock(r);
    waited = 1;
  }
  p->readers--;
  if (!p->live && p->readers == 0) {
    int slot = slot_of(r, p);
    if (slot >= 0) free_port_slot(r, slot);
  }
  *got = status;
  leave_locked(r);
  return MVR_OK;
}
