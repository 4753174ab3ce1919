// Answers built in their frame (see AdsResponseBuffer.h).
#include "ams/ads/AdsResponseBuffer.h"

#include "ams/defs/AdsDef.h"

namespace {
// Head of this thread's chain of live buffers; m_outer links each one to the buffer it hides.
thread_local CAdsResponseBuffer* t_current = nullptr;
constexpr uint32_t kBodyHead = sizeof(AdsReadResHead);
}  // namespace

CAdsResponseBuffer::CAdsResponseBuffer(CAmsPort& port, uint32_t capacity) : m_port(port) {
  // Summed in 64 bits, so a capacity near the 32-bit limit cannot wrap to a small size and pass
  // the check.
  uint64_t size = sizeof(AmsHead) + uint64_t{kBodyHead} + capacity;
  if (size > AMS_MAX_FRAME_SIZE) return;
  m_frame = port.AmsAlloc(static_cast<int>(size));
  if (m_frame == nullptr) return;
  m_capacity = capacity;
  // Only a buffer that has its frame joins the chain; a failed one leaves the outer buffer current
  // and its destructor undoes nothing.
  m_outer = t_current;
  t_current = this;
}

CAdsResponseBuffer::~CAdsResponseBuffer() {
  if (m_frame == nullptr) return;
  t_current = m_outer;
  m_port.AmsFree(m_frame);
}

uint8_t* CAdsResponseBuffer::Data() const {
  return m_frame ? m_frame->Data() + kBodyHead : nullptr;
}

uint8_t* CAdsResponseBuffer::BodyOf(const void* data, uint32_t length) {
  CAdsResponseBuffer* b = t_current;
  // Only the exact start of the data matches; a pointer further in gets null.
  if (b == nullptr || data != b->Data() || length > b->m_capacity) return nullptr;
  return b->m_frame->Data();
}

AmsCmd* CAdsResponseBuffer::FrameOf(const CAmsPort& port, const void* body, uint32_t length) {
  CAdsResponseBuffer* b = t_current;
  if (b == nullptr || &b->m_port != &port || body != b->m_frame->Data() ||
      length > kBodyHead + b->m_capacity)
    return nullptr;
  return b->m_frame;
}
