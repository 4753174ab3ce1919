// Building ADS log messages: packed arguments, growth into a heap block, copies and the
// contiguous stream.
#include "ams/ads/AdsLogMessage.h"

#include <cstdlib>
#include <cstring>

namespace {

// A grown payload lives in a block of capacity + 50 bytes: 48 for a copy of the header, then the
// payload, then room for the terminating 0 and one spare byte.
constexpr uint32_t kHeadRoom = sizeof(AdsLogHeader);
constexpr uint32_t kBlockExtra = 50;

uint8_t* AllocBlock(uint32_t capacity) {
  return static_cast<uint8_t*>(std::calloc(static_cast<size_t>(capacity) + kBlockExtra, 1));
}

}  // namespace

static_assert(sizeof(int) == 4 && sizeof(double) == 8 && sizeof(long long) == 8);

void CAdsLogMessage::Clear() {
  std::memset(&m_head, 0, sizeof(m_head));
  std::memset(m_inline, 0, sizeof(m_inline));
  std::memset(m_types, 0, sizeof(m_types));
  m_start = m_pos = m_inline;
  m_end = m_inline + kInlineCapacity + 1;
}

CAdsLogMessage::CAdsLogMessage() { Clear(); }

CAdsLogMessage::CAdsLogMessage(uint32_t flags, uint32_t id) {
  Clear();
  m_head.msgCtrl = flags;
  m_head.msgId = id;
}

CAdsLogMessage::CAdsLogMessage(uint32_t flags, uint32_t id, uint32_t size)
    : CAdsLogMessage(flags, id) {
  if (size > kInlineCapacity) Reserve(size);
}

CAdsLogMessage::CAdsLogMessage(const CAdsLogMessage& other) {
  Clear();
  AssignFrom(other);
}

CAdsLogMessage& CAdsLogMessage::operator=(const CAdsLogMessage& other) {
  if (&other == this) return *this;
  FreeBlock();
  AssignFrom(other);
  return *this;
}

CAdsLogMessage::~CAdsLogMessage() { FreeBlock(); }

void CAdsLogMessage::FreeBlock() {
  if (IsGrown()) std::free(m_start - kHeadRoom);
  m_start = m_pos = m_inline;
  m_end = m_inline + kInlineCapacity + 1;
}

void CAdsLogMessage::AssignFrom(const CAdsLogMessage& other) {
  if (&other == this) return;
  FreeBlock();
  std::memcpy(&m_head, &other.m_head, sizeof(m_head));
  std::memcpy(m_types, other.m_types, sizeof(m_types));
  std::memset(m_inline, 0, sizeof(m_inline));
  uint32_t used = other.GetPayloadSize();
  if (used > kInlineCapacity) {
    uint8_t* block = AllocBlock(used);
    if (block == nullptr) {
      m_head.cbPayload = 0;
      return;
    }
    m_start = block + kHeadRoom;
    m_end = m_start + used + 1;
  }
  std::memcpy(m_start, other.m_start, used);
  m_pos = m_start + used;
}

bool CAdsLogMessage::Reserve(uint32_t n) {
  if (GetCapacity() >= n) return true;
  if (n > UINT32_MAX - kBlockExtra) return false;
  uint8_t* block = AllocBlock(n);
  if (block == nullptr) return false;
  uint32_t used = GetPayloadSize();
  std::memcpy(block, &m_head, kHeadRoom);
  std::memcpy(block + kHeadRoom, m_start, used);
  FreeBlock();
  m_start = block + kHeadRoom;
  m_pos = m_start + used;
  m_end = m_start + n + 1;
  return true;
}

// Adds n bytes when they end strictly before the payload end and, for a typed addition, the
// type list has typeRoom free characters; the code then joins the type list.
bool CAdsLogMessage::Append(const void* data, uint32_t n, const char* code, uint32_t typeRoom) {
  if (code != nullptr && kTypeListSize - std::strlen(m_types) < typeRoom) return false;
  if (static_cast<uint64_t>(m_end - m_pos) <= n) return false;
  if (n > 0) std::memcpy(m_pos, data, n);
  m_pos += n;
  m_head.cbPayload = static_cast<uint32_t>(m_pos - m_start);
  if (code != nullptr) std::strcat(m_types, code);
  return true;
}

bool CAdsLogMessage::Add(int v) { return Append(&v, 4, "%d", 2); }

bool CAdsLogMessage::Add(long long v) { return Append(&v, 8, "%p", 4); }

bool CAdsLogMessage::Add(double v) { return Append(&v, 8, "%f", 2); }

bool CAdsLogMessage::Add(const char* text) {
  if (text == nullptr) return false;
  size_t n = std::strlen(text) + 1;
  if (n > UINT32_MAX) return false;
  return Append(text, static_cast<uint32_t>(n), "%s", 2);
}

// A character travels as a 4-byte value, as the formatter reads %c.
bool CAdsLogMessage::Add(char c) {
  int v = static_cast<unsigned char>(c);
  return Append(&v, 4, "%c", 2);
}

bool CAdsLogMessage::Add(unsigned char n, const void* data) {
  if (data == nullptr && n > 0) return false;
  if (kTypeListSize - std::strlen(m_types) < 2) return false;
  if (static_cast<uint64_t>(m_end - m_pos) <= 1u + n) return false;
  *m_pos++ = n;
  return Append(data, n, "%q", 2);
}

bool CAdsLogMessage::Add(void* p) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  return Append(&v, 8, nullptr, 0);
}

bool CAdsLogMessage::Add(const void* data, uint32_t n) {
  if (data == nullptr) return false;
  return Append(data, n, nullptr, 0);
}

bool CAdsLogMessage::SetDeviceName(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  if (n > sizeof(m_head.deviceName)) return false;
  std::memset(m_head.deviceName, 0, sizeof(m_head.deviceName));
  std::memcpy(m_head.deviceName, name, n);
  return true;
}

AdsNotificationStream* CAdsLogMessage::SyncStream() {
  static_assert(offsetof(CAdsLogMessage, m_inline) == sizeof(AdsLogHeader));
  *m_pos = 0;  // the byte 0 that ends every message
  if (!IsGrown()) return reinterpret_cast<AdsNotificationStream*>(this);
  std::memcpy(m_start - kHeadRoom, &m_head, kHeadRoom);
  return reinterpret_cast<AdsNotificationStream*>(m_start - kHeadRoom);
}
