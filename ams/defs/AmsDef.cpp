// Operations of the AMS value types: NetId text forms and parsing, relative and redundancy ids,
// address ordering and the constructors of the port registration records.
#include "ams/defs/AmsDef.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

namespace {

// Reads one scanf-style "%d": optional white space, an optional sign, at least one digit. The
// number is kept modulo 2^32 so that a long digit string still yields its low bits.
template <typename Ch>
bool ScanInt(const Ch*& p, int& out) {
  while (*p != 0 && std::iswspace(static_cast<wint_t>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  // Unsigned arithmetic wraps where a signed int would overflow, which is undefined; the sign is
  // applied at the end by subtracting from 0.
  uint32_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  out = static_cast<int>(neg ? 0u - v : v);
  return true;
}

// Advances p only on a match and skips no white space, so "1. 2" scans but "1 .2" does not.
template <typename Ch>
bool ScanChar(const Ch*& p, char c) {
  if (*p != static_cast<Ch>(c)) return false;
  ++p;
  return true;
}

// "%d.%d.%d.%d.%d.%d"
template <typename Ch>
bool ScanAbsolute(const Ch* p, int (&v)[6]) {
  // Text after the sixth number is ignored. On failure v may be partly filled, but p is a copy, so
  // the caller can scan the same text again in the other form.
  for (int i = 0; i < 6; ++i) {
    if (i > 0 && !ScanChar(p, '.')) return false;
    if (!ScanInt(p, v[i])) return false;
  }
  return true;
}

// "[%d.%d.%d.%d].%d.%d"
template <typename Ch>
bool ScanRelative(const Ch* p, int (&v)[6]) {
  if (!ScanChar(p, '[')) return false;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && !ScanChar(p, '.')) return false;
    if (!ScanInt(p, v[i])) return false;
  }
  if (!ScanChar(p, ']')) return false;
  for (int i = 4; i < 6; ++i) {
    if (!ScanChar(p, '.')) return false;
    if (!ScanInt(p, v[i])) return false;
  }
  return true;
}

// The id is cleared first, so text that fits neither form leaves all zeros. Each number keeps only
// its low byte: 256 is stored as 0 and -1 as 255.
template <typename Ch>
void ParseNetId(AmsNetId_& id, const Ch* text) {
  id.Clear();
  if (text == nullptr || *text == 0) return;
  int v[6] = {};
  if (ScanAbsolute(text, v)) {
    for (int i = 0; i < 6; ++i) id.b[i] = static_cast<uint8_t>(v[i]);
  } else if (ScanRelative(text, v)) {
    // The bracketed numbers are dropped; bytes 0-3 stay zero, which is what IsRelative() tests
    // for.
    id.b[4] = static_cast<uint8_t>(v[4]);
    id.b[5] = static_cast<uint8_t>(v[5]);
  }
}

// Copies at most 31 characters over a zeroed field, so the name always ends in NUL and no stale
// bytes remain behind it. A null src gives an empty name.
void CopyName(char (&dst)[32], const char* src) {
  std::memset(dst, 0, sizeof(dst));
  if (src != nullptr) std::memcpy(dst, src, strnlen(src, 31));
}

}  // namespace

// With base 5.1.2.3.1.1, the id 5.1.2.3.7.1 becomes 0.0.0.0.7.1. If the first four bytes differ,
// the id is left unchanged.
bool AmsNetId_::SetRelative(const AmsNetId_& base) {
  if (std::memcmp(b, base.b, 4) != 0) return false;
  SetRelative();
  return true;
}

void AmsNetId_::ClearRelative(const AmsNetId_& base) {
  // IsRelative() also needs non-zero bytes 4 and 5, so an all-zero id is not filled in from base.
  if (IsRelative()) std::memcpy(b, base.b, 4);
}

AmsNetId_ AmsNetId_::GetAbsolute(const AmsNetId_& base) const {
  AmsNetId_ r = *this;
  r.ClearRelative(base);
  return r;
}

