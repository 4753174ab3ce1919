// Checks and copies of event records.
#include "eventlogger/base/MvEventEntity.h"

#include <cstring>

namespace {

// Decides whether outside bytes form one whole event record and duplicates records in malloc
// blocks. The check works from a copied header, computes the total from its lengths and holds
// every described part against that total. The copy functions repeat none of these tests: the
// sharing copy uses the plain copy, which computes the size and hands over to the byte copy, so
// the check has to come first.
uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// [offset, offset + length) lies behind the header and inside the record.
bool Inside(uint64_t offset, uint64_t length, uint64_t size) {
  // The offset <= size test comes before the subtraction, which therefore cannot wrap. With size
  // 200 and offset 190, length 10 passes and 11 fails.
  return offset >= sizeof(MvEventEntity) && offset <= size && length <= size - offset;
}

}  // namespace

bool MvEventEntityCheck(const void* data, size_t length, uint64_t* size) {
  if (data == nullptr || length < sizeof(MvEventEntity)) return false;
  const auto* b = static_cast<const uint8_t*>(data);
  MvEventEntity h;
  // Copied because the bytes may have any alignment; a cast pointer would need an aligned block.
  std::memcpy(&h, b, sizeof(h));
  // Summed in 64 bits, so four large 32-bit lengths cannot wrap to a small total.
  uint64_t total = MvEventEntity::RecordSize(h);
  if (total > length) return false;

  const MvSerializedSourceInfo& si = h.sourceInfo;
  if (si.count != 0) {
    uint64_t table = uint64_t{si.count} * sizeof(MvSerializedSourceEntry);
    if (!Inside(si.offset, table, total)) return false;
    for (uint32_t i = 0; i < si.count; ++i) {
      const uint8_t* e = b + si.offset + uint64_t{i} * sizeof(MvSerializedSourceEntry);
      uint32_t kind = Read32(e), off = Read32(e + 4), len = Read32(e + 8);
      switch (kind) {
        case MvSourceId:
          if (len != 4 || !Inside(off, len, total)) return false;
          break;
        case MvSourceGuid:
          if (len != 16 || !Inside(off, len, total)) return false;
          break;
        case MvSourceName:
          // The range test must run first, since memchr reads all len bytes when it finds no 0.
          if (len == 0 || !Inside(off, len, total) || std::memchr(b + off, 0, len) == nullptr)
            return false;
          break;
        default: break;  // skipped by every reader
      }
    }
  }
  const MvSerializedString& js = h.jsonAttribute;
  if (js.length != 0 &&
      (!Inside(js.offset, js.length, total) || std::memchr(b + js.offset, 0, js.length) == nullptr))
    return false;
  const MvEventArguments& a = h.arguments;
  if (a.count != 0 || a.typesLength != 0) {
    // Three arguments need at least 6 bytes of type codes; a longer block is accepted.
    if (uint64_t{a.count} * 2 > a.typesLength || !Inside(a.typesOffset, a.typesLength, total))
      return false;
  }
  if (a.dataLength != 0 && !Inside(a.dataOffset, a.dataLength, total)) return false;
  if (size) *size = total;
  return true;
}

MvEventEntity* MvEventEntityCopyBytes(const void* data, uint64_t size) {
  if (data == nullptr || size < sizeof(MvEventEntity)) return nullptr;
  void* p = std::malloc(size);
  if (p) std::memcpy(p, data, size);
  return static_cast<MvEventEntity*>(p);
}

MvEventEntity* MvEventEntityCopy(const MvEventEntity* event) {
  if (event == nullptr) return nullptr;
  return MvEventEntityCopyBytes(event, MvEventEntity::RecordSize(*event));
}

std::shared_ptr<MvEventEntity> MvEventEntityShare(const MvEventEntity* event) {
  MvEventEntity* copy = MvEventEntityCopy(event);
  if (copy == nullptr) return nullptr;
  return std::shared_ptr<MvEventEntity>(copy, free_deleter());
}
