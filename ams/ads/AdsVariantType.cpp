// The typed ADS value: setters that describe the value by its GUID, readers that convert any
// numeric or boolean scalar with range checks, and array resizing between inline and heap data.
#include "ams/ads/AdsVariantType.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Tells GUIDs of base types and texts from foreign ones; what Data4 holds is left to IdFromGuid.
bool IsMagicPrefix(const GUID& g) {
  return g.Data1 == AdsVariantType::kGuidMagic && g.Data2 == 0 && g.Data3 == 0;
}

// Size of the scalar an id stands for, 0 for none.
uint32_t IdSize(uint8_t id) {
  // Texts, big types and the empty value have no scalar size. Their 0 is what makes Load refuse
  // them.
  switch (id) {
    case AdsVariantType::kIdInt8:
    case AdsVariantType::kIdUInt8:
    case AdsVariantType::kIdBool: return 1;
    case AdsVariantType::kIdInt16:
    case AdsVariantType::kIdUInt16: return 2;
    case AdsVariantType::kIdInt32:
    case AdsVariantType::kIdUInt32:
    case AdsVariantType::kIdReal32: return 4;
    case AdsVariantType::kIdInt64:
    case AdsVariantType::kIdUInt64:
    case AdsVariantType::kIdReal64: return 8;
    default: return 0;
  }
}

}  // namespace

// The empty value has length 0, id kIdNone and no flags, so clear() finds nothing to free.
AdsVariantType::AdsVariantType() : m_guid{}, m_length(0), m_count(0), m_adsType(0), m_flags(0) {
  std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
}

// Starting from the empty value matters, because set() clears the old content first and would
// otherwise read uninitialized flags. If the buffer cannot be allocated, the copy stays empty.
AdsVariantType::AdsVariantType(const AdsVariantType& other) : AdsVariantType() {
  set(other, false);
}

// If the allocation inside set() fails, the target keeps its former value.
AdsVariantType& AdsVariantType::operator=(const AdsVariantType& other) {
  if (this != &other) set(other, false);
  return *this;
}

AdsVariantType::~AdsVariantType() { clear(); }

GUID AdsVariantType::BaseGuid(uint8_t code) {
  GUID g{};
  g.Data1 = kGuidMagic;
  g.Data4[7] = code;
  return g;
}

// Derives the id from the GUID alone, apart from the length 0 case. A GUID without the magic
// prefix, or with an unlisted code, becomes kIdBigType.
uint8_t AdsVariantType::IdFromGuid(const GUID& g, uint32_t length) {
  if (length == 0) return kIdNone;
  if (!IsMagicPrefix(g)) return kIdBigType;
  // A base type has zeros in the first seven bytes of Data4. A text has 1 in Data4[3], so even an
  // empty text is not mistaken for one.
  bool base = true;
  for (int i = 0; i < 7; ++i) base = base && g.Data4[i] == 0;
  if (base) {
    switch (g.Data4[7]) {
      case 1:
      case 2: return kIdUInt8;
      case 3: return kIdInt8;
      case 4:
      case 5: return kIdUInt16;
      case 6: return kIdInt16;
      case 7:
      case 8: return kIdUInt32;
      case 9: return kIdInt32;
      case 10:
      case 11: return kIdUInt64;
      case 12: return kIdInt64;
      case 13: return kIdReal32;
      case 14: return kIdReal64;
      case kBoolCode: return kIdBool;
      default: return kIdBigType;
    }
  }
  if (g.Data4[0] == 0 && g.Data4[1] == 0 && g.Data4[2] == 0 && g.Data4[3] == 1) return kIdString;
  return kIdBigType;
}

// The pointer leads into this value or its heap buffer and is good only until the value is changed
// or destroyed. A length over 8 without the heap flag arises after set_pointer_missing() or a
// noData copy; the bytes are then not the data, hence null.
const uint8_t* AdsVariantType::data() const {
  if (m_flags & kOnHeap) return m_data.heap;
  if (m_length > sizeof(m_data.bytes)) return nullptr;
  return m_data.bytes;
}

void AdsVariantType::clear() {
  // Both flags are needed: a heap pointer that is not owned must be left alone.
  if ((m_flags & (kOnHeap | kOwned)) == (kOnHeap | kOwned)) std::free(m_data.heap);
  m_guid = GUID{};
  m_length = 0;
  m_count = 0;
  m_adsType = 0;
  m_flags = 0;
  std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
}

void AdsVariantType::clear_unused() {
  // A 2-byte value gets bytes 2 to 7 zeroed. Heap values are skipped, since the union then holds
  // the pointer.
  if (!(m_flags & kOnHeap) && m_length < sizeof(m_data.bytes))
    std::memset(m_data.bytes + m_length, 0, sizeof(m_data.bytes) - m_length);
}

