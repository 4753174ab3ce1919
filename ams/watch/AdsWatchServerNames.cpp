// Lookups by name and the path syntax of the watch server: whole symbols by their upper-cased
// name, and paths below a symbol (members, array indices, oversampled arrays, dereferenced
// pointers and references, bit members) resolved to dynamic entries taken from the free list and
// shared by reference count. Also the by-name ReadWrite groups 0xF003 (handle), 0xF004 (value),
// 0xF007 (location) and 0xF011 (data type); 0xF009 (symbol entry by name) has a file of its own.
// Further pools of dynamic entries come from a heap hook (AdsAllocPool), within kMaxPoolBytes per
// table.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ams/watch/AdsWatchServer.h"

namespace {

// Longest path that is looked up.
constexpr uint32_t kMaxPath = 529;
// Longest data-type name of 0xF011.
constexpr uint32_t kMaxTypeName = 499;
// Most array dimensions an index form may address.
constexpr uint16_t kMaxDims = 64;
// Bytes of one pool entry: the entry and its pointer-array slot.
constexpr uint64_t kDynPoolEntryBytes = sizeof(AdsDynSymbolArrayEntry) + sizeof(void*);

const char kPointerTo[] = "POINTER TO ";
const char kReferenceTo[] = "REFERENCE TO ";

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Changes ASCII letters only; other bytes stay as they are, whatever the locale.
void UpperCase(char* s) {
  for (; *s; ++s)
    if (*s >= 'a' && *s <= 'z') *s = static_cast<char>(*s - 'a' + 'A');
}

// One index exactly as "%d" prints it, followed by ',' or (after the last) ']'. Advances p past
// that character.
bool ParseIndex(const char*& p, bool last, int64_t& value) {
  const char* q = p;
  bool negative = *q == '-';
  if (negative) ++q;
  if (*q < '0' || *q > '9') return false;
  if (*q == '0' && q[1] >= '0' && q[1] <= '9') return false;  // a leading zero
  if (negative && *q == '0') return false;                    // "-0"
  int64_t v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + (*q - '0');
    // The limit lets -2147483648 through; the same number without a sign is refused below, once
    // the sign is known. Stopping here also keeps v from overflowing, however many digits follow.
    if (v > 0x80000000LL) return false;
  }
  if (*q != (last ? ']' : ',')) return false;
  value = negative ? -v : v;
  if (value > 0x7FFFFFFFLL) return false;
  p = q + 1;
  return true;
}

