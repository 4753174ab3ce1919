// Byte transfers of the archive base and serialisation of CAdsObject.
#include "ams/defs/AdsArchive.h"

#include <cstring>

// Works in passes: each takes the smaller of what is still wanted and what the window holds. With
// 4 bytes left and n = 10, 4 are copied and OnBufferEmpty() runs with 6 outstanding. That hook
// must open a new window or set m_result, otherwise the loop never ends.
void CAdsArchive::Read(void* dst, uint32_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  while (n > 0 && m_result == 0) {
    uint32_t room = static_cast<uint32_t>(m_end - m_pos);
    uint32_t k = n < room ? n : room;
    if (k > 0) {
      if (d != nullptr) {
        std::memcpy(d, m_pos, k);
        d += k;
      }
      m_pos += k;
      n -= k;
    }
    if (n > 0) OnBufferEmpty();
  }
}

void CAdsArchive::Write(const void* src, uint32_t n) {
  if (n > 0 && src == nullptr) {
    // An error already held is kept, so GetResult() reports the first one.
    if (m_result == 0) m_result = ADSERR_DEVICE_INVALIDPARM;
    return;
  }
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (n > 0 && m_result == 0) {
    uint32_t room = static_cast<uint32_t>(m_end - m_pos);
    uint32_t k = n < room ? n : room;
    if (k > 0) {
      std::memcpy(m_pos, s, k);
      s += k;
      m_pos += k;
      n -= k;
    }
    if (n > 0) OnBufferFull();
  }
}

// A bool is one byte on the wire; any non-zero byte reads as true.
CAdsArchive& CAdsArchive::operator>>(bool& v) {
  uint8_t b = 0;
  Read(&b, 1);
  v = b != 0;
  return *this;
}

void CAdsObject::Serialize(CAdsArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<unsigned int>(m_one) << static_cast<unsigned int>(m_zero);
  } else {
    // Zeroed because a failed archive leaves its targets unwritten.
    unsigned int a = 0, b = 0;
    ar >> a >> b;
    m_one = a;
    m_zero = b;
  }
}
