/* The read modes of a router: which forms of a frame read it honours. A port asks once, with the
 * request AMS_ROUTER_READ_MODES and no input; a router that knows the request answers with
 * exactly AMS_ROUTER_READ_MODES_ANSWER_SIZE bytes: the signature word, then the mode word (both
 * 32-bit little endian). Only such an answer with no unknown mode bit turns a mode on; a refusal,
 * a shorter or longer answer, or any other word leaves the port with the waiting read that every
 * router offers. Plain C: the AMS ports and the stand-in router (sim/router) share it. */
#ifndef MV_ROUTER_READ_MODES_H
#define MV_ROUTER_READ_MODES_H

#define AMS_ROUTER_READ_MODES 0x2222A2u
#define AMS_ROUTER_READ_MODES_ANSWER_SIZE 8u
/* "MvRm" as a little-endian word: no router answers it to a request it does not know. */
#define AMS_ROUTER_READ_MODES_SIGNATURE 0x6D52764Du
/* A read whose offset carries AMS_ROUTER_READ_NO_WAIT above the port returns at once when
 * nothing is queued, instead of waiting. */
#define AMS_ROUTER_READ_MODE_NO_WAIT 0x1u
#define AMS_ROUTER_READ_MODES_KNOWN AMS_ROUTER_READ_MODE_NO_WAIT
#define AMS_ROUTER_READ_NO_WAIT 0x10000u

#endif