// GUID, length, count and id stay, so the value still describes data it no longer has. A caller
// that gets true must free the buffer through a pointer fetched with data() beforehand.
bool AdsVariantType::set_pointer_missing() {
  if (!(m_flags & kOnHeap)) return false;
  bool owned = (m_flags & kOwned) != 0;
  m_flags &= static_cast<uint8_t>(~(kOnHeap | kOwned));
  std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
  return owned;
}

// Common path of the scalar setters. The length n must not exceed the 8 inline bytes, which holds
// for the sizes 1, 2, 4 and 8 they pass.
void AdsVariantType::SetScalar(uint8_t code, uint8_t id, const void* v, uint32_t n, bool keep) {
  GUID g = BaseGuid(code);
  // When type and storage already match, the description is left as it is and just the bytes are
  // overwritten. An array or a heap value never counts as the same.
  bool same = m_adsType == id && m_length == n && m_count == 0 && !(m_flags & kOnHeap) &&
              std::memcmp(&m_guid, &g, sizeof(g)) == 0;
  if (!same) {
    if (keep) {
      m_flags = 0;  // the caller keeps the storage; forget it
    } else {
      clear();
    }
    m_guid = g;
    m_length = n;
    m_count = 0;
    m_adsType = id;
    std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
  }
  std::memcpy(m_data.bytes, v, n);
}

// Code and id in these setters must agree with IdFromGuid, or a copy made from the GUID would get
// another id. Code 2 maps to kIdUInt8 there, for example.
void AdsVariantType::set_uint8(uint8_t v, bool keep) { SetScalar(2, kIdUInt8, &v, 1, keep); }
void AdsVariantType::set_int8(int8_t v, bool keep) { SetScalar(3, kIdInt8, &v, 1, keep); }
void AdsVariantType::set_uint16(uint16_t v, bool keep) { SetScalar(5, kIdUInt16, &v, 2, keep); }
void AdsVariantType::set_int16(int16_t v, bool keep) { SetScalar(6, kIdInt16, &v, 2, keep); }
void AdsVariantType::set_uint32(uint32_t v, bool keep) { SetScalar(8, kIdUInt32, &v, 4, keep); }
void AdsVariantType::set_int32(int32_t v, bool keep) { SetScalar(9, kIdInt32, &v, 4, keep); }
void AdsVariantType::set_uint64(uint64_t v, bool keep) { SetScalar(11, kIdUInt64, &v, 8, keep); }
void AdsVariantType::set_int64(int64_t v, bool keep) { SetScalar(12, kIdInt64, &v, 8, keep); }
void AdsVariantType::set_float(float v, bool keep) { SetScalar(13, kIdReal32, &v, 4, keep); }
void AdsVariantType::set_double(double v, bool keep) { SetScalar(14, kIdReal64, &v, 8, keep); }
void AdsVariantType::set_bool(bool v, bool keep) {
  // Stores exactly 0 or 1 in one byte, independent of how the compiler represents bool.
  uint8_t b = v ? 1 : 0;
  SetScalar(kBoolCode, kIdBool, &b, 1, keep);
}

// A null text is stored as an empty one. "ABC" puts 3 into Data4[7] and stores 4 bytes inline; a
// text of 300 characters puts 1 into Data4[6] and 44 into Data4[7], and its 301 bytes go to the
// heap.
bool AdsVariantType::set_string(const char* text, bool keep) {
  size_t n = text ? std::strlen(text) : 0;
  // At this limit n + 1 would wrap to 0 in 32 bits.
  if (n >= std::numeric_limits<uint32_t>::max()) return false;
  GUID g{};
  g.Data1 = kGuidMagic;
  g.Data4[3] = 1;
  g.Data4[4] = static_cast<uint8_t>(n >> 24);
  g.Data4[5] = static_cast<uint8_t>(n >> 16);
  g.Data4[6] = static_cast<uint8_t>(n >> 8);
  g.Data4[7] = static_cast<uint8_t>(n);
  // The data includes the NUL; set() copies n + 1 bytes.
  return set(g, static_cast<uint32_t>(n + 1), text ? text : "", 0, keep);
}

