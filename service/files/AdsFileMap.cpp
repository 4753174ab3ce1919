// The handle map of the file services: handle allocation from 0xF600 to 0xFFFF and the close of
// an entry's object by its kind.
#include "service/files/AdsFileMap.h"

#include <cstdio>

#include "platform/OsUserFile.h"
#include "service/files/SysFileStream.h"

// Keeps open files, streams and searches in a hash map under 16-bit handles. Add takes a free
// number from GetNewIndex and fills the entry, and both Lookups find it again until Erase drops
// it. Only the destructor closes objects by itself; Erase and SetAt just drop or overwrite the
// entry, so its object must be closed separately.
bool CloseMappedEntryHandle(const ADSFILEMAP_ENTRY& entry) {
  switch (entry.Kind()) {
    case ADSFILEMAP_KIND_FIND: return OsUserFindClose(entry.handle) != 0;
    case ADSFILEMAP_KIND_STREAM: return os_fclose(static_cast<FILE*>(entry.handle)) == 0;
    case ADSFILEMAP_KIND_FILE: return OsUserCloseFile(entry.handle) != 0;
    default: return false;
  }
}

CAdsFileMap::CAdsFileMap() { m_map.max_load_factor(1.0f); }

CAdsFileMap::~CAdsFileMap() {
  for (auto& e : m_map) CloseMappedEntryHandle(e.second);
}

// Reserves nothing: on a non-empty map a second call returns the same handle until an entry is
// stored under it.
uint16_t CAdsFileMap::GetNewIndex() {
  if (m_map.empty()) {
    ++m_lastIndex;
    // The 16-bit increment turns 0xFFFF into 0, which is the failure value.
    if (m_lastIndex == 0) m_lastIndex = kFirstHandle;
    return m_lastIndex;
  }
  // Every handle is a candidate once; the walk wraps from 0xFFFF to 0xF600.
  for (uint32_t tries = 0; tries < kHandleCount; ++tries) {
    if (m_lastIndex == 0) m_lastIndex = kFirstHandle;
    if (m_map.find(m_lastIndex) == m_map.end()) return m_lastIndex;
    ++m_lastIndex;
  }
  return 0;
}

void CAdsFileMap::SetAt(uint16_t handle, const ADSFILEMAP_ENTRY& entry) { m_map[handle] = entry; }

uint16_t CAdsFileMap::Add(void* handle, uint32_t flags, const std::string& path, uint64_t owner) {
  uint16_t index = GetNewIndex();
  if (index == 0) return 0;
  ADSFILEMAP_ENTRY& entry = m_map[index];
  entry.handle = handle;
  entry.flags = flags;
  // The mask strips the flag bits: 0x10 gives kind 0 and one user, 0x41 a stream and none.
  entry.users = (flags & ADSFILEMAP_KIND_MASK) == ADSFILEMAP_KIND_FILE ? 1 : 0;
  entry.path = path;
  entry.device = 0;
  entry.inode = 0;
  entry.owner = owner;
  return index;
}

size_t CAdsFileMap::CountOwnedBy(uint64_t owner) const {
  size_t n = 0;
  for (const auto& e : m_map)
    if (e.second.owner == owner) ++n;
  return n;
}

bool CAdsFileMap::Lookup(uint16_t handle, ADSFILEMAP_ENTRY& entry) const {
  auto it = m_map.find(handle);
  if (it == m_map.end()) return false;
  entry = it->second;
  return true;
}

// Changes through this pointer reach the map; it survives a rehash but not the entry's Erase.
ADSFILEMAP_ENTRY* CAdsFileMap::Lookup(uint16_t handle) {
  auto it = m_map.find(handle);
  return it == m_map.end() ? nullptr : &it->second;
}

bool CAdsFileMap::Erase(uint16_t handle) { return m_map.erase(handle) != 0; }
