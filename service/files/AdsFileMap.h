// CAdsFileMap: the open objects of the system ADS server's file services. Each open file, stream
// or search gets a 16-bit handle from 0xF600 to 0xFFFF, which peers use as an index group (or
// as an index offset of the stream groups). The map has no lock: every file request arrives on
// the receive thread of port 10000. Only the user count of an entry changes atomically.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/OsTypes.h"

// Kinds and flags of an entry (bits 0-3 the kind).
constexpr uint32_t ADSFILEMAP_KIND_MASK = 0x0F;
constexpr uint32_t ADSFILEMAP_KIND_FILE = 0;    // platform file handle
constexpr uint32_t ADSFILEMAP_KIND_STREAM = 1;  // stdio stream
constexpr uint32_t ADSFILEMAP_KIND_FIND = 2;    // platform find handle
// Opened under the path plus ".tmp", moved to the path when closed.
constexpr uint32_t ADSFILEMAP_FLAG_TMP = 0x10;
// Find handles: the text flag of the find request.
constexpr uint32_t ADSFILEMAP_FLAG_TEXT = 0x20;
// Streams: written since opened, flushed to the device when closed.
constexpr uint32_t ADSFILEMAP_FLAG_WRITTEN = 0x40;
// Streams and platform file handles: a write failed, so the file may hold part of it; a file
// opened under the path plus ".tmp" is then not moved to the path when closed.
constexpr uint32_t ADSFILEMAP_FLAG_WRITE_FAILED = 0x80;

struct ADSFILEMAP_ENTRY {
  void* handle = nullptr;  // OS_USER_FILE_HANDLE, FILE* or find handle, by kind
  uint32_t flags = 0;
  volatile LONG users = 0;  // openers of a platform file handle
  std::string path;         // without the ".tmp" suffix
  // A platform file opened under the path plus ".tmp": the identity (device and inode) of its
  // file, so that its close commits that name only while it still names this file.
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The AMS address of the client that opened it (AmsAddr_::AsInt64), 0 when not known.
  uint64_t owner = 0;

  ADSFILEMAP_ENTRY() = default;
  ADSFILEMAP_ENTRY(const ADSFILEMAP_ENTRY& o)
      : handle(o.handle), flags(o.flags), users(o.users), path(o.path), device(o.device),
        inode(o.inode), owner(o.owner) {}
  ADSFILEMAP_ENTRY& operator=(const ADSFILEMAP_ENTRY& o) {
    handle = o.handle;
    flags = o.flags;
    users = o.users;
    path = o.path;
    device = o.device;
    inode = o.inode;
    owner = o.owner;
    return *this;
  }
  uint32_t Kind() const { return flags & ADSFILEMAP_KIND_MASK; }
};

// Closes the object of an entry by its kind: a find handle, a stream (synced first) or a
// platform file handle. True when the close succeeded.
bool CloseMappedEntryHandle(const ADSFILEMAP_ENTRY& entry);

class CAdsFileMap {
 public:
  static constexpr uint32_t kFirstHandle = 0xF600;
  static constexpr uint32_t kLastHandle = 0xFFFF;
  static constexpr uint32_t kHandleCount = kLastHandle - kFirstHandle + 1;

  CAdsFileMap();
  // Closes whatever is still open (nothing is committed: a ".tmp" stays as it is).
  ~CAdsFileMap();
  CAdsFileMap(const CAdsFileMap&) = delete;
  CAdsFileMap& operator=(const CAdsFileMap&) = delete;

  // A free handle, or 0 when all 2560 are in use. The first handle of an empty map is the last
  // index plus one, so the first after start is 0xF601.
  uint16_t GetNewIndex();
  void SetAt(uint16_t handle, const ADSFILEMAP_ENTRY& entry);
  // Enters an open object (a handle of the kind in flags) under a free handle, a platform file
  // with one user; the handle, or 0 when all are in use and the object stays the caller's.
  uint16_t Add(void* handle, uint32_t flags, const std::string& path, uint64_t owner = 0);
  // The entries that the client at this address (AmsAddr_::AsInt64) opened.
  size_t CountOwnedBy(uint64_t owner) const;
  bool Lookup(uint16_t handle, ADSFILEMAP_ENTRY& entry) const;
  ADSFILEMAP_ENTRY* Lookup(uint16_t handle);
  bool Erase(uint16_t handle);
  bool IsEmpty() const { return m_map.empty(); }
  size_t Count() const { return m_map.size(); }
  uint32_t LastIndex() const { return m_lastIndex; }

  // Iteration in no particular order (find by path, close all).
  std::unordered_map<uint16_t, ADSFILEMAP_ENTRY>& Entries() { return m_map; }

 private:
  std::unordered_map<uint16_t, ADSFILEMAP_ENTRY> m_map;
  uint16_t m_lastIndex = kFirstHandle;
};