// For up to 8 bytes, src must not point into this value's own storage, because that storage is
// cleared before the copy is made.
bool AdsVariantType::set(const GUID& g, uint32_t length, const void* src, uint16_t count,
                         bool keep) {
  uint8_t* heap = nullptr;
  // The buffer is allocated and filled before the old value is touched, so a failure leaves the
  // value unchanged. 8 bytes still fit inline, 9 do not.
  if (length > sizeof(m_data.bytes)) {
    heap = static_cast<uint8_t*>(std::calloc(length, 1));
    if (!heap) return false;
    if (src) std::memcpy(heap, src, length);
  }
  if (keep) {
    // With keep, the old heap pointer is dropped without being freed; the caller must already hold
    // it.
    m_flags = 0;
  } else {
    clear();
  }
  m_guid = g;
  m_length = length;
  m_count = count;
  m_adsType = IdFromGuid(g, length);
  std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
  if (heap) {
    m_data.heap = heap;
    m_flags = kOnHeap | kOwned;
  } else if (src && length) {
    std::memcpy(m_data.bytes, src, length);
  }
  return true;
}

bool AdsVariantType::set(const AdsVariantType& other, bool keep, bool noData, bool clearUnused,
                         bool /*noAlloc*/) {
  if (this == &other) return true;
  if (noData) {
    if (keep) {
      m_flags = 0;
    } else {
      clear();
    }
    m_guid = other.m_guid;
    m_length = other.m_length;
    m_count = other.m_count;
    m_adsType = other.m_adsType;
    // Without the heap flag, a description longer than 8 bytes makes data() return null until data
    // is set.
    m_flags = 0;
    std::memset(m_data.bytes, 0, sizeof(m_data.bytes));
    return true;
  }
  // A value over 8 bytes always gets its own buffer: sharing an owned pointer would free it
  // twice. Values up to 8 bytes lie inline, so noAlloc changes nothing for them.
  if (!set(other.m_guid, other.m_length, other.data(), other.m_count, keep)) return false;
  // set() derives the id from GUID and length, which can differ from the source's: after
  // set_array(0) a value has length 0 but keeps its id, while set() would give kIdNone.
  m_adsType = other.m_adsType;
  if (clearUnused) clear_unused();
  return true;
}

// Sets kind to 0 for a signed integer in i, 1 for an unsigned or boolean one in u, and 2 for a
// floating value in d; the other outputs stay untouched. Arrays are refused, even those with one
// element.
bool AdsVariantType::Load(int64_t& i, uint64_t& u, double& d, int& kind) const {
  uint32_t n = IdSize(m_adsType);
  const uint8_t* p = data();
  if (m_count != 0 || n == 0 || m_length != n || !p) return false;
  switch (m_adsType) {
    case kIdInt8: {
      // The typed temporary gives sign extension: the byte 0xFF becomes -1, where a raw copy into
      // i would leave 255.
      int8_t v;
      std::memcpy(&v, p, 1);
      i = v;
      kind = 0;
      return true;
    }
    case kIdInt16: {
      int16_t v;
      std::memcpy(&v, p, 2);
      i = v;
      kind = 0;
      return true;
    }
    case kIdInt32: {
      int32_t v;
      std::memcpy(&v, p, 4);
      i = v;
      kind = 0;
      return true;
    }
    case kIdInt64:
      std::memcpy(&i, p, 8);
      kind = 0;
      return true;
    case kIdReal32: {
      float v;
      std::memcpy(&v, p, 4);
      d = v;
      kind = 2;
      return true;
    }
    case kIdReal64:
      std::memcpy(&d, p, 8);
      kind = 2;
      return true;
    default:  // unsigned and boolean
      // The n bytes land at the low end of u, which relies on little-endian order; the zeroing
      // clears the rest.
      u = 0;
      std::memcpy(&u, p, n);
      kind = 1;
      return true;
  }
}

// Converts to T if the value fits and otherwise returns 0, so callers cannot tell a failed
// conversion from a stored 0.
template <typename T>
T AdsVariantType::AsInt() const {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  int kind = 0;
  if (!Load(i, u, d, kind)) return 0;
  using L = std::numeric_limits<T>;
  if (kind == 0) {
    // Negative values need a signed T with a low enough minimum: -200 read as int8_t gives 0, and
    // so does -1 read as an unsigned type.
    if (i < 0) return (L::is_signed && i >= static_cast<int64_t>(L::min())) ? static_cast<T>(i) : 0;
    return static_cast<uint64_t>(i) <= static_cast<uint64_t>(L::max()) ? static_cast<T>(i) : 0;
  }
  if (kind == 1) return u <= static_cast<uint64_t>(L::max()) ? static_cast<T>(u) : 0;
  // Floating: the truncated value must lie in [min, 2^digits).
  double hi = std::ldexp(1.0, L::digits);
  // For int8_t the bounds are -128 and 128, so 127.9 gives 127 and 128.0 gives 0. A power of two
  // is exact in a double, whereas the largest int64_t is not.
  double lo = L::is_signed ? -hi : 0.0;
  // The negated form also catches NaN, whose comparisons are false; casting it to an integer would
  // be undefined.
  if (!(d >= lo && d < hi)) return 0;
  return static_cast<T>(d);
}

