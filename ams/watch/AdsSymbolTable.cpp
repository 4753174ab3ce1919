// Checks of downloaded symbol tables and the base data-type table. A table comes from an ADS peer,
// so every length, text and nested entry is checked against the bytes that hold it before the
// server's lookups, uploads and type walks are allowed to read it.
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ams/watch/AdsSymbolDef.h"

namespace {

// Texts of an entry at pos: each NUL-terminated inside [0, len).
bool TextsFit(const uint8_t* e, uint64_t& pos, uint64_t len, const uint16_t* lengths, int n) {
  for (int i = 0; i < n; ++i) {
    pos += lengths[i];
    if (pos >= len || e[pos] != 0) return false;
    ++pos;
  }
  return true;
}

bool CheckSymbol(const uint8_t* p, uint64_t avail, uint32_t* walked) {
  if (avail < sizeof(AdsSymbolEntry)) return false;
  AdsSymbolEntry h;
  memcpy(&h, p, sizeof h);
  uint64_t len = h.entryLength & 0xFFFF;
  if (len < sizeof(AdsSymbolEntry) || len > avail) return false;
  uint64_t pos = sizeof(AdsSymbolEntry);
  const uint16_t texts[3] = {h.nameLength, h.typeLength, h.commentLength};
  if (!TextsFit(p, pos, len, texts, 3)) return false;
  if ((h.flags & ADSSYMBOLFLAG_TYPEGUID) && pos + 16 > len) return false;
  *walked = static_cast<uint32_t>(len);
  return true;
}

bool CheckDatatype(const uint8_t* p, uint64_t avail, int depth) {
  if (depth > ADS_MAX_DATATYPE_DEPTH || avail < sizeof(AdsDatatypeEntry)) return false;
  AdsDatatypeEntry h;
  memcpy(&h, p, sizeof h);
  uint64_t len = h.entryLength;
  if (len < sizeof(AdsDatatypeEntry) || len > avail) return false;
  uint64_t pos = sizeof(AdsDatatypeEntry);
  const uint16_t texts[3] = {h.nameLength, h.typeLength, h.commentLength};
  if (!TextsFit(p, pos, len, texts, 3)) return false;
  pos += uint64_t{h.arrayDim} * sizeof(AdsDatatypeArrayInfo);
  if (pos > len) return false;
  for (uint16_t i = 0; i < h.subItems; ++i) {
    if (!CheckDatatype(p + pos, len - pos, depth + 1)) return false;
    uint32_t sub;
    memcpy(&sub, p + pos, sizeof sub);
    pos += sub;
  }
  if ((h.flags & ADSDATATYPEFLAG_TYPEGUID) && pos + 16 > len) return false;
  return true;
}

// The type that a type text leads into when a path is resolved: "REFERENCE TO X" continues in X,
// "POINTER TO X" only through an explicit dereference, so it does not count as nesting.
std::string_view TypeTarget(const char* text) {
  std::string_view t(text);
  constexpr std::string_view ref = "REFERENCE TO ";
  constexpr std::string_view ptr = "POINTER TO ";
  if (t.substr(0, ptr.size()) == ptr) return {};
  if (t.substr(0, ref.size()) == ref) t.remove_prefix(ref.size());
  return t;
}

// Depth of the types that data types name, with a cycle (a type that names itself, directly or
// through others) refused.
class TypeGraph {
 public:
  TypeGraph(const std::vector<const AdsDatatypeEntry*>& types) : m_types(types) {
    m_depth.assign(types.size(), 0);
    m_state.assign(types.size(), 0);
    for (size_t i = 0; i < types.size(); ++i) m_byName.emplace(AdsDatatypeName(types[i]), i);
  }

  bool Check() {
    for (size_t i = 0; i < m_types.size(); ++i)
      if (!Visit(i, 1)) return false;
    return true;
  }

 private:
  bool Visit(size_t i, int level) {
    if (m_state[i] == 2) return level + m_depth[i] <= ADS_MAX_DATATYPE_DEPTH + 1;
    if (m_state[i] == 1 || level > ADS_MAX_DATATYPE_DEPTH) return false;
    m_state[i] = 1;
    int deepest = 0;
    if (!Edges(m_types[i], level, deepest)) return false;
    m_state[i] = 2;
    m_depth[i] = deepest + 1;
    return true;
  }

  // Follows the type text of e and of every nested sub-item.
  bool Edges(const AdsDatatypeEntry* e, int level, int& deepest) {
    std::string_view target = TypeTarget(AdsDatatypeType(e));
    if (!target.empty()) {
      auto it = m_byName.find(target);
      if (it != m_byName.end()) {
        if (!Visit(it->second, level + 1)) return false;
        if (m_depth[it->second] > deepest) deepest = m_depth[it->second];
      }
    }
    const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(e);
    for (uint16_t k = 0; k < e->subItems; ++k) {
      if (!Edges(sub, level, deepest)) return false;
      sub = reinterpret_cast<const AdsDatatypeEntry*>(reinterpret_cast<const uint8_t*>(sub) +
                                                      sub->entryLength);
    }
    return true;
  }

