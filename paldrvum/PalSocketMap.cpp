// CMvSocketMap: handles from a 32-bit counter that steps over 0 and -1 and over handles still
// open, at most 65536 at a time.
#include "paldrvum/PalSocketMap.h"

#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/OsUserSysCall.h"

namespace {

// Maps handles to socket entries under one mutex and shares the entries by a reference count. The
// map holds one reference and each Find adds another, which its caller gives back through
// MvSocketRelease. Removing a handle only drops the map's reference, so the descriptor stays open
// until the last user lets go.
class CMvSocketMap {
 public:
  int32_t Add(_SocketEntry* e) {
    std::lock_guard<std::mutex> lock(lock_);
    if (entries_.size() >= kMaxHandles) return -1;
    // The search starts after the last handle given, so a closed one is not reused at once.
    uint32_t h = static_cast<uint32_t>(last_);
    do {
      ++h;
      if (h == 0 || h == 0xFFFFFFFFu) h = 1;
    } while (entries_.count(static_cast<int32_t>(h)));
    last_ = static_cast<int32_t>(h);
    entries_[last_] = e;
    return last_;
  }

  _SocketEntry* Take(int32_t handle) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return nullptr;
    _SocketEntry* e = it->second;
    entries_.erase(it);
    return e;
  }

  _SocketEntry* Find(int32_t handle) {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return nullptr;
    // Counted under the lock, or a concurrent removal could free the entry first.
    it->second->refs.fetch_add(1);
    return it->second;
  }

 private:
  static constexpr size_t kMaxHandles = 65536;
  std::mutex lock_;
  int32_t last_ = 0;
  std::unordered_map<int32_t, _SocketEntry*> entries_;
};

CMvSocketMap s_sockMap;

}  // namespace

int32_t MvSocketMapAdd(_SocketEntry* entry) { return s_sockMap.Add(entry); }

int32_t MvSocketMapRemove(int32_t handle) {
  _SocketEntry* e = s_sockMap.Take(handle);
  if (!e) return -1;
  MvSocketRelease(e);
  return 0;
}

_SocketEntry* MvSocketMapFind(int32_t handle) { return s_sockMap.Find(handle); }

int MvSocketRelease(_SocketEntry* e) {
  // fetch_sub returns the old count, so 1 marks the last holder.
  if (e->refs.fetch_sub(1) != 1) return 0;
  int fd = e->descriptor.load();
  int r = fd >= 0 ? OsSys::close(fd) : 0;
  delete e;
  return r;
}
