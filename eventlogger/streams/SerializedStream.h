// A growable byte record of the event logger (one answer or broadcast record in a malloc block)
// with the fields the stream buffer writes through: filled length, capacity and the bytes.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace MvEventLoggerCommon {

class SerializedStream {
 public:
  SerializedStream() = default;
  // A record with `capacity` bytes allocated (null bytes when the allocation fails).
  explicit SerializedStream(uint64_t capacity)
      : m_capacity(capacity), m_buffer(static_cast<char*>(std::malloc(capacity ? capacity : 1))) {
    if (m_buffer == nullptr) m_capacity = 0;
  }
  SerializedStream(const SerializedStream&) = delete;
  SerializedStream& operator=(const SerializedStream&) = delete;
  // Records are handed on by value: the bytes move, the source is left empty.
  SerializedStream(SerializedStream&& o) noexcept
      : m_length(o.m_length), m_capacity(o.m_capacity), m_buffer(o.m_buffer) {
    o.m_length = o.m_capacity = 0;
    o.m_buffer = nullptr;
  }
  SerializedStream& operator=(SerializedStream&& o) noexcept {
    if (this != &o) {
      std::free(m_buffer);
      m_length = o.m_length;
      m_capacity = o.m_capacity;
      m_buffer = o.m_buffer;
      o.m_length = o.m_capacity = 0;
      o.m_buffer = nullptr;
    }
    return *this;
  }
  virtual ~SerializedStream() { std::free(m_buffer); }

  uint64_t m_length = 0;    // filled length: the bytes that are sent
  uint64_t m_capacity = 0;  // bytes allocated
  char* m_buffer = nullptr;
};

}  // namespace MvEventLoggerCommon