AMS_REDUNDANCYMODE AmsNetId_::GetRedundancyMode() const {
  return IsRedundancyNetId() ? static_cast<AMS_REDUNDANCYMODE>(b[3] & 3) : AMS_REDUNDANCYMODE_NONE;
}

AmsNetId_ AmsNetId_::GetActiveRedundancy() const {
  AmsNetId_ r = *this;
  // Clears the two mode bits and keeps the upper six: 7 becomes 4. Other ids are returned
  // unchanged.
  if (IsRedundancyNetId()) r.b[3] &= 0xFC;
  return r;
}

bool AmsNetId_::SetRedundancyMode(AMS_REDUNDANCYMODE mode) {
  if (!IsRedundancyNetId() || mode == AMS_REDUNDANCYMODE_NONE) return false;
  // Only the low two bits of mode are stored, so the rest of byte 3 survives: 4 with mode 2 gives
  // 6.
  b[3] = static_cast<uint8_t>((b[3] & 0xFC) | (mode & 3));
  return true;
}

bool AmsNetId_::operator==(const AmsNetId_& o) const { return std::memcmp(b, o.b, 6) == 0; }

// Compares unsigned bytes from b[0] on, unlike AmsAddr_, whose order starts with the port.
bool AmsNetId_::operator<(const AmsNetId_& o) const { return std::memcmp(b, o.b, 6) < 0; }

int AmsNetId_::Id2String(char* buf, size_t size) const {
  return std::snprintf(buf, size, "%d.%d.%d.%d.%d.%d", b[0], b[1], b[2], b[3], b[4], b[5]);
}

int AmsNetId_::Id2String(char* buf, size_t size, const AmsNetId_& base) const {
  if (!IsRelative()) return Id2String(buf, size);
  return std::snprintf(buf, size, "[%d.%d.%d.%d].%d.%d", base.b[0], base.b[1], base.b[2], base.b[3],
                       b[4], b[5]);
}

AmsNetId_& AmsNetId_::operator=(const char* text) {
  ParseNetId(*this, text);
  return *this;
}

AmsNetId_& AmsNetId_::operator=(const wchar_t* text) {
  ParseNetId(*this, text);
  return *this;
}

int64_t AmsAddr_::AsInt64() const {
  int64_t v;
  // Copying avoids an unaligned or wrongly typed read of the packed struct. The port lands in the
  // top 16 bits.
  std::memcpy(&v, this, sizeof(v));
  return v;
}

AmsRegisterPort::AmsRegisterPort() : AmsRegisterPort(0, "INVALID_PORT") {}

AmsRegisterPort::AmsRegisterPort(uint16_t p, const char* n, int32_t use, uint16_t queue, uint32_t t,
                                 uint32_t f)
    : usePort(use), port(p), queueSize(queue), type(t), flags(f) {
  CopyName(name, n);
}

AmsRegisterR3PortIn::AmsRegisterR3PortIn() : AmsRegisterR3PortIn(0, nullptr) {}

AmsRegisterR3PortIn::AmsRegisterR3PortIn(uint16_t p, const char* n, int32_t use, int32_t unreg,
                                         uint16_t queue, uint32_t t, uint32_t f)
    : usePort(use), port(p), queueSize(queue), type(t), flags(f), unregister(unreg) {
  CopyName(name, n);
}

// The braces zero the NetId; a plain default-initialised AmsNetId_ would be indeterminate.
AmsRegisterTpPortIn::AmsRegisterTpPortIn() : AmsRegisterTpPortIn(0, AmsNetId_{}, nullptr) {}

AmsRegisterTpPortIn::AmsRegisterTpPortIn(uint16_t p, const AmsNetId_& id, const char* n,
                                         int32_t use, int32_t unreg, uint16_t queue, uint32_t t,
                                         uint32_t f)
    : usePort(use), port(p), queueSize(queue), type(t), flags(f), unregister(unreg), netId(id) {
  CopyName(name, n);
}
