// Checked reading of port-132 request heads and text requests.
#include "eventlogger/publishing/MvPublisherRequest.h"

#include <cstring>

#include "ams/defs/AdsDef.h"

namespace MvEventLoggerUm {

namespace {
constexpr uint32_t kHead = 12;
// Text requests start with the tag at 0 and the LCID at 4. The event key follows at 8, then the
// argument block.
constexpr uint32_t kTextHead = 8;
constexpr uint32_t kKeyEnd = kTextHead + sizeof(MvEventKey);
constexpr uint32_t kArgumentsEnd = kKeyEnd + sizeof(MvEventArguments);
}  // namespace

uint32_t ParsePublisherRequest(const void* data, uint32_t length, MvPublisherRequest& out) {
  if (data == nullptr || length < kHead) return ADSERR_DEVICE_INVALIDDATA;
  auto* b = static_cast<const uint8_t*>(data);
  std::memcpy(&out.command, b + 4, 2);
  std::memcpy(&out.format, b + 6, 2);
  std::memcpy(&out.payloadLength, b + 8, 4);
  // The payload points into the caller's buffer and is valid only as long as that is.
  out.payload = b + kHead;
  out.available = length - kHead;
  // Of 40 bytes, 28 are available: a declared length of 20 passes, 30 fails.
  if (out.payloadLength > out.available) return ADSERR_DEVICE_INVALIDSIZE;
  return 0;
}

uint32_t ParseTextRequest(const MvPublisherRequest& r, MvTextRequest& out) {
  const uint8_t* p = r.payload;
  uint32_t n = r.available;
  if (r.command == kCmdTranslation) {
    if (n < 16) return ADSERR_DEVICE_INVALIDSIZE;
    uint32_t offset, size;
    std::memcpy(&offset, p + 8, 4);
    std::memcpy(&size, p + 12, 4);
    // Subtracting avoids a 32-bit wrap. With n 40, offset 20 and size 0xFFFFFFF0, the sum would
    // wrap to 4 and pass.
    if (offset > n || size > n - offset) return ADSERR_DEVICE_INVALIDSIZE;
    const char* t = reinterpret_cast<const char*>(p + offset);
    // The text ends at its first 0 byte, if it has one.
    out.text.assign(t, strnlen(t, size));
  } else {
    uint32_t need = r.command == kCmdMessageString ? kArgumentsEnd : kKeyEnd;
    if (n < need) return ADSERR_DEVICE_INVALIDSIZE;
    std::memcpy(&out.key, p + kTextHead, sizeof(out.key));
    if (r.command == kCmdMessageString)
      std::memcpy(&out.arguments, p + kKeyEnd, sizeof(out.arguments));
  }
  std::memcpy(&out.tag, p, 2);
  std::memcpy(&out.lcid, p + 4, 4);
  return 0;
}

}  // namespace MvEventLoggerUm