// Returns 0 when a dimension is empty or the product exceeds 32 bits, and ParseIndices then gives
// up. Testing after each factor keeps the 64-bit product from wrapping.
uint32_t ElementProduct(uint16_t dims, const AdsDatatypeArrayInfo* info) {
  uint64_t n = 1;
  for (uint16_t d = 0; d < dims; ++d) {
    n *= info[d].elements;
    if (n > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

// Binary search, which works only while pSymbolArray is sorted by strcmp on upper-case names. The
// key is built in m_scratch, so whatever a caller had there is lost; name itself needs no
// terminator.
AdsSymbolArrayEntry* CAdsWatchServerR3::LookupSymbol(const char* name, uint32_t length) {
  if (!m_pSymbolData || !m_pSymbolData->nSymbols || length > kMaxPath) return nullptr;
  char* key = reinterpret_cast<char*>(m_scratch);
  std::memcpy(key, name, length);
  key[length] = 0;
  UpperCase(key);
  uint32_t lo = 0, hi = m_pSymbolData->nSymbols;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    AdsSymbolArrayEntry* rec = &m_pSymbolData->pSymbolArray[mid];
    int c = std::strcmp(key, AdsSymbolName(rec->pEntry));
    if (c == 0) return rec;
    if (c < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

const AdsSymbolEntry* CAdsWatchServerR3::AdsGetSymbolByName(const char* name) {
  size_t n = name ? std::strlen(name) : 0;
  if (!name || n > kMaxPath) return nullptr;
  AdsSymbolArrayEntry* rec = LookupSymbol(name, static_cast<uint32_t>(n));
  return rec ? rec->pEntry : nullptr;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeByName(const char* name,
                                                            const AdsDatatypeArrayEntry* array,
                                                            uint32_t count) {
  if (!array) {
    if (!m_pSymbolData) return nullptr;
    array = m_pSymbolData->pDatatypeArray;
    count = m_pSymbolData->nDatatypes;
  }
  return AdsFindDatatype(name, array, count);
}

// Adds the byte position of an element to offset, the last dimension varying fastest. indices
// count from 0, without the lower bounds. For 3 by 4 elements of 2 bytes, indices 1 and 3 give 3*2
// + 1*8 = 14. offset is left alone on failure.
bool CAdsWatchServerR3::AdsCalcArrayOffs(uint32_t dimensions, uint32_t elementSize,
                                         const AdsDatatypeArrayInfo* arrayInfo,
                                         const int32_t* indices, uint32_t& offset) {
  uint64_t stride = elementSize;
  uint64_t add = 0;
  for (uint32_t d = dimensions; d-- > 0;) {
    if (indices[d] < 0 || static_cast<uint32_t>(indices[d]) >= arrayInfo[d].elements) return false;
    add += stride * static_cast<uint32_t>(indices[d]);
    stride *= arrayInfo[d].elements;
  }
  if (add + offset > 0xFFFFFFFFu) return false;
  offset += static_cast<uint32_t>(add);
  return true;
}

// The way back from a running element number to indices, here with the lower bounds added; size is
// the element count of the whole array. For 3 by 4 elements with lower bounds 1 and 0, number 7
// gives 12/3 = 4, then 7/4 = 1 and so index 2, and the remainder 3 gives index 3.
bool CAdsWatchServerR3::AdsCalcArrayDim(uint32_t linearIndex, uint32_t dimensions, uint32_t size,
                                        const AdsDatatypeArrayInfo* arrayInfo, int32_t* indices) {
  for (uint32_t d = 0; d < dimensions; ++d) {
    if (arrayInfo[d].elements == 0) return false;
    size /= arrayInfo[d].elements;
    if (size == 0) return false;
    uint32_t i = linearIndex / size;
    if (i >= arrayInfo[d].elements) return false;
    indices[d] = static_cast<int32_t>(i + arrayInfo[d].lBound);
    linearIndex %= size;
  }
  return true;
}

// Takes the first free entry, gives it one reference and resets what its former use left behind;
// the handle stays. arrayLeaf only selects the message text, and error is written only when
// nothing is free.
AdsDynSymbolArrayEntry* CAdsWatchServerR3::TakeDynEntry(bool arrayLeaf, int& error) {
  if (!m_pSymbolData || m_freeList.next == &m_freeList) {
    error = ADSERR_DEVICE_NOMOREHDLS;
    Report(20, arrayLeaf ? "CAdsWatchServerR3::AdsParseSymbol no more handles!"
                         : "CAdsWatchServerR3::AdsParseSymbol no more unused handles!");
    return nullptr;
  }
  // The cast needs link to be the first member of the entry, as does the list walk in
  // AdsSearchSymbol.
  auto* d = reinterpret_cast<AdsDynSymbolArrayEntry*>(m_freeList.next);
  ListUnlink(&d->link);
  ListInit(&d->link);
  ++d->refCount;
  d->pData = nullptr;
  d->iGroup = d->iOffs = d->size = d->nameLength = 0;
  d->pSymbol = nullptr;
  d->pDatatype = nullptr;
  d->ovElements = d->ovElementSize = 0;
  d->memberIndex = d->memberMultiplier = 0;
  d->pNextStep = nullptr;
  uint32_t before = m_nDynSymbolsInUse++;
  // Asks for more once 100 or fewer entries are left: with 1000 entries, the call that brings the
  // use to 900 does so. d is already off the list, so a failed growth does not harm this call.
  if (before + 101 >= m_pSymbolData->nDynSymbols) AdsIncreaseDynSymPool();
  return d;
}

// The list of the record is what AdsSearchSymbol scans for entries to share. Without a record, as
// for the part behind a dereference, the entry stays out of such lists.
void CAdsWatchServerR3::LinkDynEntry(AdsSymbolArrayEntry* record, AdsDynSymbolArrayEntry* d) {
  d->pSymbol = record;
  if (record) {
    ListUnlink(&d->link);
    ListAppend(record->dynList.next, &d->link);  // at the head
  }
}

// Builds a chain of two parts: p describes the pointer itself, with its group and offset, and step
// describes what lies behind it. ResolveHandle loads the pointer at p and adds the step's iOffs.
// An empty after means that the target itself is wanted. The head p is returned and owns the
// chain.
AdsDynSymbolArrayEntry* CAdsWatchServerR3::ParseDereference(AdsSymbolArrayEntry* record,
                                                            const char* name, const char* target,
                                                            const char* after, uint32_t stepGroup,
                                                            uint32_t group, uint32_t offset,
                                                            int& error) {
  AdsDynSymbolArrayEntry* step;
  if (*after) {
    // Offsets behind a pointer count from the loaded address, so parsing starts again at 0, and
    // the null record keeps the step out of the symbol's list.
    step = AdsParseSymbol(nullptr, name, target, after, stepGroup, 0, error);
    if (!step) return nullptr;
  } else {
    step = TakeDynEntry(false, error);
    if (!step) return nullptr;
    step->iGroup = stepGroup;
    step->size = m_pSymbolData ? AdsDatatypeSize(target, m_pSymbolData->pDatatypeArray,
                                                 m_pSymbolData->nDatatypes)
                               : AdsBaseDatatypeSize(target);
    step->pSymbol = record;
  }
  AdsDynSymbolArrayEntry* p = TakeDynEntry(false, error);
  if (!p) {
    // Gives back the step and any chain behind it, which nothing else refers to yet.
    AdsReleaseHandle(step->handle);
    return nullptr;
  }
  p->iGroup = group;
  p->iOffs = offset;
  p->size = sizeof(void*);
  p->pDatatype = AdsGetTypeByName(target, nullptr, 0);
  p->pNextStep = step;
  LinkDynEntry(record, p);
  return p;
}

// Resolves an index list such as [2,3] against the dimensions of type and either takes an entry
// for the element or parses on behind the bracket. Malformed text returns null with error
// untouched; an index outside the bounds sets an error of its own.
AdsDynSymbolArrayEntry* CAdsWatchServerR3::ParseIndices(AdsSymbolArrayEntry* record,
                                                        const char* name,
                                                        const AdsDatatypeEntry* type,
                                                        const AdsDatatypeEntry* entryType,
                                                        const char* rest, uint32_t group,
                                                        uint32_t offset, int& error) {
  uint16_t dims = type->arrayDim;
  if (dims == 0 || dims > kMaxDims || *rest != '[') return nullptr;
  const AdsDatatypeArrayInfo* info = AdsDatatypeArray(type);
  uint32_t n = ElementProduct(dims, info);
  if (n == 0) return nullptr;
  int32_t idx[kMaxDims];
  const char* p = rest + 1;
  for (uint16_t d = 0; d < dims; ++d) {
    int64_t v = 0;
    if (!ParseIndex(p, d + 1 == dims, v)) return nullptr;
    int64_t rel = v - static_cast<int32_t>(info[d].lBound);
    // An index outside the range becomes -1, which AdsCalcArrayOffs refuses, so the client learns
    // of a bad index and not of an unknown symbol. With lower bound 5, index 7 becomes 2 and index
    // 4 becomes -1.
    idx[d] = rel < 0 || rel > 0x7FFFFFFF ? -1 : static_cast<int32_t>(rel);
  }
  uint32_t element = type->size / n;
  if (!AdsCalcArrayOffs(dims, element, info, idx, offset)) {
    error = ADSERR_DEVICE_INVALIDARRAYIDX;
    Report(20, "CAdsWatchServerR3::AdsParseSymbol invalid array index!");
    return nullptr;
  }
  if (*p) return AdsParseSymbol(record, name, AdsDatatypeType(type), p, group, offset, error);
  AdsDynSymbolArrayEntry* e = TakeDynEntry(true, error);
  if (!e) return nullptr;
  e->iGroup = group;
  e->iOffs = offset;
  e->size = element;
  e->pDatatype = entryType;
  LinkDynEntry(record, e);
  return e;
}

// Works through rest piece by piece: a dereference, an index list or a member name moves offset
// on, and the remaining text goes to a further call with the type found. The last piece takes the
// entry. Null with error untouched means that the path does not fit the types, so the first caller
// must set error beforehand.
AdsDynSymbolArrayEntry* CAdsWatchServerR3::AdsParseSymbol(AdsSymbolArrayEntry* record,
                                                          const char* name, const char* typeName,
                                                          const char* rest, uint32_t group,
                                                          uint32_t offset, int& error) {
  if (!m_pSymbolData || !typeName || !rest) return nullptr;
  if (*rest == '^' && StartsWith(typeName, kPointerTo))
    return ParseDereference(record, name, typeName + sizeof(kPointerTo) - 1, rest + 1,
                            ADSIGRP_SYM_DEREF_POINTER, group, offset, error);
  // A reference is followed without a '^' in the path, so rest is handed on unchanged.
  if (record && record->pEntry && (record->pEntry->flags & ADSSYMBOLFLAG_REFERENCE) &&
      StartsWith(typeName, kReferenceTo))
    return ParseDereference(record, name, typeName + sizeof(kReferenceTo) - 1, rest,
                            ADSIGRP_SYM_DEREF_REFERENCE, group, offset, error);
  const AdsDatatypeEntry* type = AdsGetTypeByName(typeName, nullptr, 0);
  if (!type) return nullptr;
  if (type->arrayDim && *rest == '[') {
    if (type->arrayDim == 1 && (rest[1] == 'T' || rest[1] == 't')) {
      // Oversampling: every element at once.
      const char* close = std::strchr(rest, ']');
      const char* after = close ? close + 1 : "";
      uint32_t c = AdsDatatypeArray(type)[0].elements;
      if (c == 0) return nullptr;
      // Size of one element, in bytes if the array divides evenly and otherwise in bits: 40 bytes
      // for 10 elements give 4, while 2 bytes for 16 elements give 2*8/16 = 1.
      uint32_t s =
          type->size % c ? static_cast<uint32_t>(uint64_t{type->size} * 8 / c) : type->size / c;
      AdsDynSymbolArrayEntry* e;
      if (*after) {
        e = AdsParseSymbol(record, name, AdsDatatypeType(type), after, group, offset, error);
        if (!e) return nullptr;
      } else {
        e = TakeDynEntry(true, error);
        if (!e) return nullptr;
        e->iGroup = group;
        e->iOffs = offset;
        e->size = s;
        e->pDatatype = type;
        LinkDynEntry(record, e);
      }
      // For a path like a[T].x the entry describes x in the first element, while these two fields
      // keep the count and size of the array elements around it.
      e->ovElements = c;
      e->ovElementSize = s;
      return e;
    }
    return ParseIndices(record, name, type, type, rest, group, offset, error);
  }
  if (!type->subItems || *rest != '.') return nullptr;
  const char* text = rest + 1;
  const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(type);
  uint16_t number = 0;
  // Sub-items have varying lengths, so the walk has to go from one to the next by entryLength and
  // cannot index them.
  for (; number < type->subItems; ++number) {
    size_t len = sub->nameLength;
    // The value 1 marks text shorter than the member name, which keeps text[len] from being read
    // behind the terminator. The character after the name must end it, or a member Pos would match
    // the text Position.
    char next = std::strlen(text) >= len ? text[len] : 1;
    if (len && next != 1 && strncasecmp(text, AdsDatatypeName(sub), len) == 0 &&
        (next == 0 || next == '.' || next == '[' || next == '^'))
      break;
    sub = reinterpret_cast<const AdsDatatypeEntry*>(reinterpret_cast<const uint8_t*>(sub) +
                                                    sub->entryLength);
  }
  if (number == type->subItems) return nullptr;
  uint32_t byteOffset = offset;
  if (uint64_t{offset} + sub->offs > 0xFFFFFFFFu) return nullptr;
  offset += sub->offs;
  const char* after = text + sub->nameLength;
  const char* subType = AdsDatatypeType(sub);
  AdsDynSymbolArrayEntry* e = nullptr;
  // The dimensions are taken from the member entry itself. If it has none, the bracket is left to
  // the lookup by type name further down.
  if (*after == '[' && sub->arrayDim) {
    e = ParseIndices(record, name, sub, sub, after, group, offset, error);
  } else if (*after == '^' && StartsWith(subType, kPointerTo)) {
    return ParseDereference(record, name, subType + sizeof(kPointerTo) - 1, after + 1,
                            ADSIGRP_SYM_DEREF_POINTER, group, offset, error);
  } else if ((sub->flags & ADSDATATYPEFLAG_REFERENCE) && StartsWith(subType, kReferenceTo)) {
    return ParseDereference(record, name, subType + sizeof(kReferenceTo) - 1, after,
                            ADSIGRP_SYM_DEREF_REFERENCE, group, offset, error);
  } else if (*after) {
    e = AdsParseSymbol(record, name, subType, after, group, offset, error);
  } else {
    e = TakeDynEntry(false, error);
    if (!e) return nullptr;
    e->iGroup = group;
    e->iOffs = offset;
    e->size = sub->size;
    e->pDatatype = sub;
    // For a bit member offs counts bits, so the byte offset of the structure is multiplied by 8:
    // 16 bytes and bit 11 give 139. The lowest bit of the group marks such bit offsets; a group
    // that has it already keeps the plain sum.
    if ((sub->flags & ADSDATATYPEFLAG_BITVALUES) && !(group & 1)) {
      e->iGroup = group | 1;
      e->iOffs = byteOffset * 8 + sub->offs;
    }
    LinkDynEntry(record, e);
    e->memberIndex = number;
    e->memberMultiplier = 1;
    return e;
  }
  if (!e) return nullptr;
  // A multiplier of 0 means that no member number has been stored yet, as after an array element.
  if (e->memberMultiplier == 0) {
    e->memberIndex = number;
    e->memberMultiplier = 1;
  } else {
    // Packs the member numbers of all levels into one, the outer level in the remainder. If inner
    // member 1 lies in member 2 of a type with 3 members, the result is 3*1 + 2 = 5 with
    // multiplier 3; 5 % 3 gives back 2 and 5 / 3 gives 1.
    e->memberIndex = type->subItems * e->memberIndex + number;
    e->memberMultiplier *= type->subItems;
  }
  return e;
}

// Returns a handle, or 0 on failure. A whole symbol gives its static handle, which is not counted;
// other paths give a dynamic handle with one reference that must later go to AdsReleaseHandle.
// error is written only for particular failures, so it needs a value before the call.
uint32_t CAdsWatchServerR3::AdsSearchSymbol(const char* name, uint32_t length, int& error) {
  if (!m_pSymbolData || !m_pSymbolData->nSymbols || length > kMaxPath || !name) return 0;
  char path[kMaxPath + 1];
  std::memcpy(path, name, length);
  path[length] = 0;
  // A terminator inside the given length ends the path, so it may be sent with or without one.
  length = static_cast<uint32_t>(std::strlen(path));
  AdsSymbolArrayEntry* rec = LookupSymbol(path, length);
  if (rec && !(rec->pEntry->flags & ADSSYMBOLFLAG_REFERENCE)) return rec->handle;
  if (rec && StartsWith(AdsSymbolType(rec->pEntry), kReferenceTo)) {
    const char* target = AdsSymbolType(rec->pEntry) + sizeof(kReferenceTo) - 1;
    // A symbol that is itself a reference gets a dynamic handle: e stands for the place of the
    // reference and d for its target, so that a read goes through to the target.
    AdsDynSymbolArrayEntry* e = TakeDynEntry(false, error);
    if (!e) return 0;
    e->iGroup = rec->pEntry->iGroup;
    e->iOffs = rec->pEntry->iOffs;
    e->size = rec->pEntry->size;
    e->nameLength = length;
    e->pDatatype = AdsGetTypeByName(target, nullptr, 0);
    int spare = 0;
    AdsDynSymbolArrayEntry* d = TakeDynEntry(false, spare);
    if (d) {
      d->iGroup = ADSIGRP_SYM_DEREF_REFERENCE;
      d->size = AdsDatatypeSize(target, m_pSymbolData->pDatatypeArray, m_pSymbolData->nDatatypes);
      d->pSymbol = rec;
      e->pNextStep = d;
    }
    LinkDynEntry(rec, e);
    return e->handle;
  }
  uint32_t cut = length;
  rec = nullptr;
  // Tries the longest prefix first. For MAIN.st.a[2] these are MAIN.st.a, MAIN.st and MAIN; the
  // first that is a symbol wins and the rest is parsed by its type. cut stops at 1, so an empty
  // prefix is not tried.
  while (cut-- > 1) {
    char c = path[cut];
    if (c != '.' && c != '[' && c != '^') continue;
    rec = LookupSymbol(path, cut);
    if (rec) break;
  }
  if (!rec) return 0;
  AdsDynSymbolArrayEntry* e = AdsParseSymbol(rec, path, AdsSymbolType(rec->pEntry), path + cut,
                                             rec->pEntry->iGroup, rec->pEntry->iOffs, error);
  if (!e) return 0;
  e->nameLength = length;
  // An identical entry made before is shared (an oversampled entry never with a single element
  // of the same name length).
  for (AdsDynLink* l = rec->dynList.next; l != &rec->dynList; l = l->next) {
    auto* o = reinterpret_cast<AdsDynSymbolArrayEntry*>(l);
    if (o == e || o->iGroup != e->iGroup || o->iOffs != e->iOffs || o->size != e->size ||
        o->nameLength != e->nameLength || o->pDatatype != e->pDatatype ||
        o->ovElements != e->ovElements || o->ovElementSize != e->ovElementSize)
      continue;
    // The dereference chains must agree step by step and end together; otherwise two paths through
    // the same pointer to different targets could share one handle.
    const AdsDynSymbolArrayEntry* a = o->pNextStep;
    const AdsDynSymbolArrayEntry* b = e->pNextStep;
    while (a && b && a->size == b->size && a->iOffs == b->iOffs && a->nameLength == b->nameLength &&
           a->pDatatype == b->pDatatype) {
      a = a->pNextStep;
      b = b->pNextStep;
    }
    if (a || b) continue;
    // The older entry takes over the reference, and the one just built returns to the free list.
    ++o->refCount;
    AdsReleaseHandle(e->handle);
    return o->handle;
  }
  return e->handle;
}

void CAdsWatchServerR3::ReadWriteByName(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                        uint32_t, uint32_t readLength, uint32_t writeLength,
                                        void* data) {
  const char* path = static_cast<const char*>(data);
  if (!data) writeLength = 0;
  if (group == ADSIGRP_SYM_DT_INFOBYNAMEEX) {
    if (writeLength > kMaxTypeName) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
      return;
    }
    char* key = reinterpret_cast<char*>(m_scratch);
    std::memcpy(key, path, writeLength);
    key[writeLength] = 0;
    UpperCase(key);
    const AdsDatatypeEntry* t = AdsGetTypeByName(key, nullptr, 0);
    if (!t) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
    } else if (readLength == 4) {
      AdsReadWriteRes(source, invokeId, 0, 4, t);
    } else if (readLength >= t->entryLength) {
      AdsReadWriteRes(source, invokeId, 0, t->entryLength, t);
    } else {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    }
    return;
  }
  if (group == ADSIGRP_SYM_INFOBYNAMEEX) {
    ReadSymbolInfoByName(source, invokeId, readLength, writeLength, path);
    return;
  }
  if (group == ADSIGRP_SYM_VALBYNAME) {
    int error = ADSERR_DEVICE_SYMBOLNOTFOUND;
    uint32_t handle = AdsSearchSymbol(path, writeLength, error);
    if (!handle) {
      AdsReadWriteRes(source, invokeId, static_cast<uint32_t>(error), 0, nullptr);
      return;
    }
    ReadValueByHandle(source, invokeId, handle, readLength, true);
    // The handle serves this request only. Releasing it before the read could bring the count to
    // 0, and ResolveHandle would then refuse it.
    AdsReleaseHandle(handle);
    return;
  }
  if (group == ADSIGRP_SYM_HNDBYNAME || group == ADSIGRP_SYM_INFOBYNAME) {
    uint32_t least = group == ADSIGRP_SYM_HNDBYNAME ? 4 : 12;
    if (readLength < least) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    int error = ADSERR_DEVICE_SYMBOLNOTFOUND;
    uint32_t handle = AdsSearchSymbol(path, writeLength, error);
    if (!handle) {
      AdsReadWriteRes(source, invokeId, static_cast<uint32_t>(error), 0, nullptr);
      return;
    }
    const AdsSymbolEntry* sym = nullptr;
    AdsDynSymbolArrayEntry* dyn = nullptr;
    if (handle & ADS_HANDLE_DYNAMIC) {
      dyn = AdsGetDynSymbolArrayEntry(handle);
      if (dyn && dyn->pSymbol) sym = dyn->pSymbol->pEntry;
    } else if ((handle & ADS_HANDLE_NUMBER_MASK) < m_nStaticHandles) {
      sym = m_pSymbolData->pHandleArray[handle & ADS_HANDLE_NUMBER_MASK].pEntry;
    }
    if (group == ADSIGRP_SYM_INFOBYNAME) {
      uint32_t loc[3];
      uint32_t rc = 0;
      if (dyn) {
        loc[0] = dyn->iGroup;
        loc[1] = dyn->iOffs;
        loc[2] = dyn->size;
      } else if (sym) {
        loc[0] = sym->iGroup;
        loc[1] = sym->iOffs;
        loc[2] = sym->size;
      } else {
        rc = ADSERR_DEVICE_INVALIDOFFSET;
      }
      AdsReadWriteRes(source, invokeId, rc, rc ? 0 : 12, rc ? nullptr : loc);
      // The location has been copied out, so the reference can go. The handle answers below keep
      // theirs, because the client goes on using the handle.
      AdsReleaseHandle(handle);
      return;
    }
    if (readLength == 4 || !sym) {
      AdsReadWriteRes(source, invokeId, 0, 4, &handle);
      return;
    }
    // Long form: the handle with the size and type name of the symbol the path starts from.
    const char* typeName = AdsSymbolType(sym);
    uint32_t l = sym->typeLength;
    const AdsDatatypeEntry* t = AdsGetTypeByName(typeName, nullptr, 0);
    // The fixed part is 4 bytes of handle, 4 of size, 2 of name length and 1 terminator, plus 4
    // zero bytes before the name length if the type is unknown. A known type INT thus needs 11 + 3
    // = 14 bytes.
    uint32_t need = (t ? 11u : 15u) + l;
    if (need > kScratchSize || need > readLength) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;  // the handle stays referenced; the client may release it
    }
    uint8_t* out = m_scratch;
    uint32_t size = t ? t->size : sym->size;
    uint16_t l16 = static_cast<uint16_t>(l);
    std::memcpy(out, &handle, 4);
    std::memcpy(out + 4, &size, 4);
    uint32_t at = 8;
    if (!t) {
      std::memset(out + at, 0, 4);
      at += 4;
    }
    std::memcpy(out + at, &l16, 2);
    std::memcpy(out + at + 2, typeName, l);
    out[at + 2 + l] = 0;
    AdsReadWriteRes(source, invokeId, 0, need, out);
    return;
  }
  AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
}

// The memory must be zeroed: a new entry gets only its handle and list link, and TakeDynEntry
// counts refCount up from what it finds.
void* CAdsWatchServerR3::AdsAllocPool(uint32_t bytes) { return std::calloc(bytes, 1); }

void CAdsWatchServerR3::AdsFreePool(void* pool) { std::free(pool); }

// Pools come from the heap hook, not from the router: the request and its confirmation happen
// in one call.
void CAdsWatchServerR3::AdsIncreaseDynSymPool() {
  if (m_bPoolRequestPending || !m_pSymbolData) return;
  MvAdsSymbolData* t = m_pSymbolData;
  // Slot 0 is left out of both the search and the byte count, so the byte limit applies to the
  // added pools only.
  int slot = 1;
  uint64_t used = 0;
  for (; slot < ADS_DYN_POOL_SLOTS && t->pDynPool[slot]; ++slot)
    used += uint64_t{t->nDynPoolEntries[slot]} * kDynPoolEntryBytes;
  if (slot == ADS_DYN_POOL_SLOTS) {
    Report(18, "CAdsWatchServerR3::AdsIncreaseDynSymPool no pool available");
    return;
  }
  uint32_t capacity = t->nDynSymbols;
  uint64_t n = capacity >= ADS_MAX_DYN_SYMBOLS ? 0 : ADS_MAX_DYN_SYMBOLS - capacity;
  // Adds up to four times the present number, cut at ADS_MAX_DYN_SYMBOLS in total: 1000 entries
  // ask for 4000 more and make 5000 if the maximum allows. A table without dynamic entries does
  // not grow.
  if (uint64_t{4} * capacity < n) n = uint64_t{4} * capacity;
  if (n == 0) return;
  char text[96];
  snprintf(text, sizeof text, "CAdsWatchServerR3::AdsIncreaseDynSymPool Req nNewDynSymbols(%d)",
           static_cast<int>(n));
  Report(18, text);
  m_bPoolRequestPending = 1;
  uint64_t bytes = n * kDynPoolEntryBytes;
  void* pool = used + bytes <= kMaxPoolBytes ? AdsAllocPool(static_cast<uint32_t>(bytes)) : nullptr;
  if (!pool) {
    snprintf(text, sizeof text,
             "CAdsWatchServerR3::AdsIncreaseDynSymPool Con Failed! Result(%d), cbLength(%d)",
             static_cast<int>(ADSERR_DEVICE_NOMEMORY), 0);
    Report(20, text);
    m_bPoolRequestPending = 0;
    return;
  }
  Report(17, "CAdsWatchServerR3::AdsIncreaseDynSymPool Con");
  auto* entries = static_cast<AdsDynSymbolArrayEntry*>(pool);
  // The pointer array lies right behind the entries in the same block, which is why
  // kDynPoolEntryBytes includes a pointer for each entry.
  auto** pointers = reinterpret_cast<AdsDynSymbolArrayEntry**>(entries + n);
  for (uint32_t j = 0; j < n; ++j) {
    AdsDynSymbolArrayEntry* e = &entries[j];
    // Numbers go on from the old total, matching the way AdsGetDynSymbolArrayEntry subtracts pool
    // sizes. This holds only while nDynSymbols equals the sum of the pool sizes.
    e->handle = uint32_t{m_nSymVersion} << 24 | ADS_HANDLE_DYNAMIC | (capacity + j);
    pointers[j] = e;
    ListAppend(&m_freeList, &e->link);
  }
  t->pDynPool[slot] = entries;
  t->pDynPoolArray[slot] = pointers;
  t->nDynPoolEntries[slot] = static_cast<uint32_t>(n);
  t->nDynSymbols = capacity + static_cast<uint32_t>(n);
  m_bPoolRequestPending = 0;
}

// No router request is ever sent, so no confirmation is expected; one that arrives anyway only
// clears the pending mark.
void CAdsWatchServerR3::AdsIncreaseDynSymPoolCon(uint32_t, uint32_t, const void*) {
  m_bPoolRequestPending = 0;
}