  const std::vector<const AdsDatatypeEntry*>& m_types;
  std::unordered_map<std::string_view, size_t> m_byName;
  std::vector<int> m_depth;
  std::vector<uint8_t> m_state;  // 0 new, 1 on the path, 2 done
};

// Decimal length inside "NAME(n)" starting at text; false when there is none or it is too big.
bool ParenLength(const char* text, uint64_t& n) {
  if (*text != '(') return false;
  ++text;
  n = 0;
  const char* start = text;
  while (*text >= '0' && *text <= '9') {
    n = n * 10 + static_cast<uint64_t>(*text - '0');
    if (n > 0xFFFFFFF) return false;
    ++text;
  }
  return text != start;
}

struct BaseType {
  const char* name;
  uint32_t size;
  uint32_t id;
};
constexpr BaseType kBaseTypes[] = {
    {"BOOL", 1, 33},  {"BYTE", 1, 17}, {"USINT", 1, 17}, {"SINT", 1, 16},
    {"WORD", 2, 18},  {"UINT", 2, 18}, {"INT", 2, 2},    {"DWORD", 4, 19},
    {"UDINT", 4, 19}, {"DINT", 4, 3},  {"LWORD", 8, 21}, {"ULINT", 8, 21},
    {"LINT", 8, 20},  {"REAL", 4, 4},  {"LREAL", 8, 5},  {"LTIME", 8, 65},
};

}  // namespace

bool AdsCheckSymbolTable(const uint8_t* symbols, uint32_t symSize, uint32_t symCount,
                         const uint8_t* datatypes, uint32_t dtSize, uint32_t dtCount,
                         const char** why) {
  const char* dummy;
  if (!why) why = &dummy;
  uint64_t offs = 0;
  uint32_t n = 0;
  while (offs < symSize) {
    uint32_t len = 0;
    if (!CheckSymbol(symbols + offs, symSize - offs, &len)) {
      *why = "symbol entry outside the table";
      return false;
    }
    offs += len;
    ++n;
  }
  if (n != symCount) {
    *why = "symbol count does not match the entries";
    return false;
  }
  std::vector<const AdsDatatypeEntry*> types;
  offs = 0;
  while (offs < dtSize) {
    if (!CheckDatatype(datatypes + offs, dtSize - offs, 0)) {
      *why = "data-type entry outside the table";
      return false;
    }
    const auto* e = reinterpret_cast<const AdsDatatypeEntry*>(datatypes + offs);
    types.push_back(e);
    offs += e->entryLength;
  }
  if (types.size() != dtCount) {
    *why = "data-type count does not match the entries";
    return false;
  }
  if (!TypeGraph(types).Check()) {
    *why = "data types nest too deep or name themselves";
    return false;
  }
  return true;
}

uint32_t AdsBaseDatatypeSize(const char* name) {
  if (!name) return 4;
  for (const BaseType& t : kBaseTypes)
    if (strcmp(name, t.name) == 0) return t.size;
  size_t len = strlen(name);
  uint64_t n = 0;
  if (strncmp(name, "STRING", 6) == 0) {
    if (len == 6) return 81;
    if (len < 9 || !ParenLength(name + 6, n)) return 4;
    return static_cast<uint32_t>(n + 1);
  }
  if (strncmp(name, "WSTRING", 7) == 0) {
    if (len == 7) return 324;
    if (len < 9 || !ParenLength(name + 7, n)) return 4;
    return static_cast<uint32_t>(4 * n + 4);
  }
  return 4;
}

uint32_t AdsBaseDatatypeType(const char* name) {
  if (!name) return 65;
  for (const BaseType& t : kBaseTypes)
    if (strcmp(name, t.name) == 0) return t.id;
  if (strncmp(name, "STRING", 6) == 0) return 30;
  if (strncmp(name, "WSTRING", 7) == 0) return 31;
  return 65;
}

const AdsDatatypeEntry* AdsFindDatatype(const char* name, const AdsDatatypeArrayEntry* array,
                                        uint32_t count) {
  if (!name || !array) return nullptr;
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = strcmp(name, AdsDatatypeName(array[mid]));
    if (c == 0) return array[mid];
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

uint32_t AdsDatatypeSize(const char* name, const AdsDatatypeArrayEntry* array, uint32_t count) {
  const AdsDatatypeEntry* e = AdsFindDatatype(name, array, count);
  return e ? e->size : AdsBaseDatatypeSize(name);
}