bool AdsVariantType::as_bool() const {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  int kind = 0;
  if (!Load(i, u, d, kind)) return false;
  // Nothing is truncated first, so 0.5 is true, and NaN is true as well.
  return kind == 0 ? i != 0 : kind == 1 ? u != 0 : d != 0.0;
}
int8_t AdsVariantType::as_int8() const { return AsInt<int8_t>(); }
uint8_t AdsVariantType::as_uint8() const { return AsInt<uint8_t>(); }
int16_t AdsVariantType::as_int16() const { return AsInt<int16_t>(); }
uint16_t AdsVariantType::as_uint16() const { return AsInt<uint16_t>(); }
int32_t AdsVariantType::as_int32() const { return AsInt<int32_t>(); }
uint32_t AdsVariantType::as_uint32() const { return AsInt<uint32_t>(); }
int64_t AdsVariantType::as_int64() const { return AsInt<int64_t>(); }
uint64_t AdsVariantType::as_uint64() const { return AsInt<uint64_t>(); }

double AdsVariantType::as_double() const {
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  int kind = 0;
  if (!Load(i, u, d, kind)) return 0;
  // 64-bit integers beyond 2^53 may be rounded here.
  return kind == 0 ? static_cast<double>(i) : kind == 1 ? static_cast<double>(u) : d;
}

float AdsVariantType::as_float() const {
  double d = as_double();
  // A finite value beyond the float range, such as 1e39, gives 0, while infinity and NaN pass
  // through to the cast.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) return 0;
  return static_cast<float>(d);
}

const char* AdsVariantType::as_string() const {
  const uint8_t* p = data();
  // The final byte must be NUL, because set() accepts text GUIDs with arbitrary data and callers
  // rely on termination. The length inside the GUID is not consulted.
  if (m_adsType != kIdString || m_length == 0 || !p || p[m_length - 1] != 0) return nullptr;
  return reinterpret_cast<const char*>(p);
}

// True for integer ids only; floating types count as not signed.
bool AdsVariantType::is_signed() const {
  return m_adsType == kIdInt16 || m_adsType == kIdInt32 || m_adsType == kIdInt8 ||
         m_adsType == kIdInt64;
}

bool AdsVariantType::operator==(const AdsVariantType& o) const {
  if (std::memcmp(&m_guid, &o.m_guid, sizeof(m_guid)) != 0 || m_length != o.m_length ||
      m_adsType != o.m_adsType || m_flags != o.m_flags)
    return false;
  const uint8_t* a = data();
  const uint8_t* b = o.data();
  // Two descriptions without a buffer are equal when the fields above match.
  if (!a || !b) return a == b;
  // Floating values compare by their bits, so 0.0 and -0.0 differ.
  return std::memcmp(a, b, m_length) == 0;
}

bool AdsVariantType::set_array(uint16_t n) {
  // A count of 0 marks a scalar, whose whole length is one element. A 2-byte scalar resized to 5
  // gets 10 bytes on the heap, the first 2 kept; resized to 3 afterwards, 10 / 5 gives 2 again and
  // the 6 bytes move inline. After a resize to 0 the element size is lost.
  uint32_t element = m_count ? m_length / m_count : m_length;
  uint64_t total = static_cast<uint64_t>(element) * n;
  if (total > std::numeric_limits<uint32_t>::max()) return false;
  uint32_t newLength = static_cast<uint32_t>(total);
  const uint8_t* old = data();
  uint32_t keepBytes = old ? (newLength < m_length ? newLength : m_length) : 0;
  if (newLength > sizeof(m_data.bytes)) {
    auto* heap = static_cast<uint8_t*>(std::calloc(newLength, 1));
    if (!heap) return false;
    if (keepBytes) std::memcpy(heap, old, keepBytes);
    // Freed after the copy, since old may point into this very buffer.
    if ((m_flags & (kOnHeap | kOwned)) == (kOnHeap | kOwned)) std::free(m_data.heap);
    m_data.heap = heap;
    m_flags = kOnHeap | kOwned;
  } else {
    // The inline bytes share the union with the heap pointer, so the data waits in a temporary
    // until the old buffer has been freed.
    uint8_t inl[8] = {};
    if (keepBytes) std::memcpy(inl, old, keepBytes);
    if ((m_flags & (kOnHeap | kOwned)) == (kOnHeap | kOwned)) std::free(m_data.heap);
    m_flags = 0;
    std::memcpy(m_data.bytes, inl, sizeof(inl));
  }
  m_length = newLength;
  m_count = n;
  return true;
}
