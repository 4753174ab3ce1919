/* Blocks that start on a cache line of their own, cut from a platform block MVR_LINE bytes
 * larger; the platform block's address is kept in the word right before the line. Plain C,
 * usable in the image as well. */
#pragma once

#define MVR_LINE 64u

/* The line start within a platform block of the size wanted plus MVR_LINE, or null for null. */
static inline void* mvr_line_start(void* raw) {
  unsigned char* p;
  if (!raw) return 0;
  p = (unsigned char*)(((unsigned long long)raw + MVR_LINE) & ~(unsigned long long)(MVR_LINE - 1));
  ((void**)p)[-1] = raw;
  return p;
}
/* The platform block a line start was cut from. */
static inline void* mvr_line_block(void* p) { return ((void**)p)[-1]; }
