/* Router core of the stand-in kernel image.
 *
 * A small AMS router: port registration, the local NetId, NetIds registered for transport ports,
 * queue flush, frame delivery by target port or NetId, and error replies for undeliverable
 * requests. It reaches its platform only through MvRouterOps, so the same source builds natively
 * (tests, in-process hosting) and freestanding inside the PE image (on the image's access tables).
 * Everything here is plain C without the C library. */
#ifndef MV_SIM_ROUTER_H
#define MV_SIM_ROUTER_H

#include "ams/routerlink/RouterReadModes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char mvr_u8;
typedef unsigned short mvr_u16;
typedef unsigned int mvr_u32;
typedef unsigned long long mvr_size;

/* Platform operations. Events are auto-reset; event_wait returns 0 when the event was set and
 * non-zero on time-out or failure; MVR_WAIT_FOREVER waits without a time limit; sleep for 0 ms
 * yields the processor once. The router calls alloc and free without holding its lock, and sets
 * events after releasing it. */
typedef struct MvRouterOps {
  void* ctx;
  void* (*alloc)(void* ctx, mvr_size size);
  void (*free)(void* ctx, void* block);
  void* (*lock_create)(void* ctx);
  void (*lock_destroy)(void* ctx, void* lock);
  void (*lock)(void* ctx, void* lock);
  void (*unlock)(void* ctx, void* lock);
  void* (*event_create)(void* ctx);
  void (*event_destroy)(void* ctx, void* event);
  void (*event_set)(void* ctx, void* event);
  int (*event_wait)(void* ctx, void* event, mvr_u32 ms);
  void (*sleep)(void* ctx, mvr_u32 ms);
} MvRouterOps;

/* Router requests (the codes of the driver facade). */
#define MVR_REQ_REGISTER_PORT 0x222222u
#define MVR_REQ_LOCAL_NETID 0x222252u
#define MVR_REQ_REGISTER_NETID 0x22221Au
#define MVR_REQ_FLUSH_PORT 0x222282u
/* Which read forms the router honours (the answer is described with the constants): this
 * router offers MVR_READ_MODE_NO_WAIT, a read whose offset carries MVR_READ_NO_WAIT above the
 * port returns MVR_READ_EMPTY at once instead of waiting. */
#define MVR_REQ_READ_MODES AMS_ROUTER_READ_MODES
#define MVR_READ_MODE_NO_WAIT AMS_ROUTER_READ_MODE_NO_WAIT
#define MVR_READ_NO_WAIT AMS_ROUTER_READ_NO_WAIT

/* Results of the router's own (error-string table, ROUTER group). */
#define MVR_OK 0u
#define MVR_ERR_MAILBOX_FULL 0x502u
#define MVR_ERR_NOT_INITIALIZED 0x505u
#define MVR_ERR_PORT_IN_USE 0x506u
#define MVR_ERR_PORT_NOT_REGISTERED 0x507u
#define MVR_ERR_NO_MORE_QUEUES 0x508u
#define MVR_ERR_INVALID_PORT 0x509u
/* AMS errors of undeliverable requests, written into the error reply. */
#define MVR_AMS_PORT_NOT_FOUND 6u
#define MVR_AMS_MACHINE_NOT_FOUND 7u
/* Refusals that are not router results: bad arguments or an unknown request. */
#define MVR_ERR_BAD_REQUEST 0x701u
#define MVR_ERR_BAD_FRAME 0x705u
#define MVR_ERR_NO_MEMORY 0x19u

/* Short read results that the user-mode port interprets. */
#define MVR_READ_EMPTY 0u
#define MVR_READ_NOT_REGISTERED 1u
#define MVR_READ_TOO_LARGE 4u
#define MVR_READ_CLOSING 5u

/* Kernel ports answered by the router while no port of that number is registered: the
 * real-time command port with its stop command and the size of its system-times record, and the
 * kernel data port with the largest read it answers. */
#define MVR_RT_CMD_PORT 200u
#define MVR_RT_CMD_STOP 4100u
#define MVR_SYSTEM_TIMES_SIZE 32u
#define MVR_KERNEL_DATA_PORT 30u
#define MVR_KERNEL_DATA_MAX 256u

/* Tables of the router: every route registers a NetId and most a transport port, so the tables
 * hold a few thousand routes besides the local ports. */
#define MVR_MAX_PORTS 8704
#define MVR_MAX_NETIDS 8192
#define MVR_WAIT_FOREVER 0xFFFFFFFFu
#define MVR_FIRST_DYNAMIC_PORT 30000u

typedef struct MvRouter MvRouter;

/* Creates a router with the local NetId (6 bytes); null when memory or a lock is missing. */
MvRouter* mvr_create(const MvRouterOps* ops, const mvr_u8* netId);
/* Turns new calls away and wakes every blocked reader with MVR_READ_CLOSING; the router stays
 * valid until mvr_destroy. A host calls it before it waits for its own callers to leave. */
void mvr_close(MvRouter* r);
/* Closes the router, waits until no call is inside, then frees all. */
void mvr_destroy(MvRouter* r);
void mvr_set_netid(MvRouter* r, const mvr_u8* netId);

/* A router request; input and output may share memory. The output count goes to *returned. */
mvr_u32 mvr_ioctl(MvRouter* r, mvr_u32 code, const void* in, mvr_u32 inLength, void* out,
                  mvr_u32 outLength, mvr_u32* returned);
/* Delivers one frame (32-byte header + data). */
mvr_u32 mvr_write(MvRouter* r, const void* frame, mvr_u32 length, mvr_u32* written);
/* Reads the next frame queued for the port, or a short status (MVR_READ_*) into *got. It blocks
 * until a frame is queued, the port is unregistered or the router closes. */
mvr_u32 mvr_read(MvRouter* r, mvr_u16 port, void* buffer, mvr_u32 size, mvr_u32* got);
/* The same with a time limit in milliseconds: MVR_READ_EMPTY when nothing came within it; 0
 * looks at the queue only. */
mvr_u32 mvr_read_within(MvRouter* r, mvr_u16 port, void* buffer, mvr_u32 size, mvr_u32* got,
                        mvr_u32 ms);
/* Frames the router dropped since its creation: responses and error replies that found their
 * target's queue full or no target at all. */
mvr_u32 mvr_dropped(MvRouter* r);

#ifdef __cplusplus
}
#endif
#endif
