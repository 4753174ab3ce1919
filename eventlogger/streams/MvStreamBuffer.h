// The byte sink of the binary and JSON writers: appends to a SerializedStream record, grows the
// record's block by doubling, and keeps a length field (inside the record, or elsewhere) counting
// the bytes it appended.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eventlogger/streams/MvStreamInterfaces.h"
#include "eventlogger/streams/SerializedStream.h"

namespace MvEventLoggerCommon {

template <class TLength>
class MvStreamBuffer : public MvSingleInterfaceObject<IMvStreamBuffer, IID_IMvStreamBuffer> {
 public:
  // `target` is looked up on every write, so the record's block may move. The length field is
  // found at record block + `lengthOffset` when that is non-zero, else through `lengthField`.
  MvStreamBuffer(SerializedStream*& target, uint64_t writePos, TLength* lengthField = nullptr,
                 uint64_t lengthOffset = 0)
      : m_target(target),
        m_pos(writePos),
        m_lengthField(lengthField),
        m_lengthOffset(lengthOffset) {}

  // Reserves n bytes at the write position; null (and nothing changed) when it cannot.
  char* AddType(size_t n) {
    SerializedStream* rec = m_target;
    if (rec == nullptr) return nullptr;
    uint64_t end = m_pos + n;
    if (end < m_pos) return nullptr;
    if (end > rec->m_capacity) Grow(*rec, end);
    if (rec->m_buffer == nullptr || rec->m_capacity < end) return nullptr;
    if (rec->m_length < end) rec->m_length = end;
    char* p = rec->m_buffer + m_pos;
    m_pos = end;
    if (m_lengthOffset != 0) {
      if (m_lengthOffset + sizeof(TLength) <= rec->m_capacity) {
        TLength len;
        std::memcpy(&len, rec->m_buffer + m_lengthOffset, sizeof(len));
        len = static_cast<TLength>(len + n);
        std::memcpy(rec->m_buffer + m_lengthOffset, &len, sizeof(len));
      }
    } else if (m_lengthField != nullptr) {
      *m_lengthField = static_cast<TLength>(*m_lengthField + n);
    }
    return p;
  }

  void PutUnsafe(IMvStreamBuffer& buffer, uint8_t c) override { buffer.Put(static_cast<char>(c)); }
  void Put(char c) override {
    char* p = AddType(1);
    if (p != nullptr) *p = c;
  }
  void Flush() override {}

  uint64_t WritePosition() const { return m_pos; }

 private:
  // Doubles the capacity (as a 32-bit number) until it holds `end`; the used bytes move over.
  static void Grow(SerializedStream& rec, uint64_t end) {
    uint64_t cap = rec.m_capacity;
    while (cap < end) {
      uint32_t doubled = static_cast<uint32_t>(cap * 2);
      if (doubled <= cap) return;  // a zero capacity or a 32-bit overflow cannot grow
      cap = doubled;
    }
    // realloc keeps the used bytes and lets large blocks move without copying.
    char* block = static_cast<char*>(std::realloc(rec.m_buffer, cap));
    if (block == nullptr) return;  // the old block stays as it was
    rec.m_buffer = block;
    rec.m_capacity = cap;
  }

  SerializedStream*& m_target;
  uint64_t m_pos;
  TLength* m_lengthField;
  uint64_t m_lengthOffset;
};

}  // namespace MvEventLoggerCommon
