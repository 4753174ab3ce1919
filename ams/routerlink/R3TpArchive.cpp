// The growable transport archive.
#include "ams/routerlink/R3TpArchive.h"

#include <cstdlib>
#include <cstring>

// Keeps a zeroed heap buffer from m_start to m_end with m_pos as its cursor, and reports failures
// in m_result instead of throwing. When loading, the cursor starts at the end, so the window
// counts as empty until ReadBuffer copies source bytes in. When storing, it starts at the front
// and OnBufferFull makes room.
CR3TpArchive::CR3TpArchive(void* source, CAdsArchive::Mode mode, uint32_t size)
    : CAdsArchive(mode), m_source(nullptr), m_sourceSize(0), m_sourceUsed(0) {
  OsUserInitializeCriticalSection(&m_lock);
  uint8_t* buf = size > 0 ? static_cast<uint8_t*>(std::calloc(size, 1)) : nullptr;
  if (buf == nullptr) {
    m_result = ADSERR_DEVICE_NOMEMORY;
    return;
  }
  m_start = buf;
  m_capacity = size;
  m_end = buf + size;
  m_pos = IsLoading() ? m_end : m_start;
  m_source = static_cast<const uint8_t*>(source);
  m_sourceSize = source != nullptr ? size : 0;
}

CR3TpArchive::~CR3TpArchive() {
  std::free(m_start);
  OsUserDeleteCriticalSection(&m_lock);
}

void CR3TpArchive::Flush() {
  m_pos = m_start;
  m_result = 0;
}

// Unread bytes move to the front before the refill, so a value that straddles two windows stays
// whole. With a capacity of 16 and 4 unread bytes, up to 12 source bytes are appended.
void CR3TpArchive::ReadBuffer() {
  if (m_source == nullptr || m_start == nullptr) {
    m_result = ADSERR_DEVICE_NOMEMORY;
    return;
  }
  uint32_t unread = static_cast<uint32_t>(m_end - m_pos);
  std::memmove(m_start, m_pos, unread);
  m_pos = m_start;
  m_end = m_start + unread;
  uint32_t want = m_capacity - unread;
  uint32_t left = m_sourceSize - m_sourceUsed;
  uint32_t k = want < left ? want : left;
  if (k == 0) {
    // Nothing more in the source block: the read cannot be satisfied.
    m_result = ADSERR_DEVICE_NOMEMORY;
    return;
  }
  std::memcpy(m_end, m_source + m_sourceUsed, k);
  m_sourceUsed += k;
  m_end += k;
}

void CR3TpArchive::OnBufferFull() {
  OsUserEnterCriticalSection(&m_lock);
  int64_t used = m_pos - m_start;
  if (static_cast<int32_t>(m_capacity) <= 0 || used < 0 || used > m_capacity) {
    m_result = ADSERR_DEVICE_NOMEMORY;
  } else {
    uint32_t old = m_capacity;
    uint8_t* buf = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(old) * 2, 1));
    if (buf == nullptr) {
      m_result = ADSERR_DEVICE_NOMEMORY;
    } else {
      // Only the used bytes are copied; the new half stays zero from calloc.
      std::memcpy(buf, m_start, static_cast<size_t>(used));
      std::free(m_start);
      m_start = buf;
      m_capacity = old * 2;
      m_end = buf + m_capacity;
      m_pos = IsLoading() ? m_end : buf + used;  // directly behind the data
    }
  }
  OsUserLeaveCriticalSection(&m_lock);
}
