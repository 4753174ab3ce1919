/* Counts the calls inside something that can be closed, so that its closing can wait for them to
 * leave. Threads on many processors enter and leave at every frame: one shared counter would move
 * its cache line between them at each call, so there is a counter per 64 bytes, and a call counts
 * itself in the one its thread's stack address picks. Plain C, usable in the image as well. */
#pragma once

#define MVR_INSIDE_SHARDS 16

typedef struct {
  int count;
  char pad[60];
} MvrInsideCount;

typedef struct {
  MvrInsideCount shard[MVR_INSIDE_SHARDS]; /* atomic */
} MvrInside;

/* Counts the caller in; returns the counter to give to mvr_inside_leave. */
static inline int mvr_inside_enter(MvrInside* in) {
  char probe;
  int shard = (int)((((unsigned long long)&probe >> 16) * 0x9E3779B97F4A7C15ull) >> 60) %
              MVR_INSIDE_SHARDS;
  __atomic_add_fetch(&in->shard[shard].count, 1, __ATOMIC_SEQ_CST);
  return shard;
}
static inline void mvr_inside_leave(MvrInside* in, int shard) {
  __atomic_sub_fetch(&in->shard[shard].count, 1, __ATOMIC_SEQ_CST);
}
static inline int mvr_inside_any(MvrInside* in) {
  int i;
  for (i = 0; i < MVR_INSIDE_SHARDS; ++i)
    if (__atomic_load_n(&in->shard[i].count, __ATOMIC_SEQ_CST) > 0) return 1;
  return 0;
}
