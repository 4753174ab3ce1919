// Test-side builder of symbol tables in the download format: symbol entries, nested data-type
// entries and the 24-byte header, byte by byte as a producer sends them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ams/watch/AdsSymbolDef.h"

namespace symtest {

using Bytes = std::vector<uint8_t>;

// Shifting writes the lowest byte first whatever the byte order of the host: 0x4020 becomes 20 40
// 00 00.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void PutText(Bytes& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
}
// Overwrites four bytes that must already be there, so `at + 4` may not exceed the size. It copies
// in host order and so agrees with Put32 only on a little-endian host.
inline void Set32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

struct Sym {
  std::string name, type, comment;
  uint32_t group = 0x4020, offset = 0, size = 4, dataType = 3, flags = 0;
};

// The entry's own length comes first but is known last, so a zero holds its place until the end.
// The fixed part takes 30 bytes; name "A", type "INT" and no comment add 2 + 4 + 1, which gives
// 37.
inline Bytes SymbolEntry(const Sym& s) {
  Bytes b;
  Put32(b, 0);
  Put32(b, s.group);
  Put32(b, s.offset);
  Put32(b, s.size);
  Put32(b, s.dataType);
  Put32(b, s.flags);
  // The stored lengths leave out the zero byte that PutText adds, so a reader steps over length +
  // 1 bytes per text.
  Put16(b, static_cast<uint16_t>(s.name.size()));
  Put16(b, static_cast<uint16_t>(s.type.size()));
  Put16(b, static_cast<uint16_t>(s.comment.size()));
  PutText(b, s.name);
  PutText(b, s.type);
  PutText(b, s.comment);
  if (s.flags & ADSSYMBOLFLAG_TYPEGUID) b.insert(b.end(), 16, 0xAB);
  Set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

struct Dt {
  std::string name, type, comment;
  uint32_t size = 4, offs = 0, dataType = 65, flags = ADSDATATYPEFLAG_DATATYPE;
  std::vector<AdsDatatypeArrayInfo> dims;
  std::vector<Dt> subs;
};

inline Dt D(std::string name, std::string type, uint32_t size, uint32_t offs = 0,
            uint32_t flags = ADSDATATYPEFLAG_DATATYPE, std::vector<AdsDatatypeArrayInfo> dims = {},
            std::vector<Dt> subs = {}) {
  Dt d;
  d.name = std::move(name);
  d.type = std::move(type);
  d.size = size;
  d.offs = offs;
  d.flags = flags;
  d.dims = std::move(dims);
  d.subs = std::move(subs);
  return d;
}

// Recursive: a sub-entry is a complete entry with its own length, and its bytes count in the
// length of the parent.
inline Bytes DatatypeEntry(const Dt& d) {
  Bytes b;
  for (uint32_t v : {0u, 1u, 0u, 0u, d.size, d.offs, d.dataType, d.flags}) Put32(b, v);
  Put16(b, static_cast<uint16_t>(d.name.size()));
  Put16(b, static_cast<uint16_t>(d.type.size()));
  Put16(b, static_cast<uint16_t>(d.comment.size()));
  Put16(b, static_cast<uint16_t>(d.dims.size()));
  Put16(b, static_cast<uint16_t>(d.subs.size()));
  PutText(b, d.name);
  PutText(b, d.type);
  PutText(b, d.comment);
  for (const auto& a : d.dims) {
    Put32(b, a.lBound);
    Put32(b, a.elements);
  }
  for (const auto& s : d.subs) {
    Bytes e = DatatypeEntry(s);
    b.insert(b.end(), e.begin(), e.end());
  }
  // The GUID comes after the nested entries, so it is found only by stepping over all of them.
  if (d.flags & ADSDATATYPEFLAG_TYPEGUID) b.insert(b.end(), 16, 0xCD);
  Set32(b, 0, static_cast<uint32_t>(b.size()));
  return b;
}

// The whole download: header, symbol entries, data-type entries.
inline Bytes Table(const std::vector<Sym>& syms, const std::vector<Dt>& dts, uint32_t maxDyn = 16,
                   uint32_t onlineChange = 0) {
  // Both bodies are built before the header, which needs their byte sizes.
  Bytes s, d;
  for (const auto& x : syms) {
    Bytes e = SymbolEntry(x);
    s.insert(s.end(), e.begin(), e.end());
  }
  for (const auto& x : dts) {
    Bytes e = DatatypeEntry(x);
    d.insert(d.end(), e.begin(), e.end());
  }
  Bytes b;
  Put32(b, static_cast<uint32_t>(syms.size()));
  Put32(b, static_cast<uint32_t>(s.size()));
  // Counts top-level entries only; nested ones show up just in the byte size that follows.
  Put32(b, static_cast<uint32_t>(dts.size()));
  Put32(b, static_cast<uint32_t>(d.size()));
  Put32(b, maxDyn);
  Put32(b, onlineChange);
  b.insert(b.end(), s.begin(), s.end());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}

}  // namespace symtest
