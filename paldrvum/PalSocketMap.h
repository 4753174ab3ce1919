// The socket-handle map: integer handles of the kernel image's sockets, each standing for a
// reference-counted entry that holds the platform descriptor. An entry found by a slot stays
// valid until the slot releases it, also when another thread closes the handle meanwhile.
#pragma once

#include <atomic>
#include <cstdint>

struct _SocketEntry {
  std::atomic<int32_t> descriptor{-1};  // -1 while an accept still waits for its connection
  std::atomic<int32_t> abort{0};        // set by abort_connect; never cleared
  std::atomic<int32_t> refs{1};         // the map's reference plus one per slot using it
};

// A new handle for the entry (taking the map's reference), or -1 when 65536 handles are open.
int32_t MvSocketMapAdd(_SocketEntry* entry);
// Forgets the handle and drops the map's reference; 0, or -1 for an unknown handle.
int32_t MvSocketMapRemove(int32_t handle);
// The entry with one more reference (give it back with MvSocketRelease), or null.
_SocketEntry* MvSocketMapFind(int32_t handle);
// Drops a reference; the last one closes the descriptor and frees the entry. The close result.
int MvSocketRelease(_SocketEntry* entry);
