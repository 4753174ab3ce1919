// Type helpers of the watch server over the data-type entries of its table: symbol names from
// addresses, the data type at an address, and alignment conversion between two packings. They
// read the tables only. Every walk is bounded by ADS_MAX_DATATYPE_DEPTH levels, so a table whose
// types name each other in a cycle fails the operation instead of recursing without end.
#include <cstdio>
#include <cstring>

#include "ams/watch/AdsWatchServer.h"

namespace {

// The data-type pointer array the helpers look names up in; none finds nothing.
struct Types {
  const AdsDatatypeArrayEntry* array;
  uint32_t count;
  // A null answer covers both an unknown name and an absent array, so callers handle the two
  // alike.
  const AdsDatatypeEntry* Find(const char* name) const {
    return array && count ? AdsFindDatatype(name, array, count) : nullptr;
  }
};

// A given array replaces the table's own, but the count still comes from the table, so it must
// hold at least nDatatypes pointers. Without a table the given array is ignored too.
Types TableTypes(const MvAdsSymbolData* t, const AdsDatatypeArrayEntry* given) {
  if (!t) return {nullptr, 0};
  return {given ? given : t->pDatatypeArray, t->nDatatypes};
}

// Sub items lie back to back, each with its own length, so they can only be reached in order from
// the first.
const AdsDatatypeEntry* NextSubItem(const AdsDatatypeEntry* s) {
  return reinterpret_cast<const AdsDatatypeEntry*>(reinterpret_cast<const uint8_t*>(s) +
                                                   s->entryLength);
}

uint32_t Min(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Product of the element counts of an array type (0 for an empty one or on overflow).
uint32_t ElementCount(const AdsDatatypeEntry* e) {
  // The product is checked after each dimension: 3 by 4 gives 12, while 65536 by 65536 exceeds 32
  // bits and gives 0. Callers treat 0 as nothing to divide by or walk over.
  const AdsDatatypeArrayInfo* info = AdsDatatypeArray(e);
  uint64_t n = 1;
  for (uint16_t d = 0; d < e->arrayDim; ++d) {
    n *= info[d].elements;
    if (n > 0xFFFFFFFFu) return 0;
  }
  return static_cast<uint32_t>(n);
}

// Appends to the text already in a buffer; without a buffer it only counts.
struct Appender {
  // len is the position in the buffer including text found there at the start; added counts only
  // what this appender put in. Without a buffer len starts at 0.
  char* buf;
  uint32_t size;
  uint32_t len;
  uint32_t added = 0;
  Appender(char* b, uint32_t s) : buf(b), size(s), len(b && s ? uint32_t(strnlen(b, s)) : 0) {}
  // The terminator needs a byte of its own: with size 8 and 3 characters present, 4 more fit and 5
  // are refused. A refused text leaves the buffer as it was.
  bool Put(const char* text, size_t n) {
    if (buf) {
      if (len + n >= size) return false;
      std::memcpy(buf + len, text, n);
      buf[len + n] = 0;
    }
    len += static_cast<uint32_t>(n);
    added += static_cast<uint32_t>(n);
    return true;
  }
  bool Put(const char* text) { return Put(text, std::strlen(text)); }
  // Cuts a partly built name back to an earlier length, so that a failed walk leaves no fragment
  // behind.
  void Rewind(uint32_t toLen, uint32_t toAdded) {
    if (buf && toLen < size) buf[toLen] = 0;
    len = toLen;
    added = toAdded;
  }
};

bool StartsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// The data-type form of the name generation; false for failure.
bool NameInType(const AdsDatatypeEntry* type, uint32_t offset, uint32_t size,
                const AdsDatatypeEntry* stop, Appender& ap, const Types& types, bool exact,
                uint32_t index, uint32_t multiplier, int depth) {
  // Each level adds one piece to the name and calls itself for the type found there. A failure can
  // leave pieces already written; undoing them is up to the caller.
  if (!type || depth > ADS_MAX_DATATYPE_DEPTH) return false;
  if (type->arrayDim) {
    const AdsDatatypeArrayInfo* info = AdsDatatypeArray(type);
    if (!ap.Put("[")) return false;
    // The stride shrinks from the whole array to one element, dimension by dimension. For bounds
    // 1..3 and 0..3 with 2-byte elements (24 bytes), offset 14 gives 14 / 8 + 1 = 2, then the
    // remaining 6 gives 6 / 2 + 0 = 3, so "[2,3]" with offset 0 left.
    uint32_t stride = type->size;
    for (uint16_t d = 0; d < type->arrayDim; ++d) {
      if (info[d].elements == 0) return false;
      stride /= info[d].elements;
      if (stride == 0) return false;
      char num[16];
      // The sum wraps as unsigned and is printed as signed, so negative lower bounds come out
      // right: position 2 with lower bound -5 prints -3. The longest text, a comma and eleven
      // characters, fits the buffer.
      int n = std::snprintf(num, sizeof(num), "%s%d", d ? "," : "",
                            static_cast<int32_t>(offset / stride + info[d].lBound));
      if (!ap.Put(num, static_cast<size_t>(n))) return false;
      offset %= stride;
    }
    if (!ap.Put("]")) return false;
  }
  const AdsDatatypeEntry* current = type;
  // A stop type with a single sub item is not opened, so that member is not added to the name.
  if (type->subItems && !(type->subItems == 1 && type == stop)) {
    const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(type);
    // Members can share an offset, which then cannot tell them apart; the index does, as a number
    // with one digit per level. Index 5 with multiplier 6 picks member 2 of 3 and leaves index 1,
    // multiplier 2, which picks member 1 of 2 below. Once the multiplier has reached 0, the offset
    // alone decides.
    uint32_t pick = multiplier ? index % type->subItems : 0;
    if (multiplier) {
      index /= type->subItems;
      multiplier /= type->subItems;
    }
    const AdsDatatypeEntry* taken = nullptr;
    for (uint16_t i = 0; i < type->subItems; ++i, sub = NextSubItem(sub)) {
      if (multiplier && i != pick) continue;
      uint64_t end = uint64_t{sub->offs} + sub->size;
      // The first member ending beyond the offset is taken, even if it starts later; such a gap is
      // caught further down before going deeper. An exact search also demands that the wanted
      // range ends within the member.
      if (end > offset) {
        if (exact && end < uint64_t{offset} + size) return false;
        taken = sub;
        break;
      }
      if (multiplier) break;
    }
    if (taken) {
      if (!ap.Put(".") || !ap.Put(AdsDatatypeName(taken), taken->nameLength)) return false;
      current = taken;
    }
  }
  // A type without an entry ends the walk, since nothing is known about its inside. An exact
  // search then succeeds only if the size reached is the wanted one.
  const AdsDatatypeEntry* m = types.Find(AdsDatatypeType(current));
  if (!m) return !exact || current->size == size;
  // Exact stops at the first type of equal size. Otherwise the walk goes on through types of equal
  // size until the stop type, a smaller type or one without an entry, so a member filling its
  // whole structure is still named.
  if (exact) {
    if (size == m->size) return true;
    if (size > m->size) return false;
  } else if (m == stop || m->size < size) {
    return true;
  }
  // The target of a pointer or reference lies elsewhere in memory, so an offset into the pointer
  // itself names no member.
  if (StartsWith(AdsDatatypeName(m), "POINTER TO ") || (m->flags & ADSDATATYPEFLAG_REFERENCE))
    return false;
  if (offset < current->offs && current != type) return false;
  // The offset becomes relative to the member: 12 in a member starting at 8 goes on as 4. For an
  // array the loop above has already reduced it to an offset within one element.
  uint32_t inner = current == type ? offset : offset - current->offs;
  return NameInType(m, inner, size, stop, ap, types, exact, index, multiplier, depth + 1);
}

// One search serves two questions: the type with a given size, or the type with a given offs
// value.
uint32_t Key(const AdsDatatypeEntry* e, bool byOffset) { return byOffset ? e->offs : e->size; }

// Follows the offset down through arrays and structures until a type starts there, then lets
// compare decide. The answer is the entry a member or element names as its type, never the
// member's own entry.
const AdsDatatypeEntry* TypeAt(const AdsDatatypeEntry* type, uint32_t offset, uint32_t wanted,
                               bool byOffset, const Types& types, int depth) {
  if (!type || depth > ADS_MAX_DATATYPE_DEPTH) return nullptr;
  // An element or member compared at its start: equal answers it, smaller is none, larger goes
  // on inside it.
  auto compare = [&](const AdsDatatypeEntry* e) -> const AdsDatatypeEntry* {
    if (!e) return nullptr;
    uint32_t key = Key(e, byOffset);
    if (key == wanted) return e;
    if (key < wanted) return nullptr;
    // The search stays at the same start, hence offset 0: a structure too large for the wanted key
    // may begin with a member that matches.
    return TypeAt(e, 0, wanted, byOffset, types, depth + 1);
  };
  if (type->arrayDim) {
    uint32_t n = ElementCount(type);
    uint32_t element = n ? type->size / n : 0;
    if (element == 0) return nullptr;
    const AdsDatatypeEntry* e = types.Find(AdsDatatypeType(type));
    if (!e) return nullptr;
    // A remainder means the address lies inside an element. With 8-byte elements, offset 20
    // continues at 4 in the element type, while offset 16 is an element's start and compares the
    // element type itself.
    uint32_t rem = offset % element;
    if (rem) return TypeAt(e, rem, wanted, byOffset, types, depth + 1);
    return compare(e);
  }
  // Only types with at least two sub items are opened; a plain type or a single-member one gives
  // no answer from here.
  if (type->subItems < 2) return nullptr;
  const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(type);
  for (uint16_t i = 0; i < type->subItems; ++i, sub = NextSubItem(sub)) {
    // The first sub item starting at the offset settles the search, even with null; later ones at
    // the same offset are not tried.
    if (sub->offs == offset) return compare(types.Find(AdsDatatypeType(sub)));
    // Testing the start first keeps the unsigned subtraction from wrapping.
    if (sub->offs < offset && offset - sub->offs < sub->size)
      return TypeAt(types.Find(AdsDatatypeType(sub)), offset - sub->offs, wanted, byOffset, types,
                    depth + 1);
  }
  return nullptr;
}

// Alignment of a type under a packing limit; it never exceeds pack. 0 stands for a null type or
// too deep a nesting, and the code using it treats 0 like 1, as no padding.
uint32_t Alignment(const AdsDatatypeEntry* type, uint32_t pack, const Types& types, int depth) {
  if (!type || depth > ADS_MAX_DATATYPE_DEPTH) return 0;
  if (type->flags & ADSDATATYPEFLAG_DATAITEM) {
    const AdsDatatypeEntry* t = types.Find(AdsDatatypeType(type));
    return t ? Alignment(t, pack, types, depth + 1) : Min(type->size, pack);
  }
  // An array aligns like one element. If the element type has no entry, the size of the whole
  // array is used, limited by pack.
  if (type->arrayDim) {
    const AdsDatatypeEntry* t = types.Find(AdsDatatypeType(type));
    return t ? Alignment(t, pack, types, depth + 1) : Min(type->size, pack);
  }
  if (type->subItems) {
    // A structure aligns like its strictest member: 1, 2 and 8 bytes under pack 4 give 1, 2 and 4,
    // so 4. The loop can end once pack is reached because nothing can be larger.
    uint32_t best = 0;
    const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(type);
    for (uint16_t i = 0; i < type->subItems && best < pack; ++i, sub = NextSubItem(sub)) {
      uint32_t a = Alignment(sub, pack, types, depth + 1);
      if (a > best) best = a;
    }
    return best;
  }
  return Min(type->size, pack);
}

// Rounds up to the next multiple: 5 with alignment 4 gives 8. The test on a also keeps an
// alignment of 0 out of the division.
uint64_t RoundUp(uint64_t v, uint32_t a) { return a > 1 ? (v + a - 1) / a * a : v; }

// Aligned size; false when the nesting is too deep.
bool AlignedSize(const AdsDatatypeEntry* type, uint32_t pack, const Types& types, int depth,
                 uint64_t& out) {
  if (!type || depth > ADS_MAX_DATATYPE_DEPTH) return false;
  // An entry that only names another type takes its size from that type. If the name has no entry,
  // the stored size is used as it is.
  bool alias = (type->flags & ADSDATATYPEFLAG_DATATYPE) && type->typeLength && !type->arrayDim;
  if (alias || (type->flags & ADSDATATYPEFLAG_DATAITEM)) {
    const AdsDatatypeEntry* t = types.Find(AdsDatatypeType(type));
    if (!t) {
      out = type->size;
      return true;
    }
    return AlignedSize(t, pack, types, depth + 1, out);
  }
  if (type->arrayDim) {
    const AdsDatatypeEntry* t = types.Find(AdsDatatypeType(type));
    if (!t) {
      out = type->size;
      return true;
    }
    uint64_t element = 0;
    if (!AlignedSize(t, pack, types, depth + 1, element)) return false;
    const AdsDatatypeArrayInfo* info = AdsDatatypeArray(type);
    // The element size already includes its tail padding, so the dimensions can simply be
    // multiplied. An empty dimension gives 0.
    out = element;
    for (uint16_t d = 0; d < type->arrayDim; ++d) out *= info[d].elements;
    return true;
  }
  if (type->subItems) {
    // Members of 1, 4 and 2 bytes under pack 4 end at 1, 8 and 10, and the end is rounded to 12;
    // under pack 1 the size is 7. Rounding the end to the largest alignment keeps the next element
    // of an array aligned.
    uint64_t pos = 0;
    uint32_t largest = 1;
    const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(type);
    for (uint16_t i = 0; i < type->subItems; ++i, sub = NextSubItem(sub)) {
      uint32_t a = Alignment(sub, pack, types, depth + 1);
      uint64_t n = 0;
      if (!AlignedSize(sub, pack, types, depth + 1, n)) return false;
      pos = RoundUp(pos, a) + n;
      if (a > largest) largest = a;
    }
    out = RoundUp(pos, largest);
    return true;
  }
  out = type->size;
  return true;
}

// State of one packing conversion.
struct Aligner {
  uint8_t* dst;
  const uint8_t* src;
  uint32_t packD, packS;
  // The offsets and the pending count are references, so they keep their values for the caller
  // between items. pending bytes directly before both offsets are matched but not yet copied.
  uint32_t& dOff;
  uint32_t& sOff;
  uint32_t& pending;
  const Types& types;

  void Flush() {
    // The run ends at the current offsets, so it is copied from there backwards; this must happen
    // before the offsets move on. memmove allows source and destination of a run to overlap.
    if (pending) std::memmove(dst + dOff - pending, src + sOff - pending, pending);
    pending = 0;
  }
  void Place(uint32_t n, uint32_t aD, uint32_t aS) {
    // Equal padding on both sides extends the run, and the padding bytes are copied along.
    // Different padding ends it: going from pack 1 to 4, a 1-byte and a 4-byte member give padding
    // 0 and 3, so one byte is copied first and the next run goes from source 1 to destination 4.
    uint32_t padD = aD > 1 && dOff % aD ? aD - dOff % aD : 0;
    uint32_t padS = aS > 1 && sOff % aS ? aS - sOff % aS : 0;
    if (padD == padS) {
      pending += padD + n;
    } else {
      Flush();
      pending = n;
    }
    dOff += padD + n;
    sOff += padS + n;
  }
  // Walks the type down to parts without inner structure and hands each to Place. False means a
  // null entry or too deep a nesting; runs flushed by then stay in the destination.
  bool Item(const AdsDatatypeEntry* item, int depth) {
    if (!item || depth > ADS_MAX_DATATYPE_DEPTH) return false;
    if ((item->flags & ADSDATATYPEFLAG_DATATYPE) && !item->arrayDim && item->typeLength) {
      const AdsDatatypeEntry* e = types.Find(AdsDatatypeType(item));
      // A data type naming no entry is skipped: nothing is touched.
      return e ? Item(e, depth + 1) : true;
    }
    if (item->flags & ADSDATATYPEFLAG_DATAITEM) {
      const AdsDatatypeEntry* e = types.Find(AdsDatatypeType(item));
      if (e) return Item(e, depth + 1);
      // Without an entry for its type the member is moved as one piece, with an alignment taken
      // from its own size.
      Place(item->size, Alignment(item, packD, types, depth), Alignment(item, packS, types, depth));
      return true;
    }
    if (item->arrayDim) {
      uint32_t n = ElementCount(item);
      const AdsDatatypeEntry* e = types.Find(AdsDatatypeType(item));
      if (e) {
        // Elements are walked one by one because their inner padding may differ between the
        // packings; where it does not, Place joins them into one run.
        for (uint32_t i = 0; i < n; ++i)
          if (!Item(e, depth + 1)) return false;
      } else if (n) {  // an empty array without an element entry is skipped
        Place(item->size, Min(item->size / n, packD), Min(item->size / n, packS));
      }
      return true;
    }
    if (item->subItems) {
      uint32_t aD = Alignment(item, packD, types, depth);
      uint32_t aS = Alignment(item, packS, types, depth);
      // Zero bytes are placed just to align the structure's start on both sides. The same call
      // after the members adds the tail padding, without which the next array element would begin
      // too early.
      Place(0, aD, aS);
      const AdsDatatypeEntry* sub = AdsDatatypeFirstSubItem(item);
      for (uint16_t i = 0; i < item->subItems; ++i, sub = NextSubItem(sub))
        if (!Item(sub, depth + 1)) return false;
      Place(0, aD, aS);
    }
    return true;
  }
};

}  // namespace

// Appends to the text already in the buffer, so a caller can put a symbol name there first. The
// result is the number of characters added; on failure it is 0 and the earlier text is restored. A
// null buffer just measures.
int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsDatatypeEntry* type, uint32_t offset,
                                             uint32_t size, const AdsDatatypeEntry* stopType,
                                             char* buffer, uint32_t bufferSize,
                                             const AdsDatatypeArrayEntry* types, bool exact,
                                             uint32_t memberIndex, uint32_t memberMultiplier) {
  Appender ap(buffer, bufferSize);
  uint32_t start = ap.len;
  if (!NameInType(type, offset, size, stopType, ap, TableTypes(m_pSymbolData, types), exact,
                  memberIndex, memberMultiplier, 0)) {
    ap.Rewind(start, 0);
    return 0;
  }
  return static_cast<int>(ap.added);
}

int CAdsWatchServerR3::AdsGenerateSymbolName(uint32_t group, uint32_t offset, uint32_t size,
                                             char* buffer, uint32_t bufferSize) {
  if (!m_pSymbolData) return 0;
  for (uint32_t i = 0; i < m_pSymbolData->nSymbols; ++i) {
    const AdsSymbolEntry* s = m_pSymbolData->pSymbolArray[i].pEntry;
    // Testing the start before subtracting avoids wrapping at either end. For a symbol at 100 with
    // 20 bytes, offset 119 matches and 120 does not; a symbol of size 0 never matches.
    if (s->iGroup != group || offset < s->iOffs || offset - s->iOffs >= s->size) continue;
    // This form starts a new name, so old buffer content is dropped. The first symbol holding the
    // address decides; no later one is tried.
    if (buffer && bufferSize) buffer[0] = 0;
    Appender ap(buffer, bufferSize);
    if (!ap.Put(AdsSymbolName(s), s->nameLength)) return 0;
    // A request as large as the symbol or larger is answered with the symbol's name alone.
    if (size >= s->size) return static_cast<int>(ap.added);
    const AdsDatatypeEntry* t = AdsGetTypeByName(AdsSymbolType(s), nullptr, 0);
    if (!t) return 0;
    // Exact, with no table to look names up in: only a member or element of the symbol's own
    // type, of exactly the wanted size, is named.
    if (!NameInType(t, offset - s->iOffs, size, nullptr, ap, Types{nullptr, 0}, true, 0, 0, 0)) {
      ap.Rewind(0, 0);
      return 0;
    }
    return static_cast<int>(ap.added);
  }
  return 0;
}

int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsSymbolEntry* symbol, uint32_t group,
                                             uint32_t offset, uint32_t size, uint32_t nameLength,
                                             const AdsDatatypeEntry* stopType, char* buffer,
                                             uint32_t bufferSize,
                                             const AdsDatatypeArrayEntry* types,
                                             uint32_t memberIndex, uint32_t memberMultiplier) {
  if (!symbol || symbol->iGroup != group || offset < symbol->iOffs ||
      offset - symbol->iOffs >= symbol->size)
    return 0;
  if (buffer && bufferSize) buffer[0] = 0;
  Appender ap(buffer, bufferSize);
  if (!ap.Put(AdsSymbolName(symbol), symbol->nameLength)) return 0;
  // Size alone cannot tell a structure from a single member that fills it, so the expected name
  // length decides. For "MAIN.a" and length 8 the walk goes on and can reach "MAIN.a.b".
  if (size >= symbol->size && symbol->nameLength >= nameLength) return static_cast<int>(ap.added);
  Types tt = TableTypes(m_pSymbolData, types);
  const AdsDatatypeEntry* t = tt.Find(AdsSymbolType(symbol));
  // A symbol whose type has no entry still gets its own name, as nothing finer can be said.
  if (!t) return static_cast<int>(ap.added);
  if (!NameInType(t, offset - symbol->iOffs, size, stopType, ap, tt, false, memberIndex,
                  memberMultiplier, 0)) {
    ap.Rewind(0, 0);
    return 0;
  }
  return static_cast<int>(ap.added);
}

// Rebuilds the name of a dynamic entry: first the part up to the first pointer or reference, then
// one part for each following step of its chain. Where the entry has no data type, only the simple
// one-step cases below can be named.
int CAdsWatchServerR3::AdsGenerateSymbolName(const AdsDynSymbolArrayEntry* entry, char* buffer,
                                             uint32_t bufferSize,
                                             const AdsDatatypeArrayEntry* types) {
  if (!entry || !entry->pSymbol || !entry->pSymbol->pEntry) return 0;
  const AdsSymbolEntry* sym = entry->pSymbol->pEntry;
  Types tt = TableTypes(m_pSymbolData, types);
  uint32_t total = 0;
  if (entry->pDatatype) {
    const AdsDatatypeEntry* stop = tt.Find(AdsDatatypeType(entry->pDatatype));
    int n = AdsGenerateSymbolName(sym, entry->iGroup, entry->iOffs, entry->size, entry->nameLength,
                                  stop, buffer, bufferSize, types, entry->memberIndex,
                                  entry->memberMultiplier);
    if (n <= 0) return 0;
    total = static_cast<uint32_t>(n);
    // This appender starts behind the first part, so added counts the steps alone and is added to
    // total at the end.
    Appender ap(buffer, bufferSize);
    const AdsDatatypeEntry* previous = entry->pDatatype;
    for (const AdsDynSymbolArrayEntry* step = entry->pNextStep; step && total;
         step = step->pNextStep) {
      if (step->iGroup == ADSIGRP_SYM_DEREF_POINTER && !ap.Put("^")) return 0;
      if (step->pDatatype && previous) {
        // The step's offset counts within the target type, whose name is what remains without the
        // prefix: "POINTER TO ST_A" is looked up as "ST_A". A member gives its type's name, a type
        // entry its own.
        const char* text = (previous->flags & ADSDATATYPEFLAG_DATAITEM) ? AdsDatatypeType(previous)
                                                                        : AdsDatatypeName(previous);
        if (StartsWith(text, "POINTER TO ")) text += 11;
        if (StartsWith(text, "REFERENCE TO ")) text += 13;
        if (!NameInType(tt.Find(text), step->iOffs, step->size, nullptr, ap, tt, false,
                        step->memberIndex, step->memberMultiplier, 0))
          total = 0;
      }
      // The next step starts from this step's type. If it is null, the next step can add a "^" but
      // no member name.
      previous = step->pDatatype;
    }
    if (!total) return 0;
    total += ap.added;
  } else if (entry->pNextStep && !entry->pNextStep->pNextStep &&
             std::strstr(AdsSymbolType(sym), "POINTER TO ")) {
    // With no data type and a single step, a pointer symbol is named as its target, so "MAIN.p"
    // becomes "MAIN.p^".
    if (buffer && bufferSize) buffer[0] = 0;
    Appender ap(buffer, bufferSize);
    if (!ap.Put(AdsSymbolName(sym), sym->nameLength) || !ap.Put("^")) return 0;
    total = ap.added;
  } else if (entry->pNextStep && !entry->pNextStep->pNextStep &&
             entry->pNextStep->iGroup == ADSIGRP_SYM_DEREF_REFERENCE &&
             (sym->flags & ADSSYMBOLFLAG_REFERENCE) &&
             StartsWith(AdsSymbolType(sym), "REFERENCE TO ")) {
    // A reference symbol to a type without an entry: its name (a reference step adds nothing).
    if (buffer && bufferSize) buffer[0] = 0;
    Appender ap(buffer, bufferSize);
    if (!ap.Put(AdsSymbolName(sym), sym->nameLength)) return 0;
    total = ap.added;
  } else {
    return 0;
  }
  // The name is cut to the length kept in the entry, where 0 means no limit: 12 characters with a
  // stored length of 8 are ended after the eighth.
  if (entry->nameLength && total > entry->nameLength) {
    total = entry->nameLength;
    if (buffer && total < bufferSize) buffer[total] = 0;
  }
  return static_cast<int>(total);
}

// 0 stands for a null type, too deep a nesting or a size beyond 32 bits; an empty type gives 0 as
// well.
uint32_t CAdsWatchServerR3::AdsGetAlignedSize(const AdsDatatypeEntry* type, uint32_t pack) {
  uint64_t n = 0;
  if (!AlignedSize(type, pack, TableTypes(m_pSymbolData, nullptr), 0, n) || n > 0xFFFFFFFFu)
    return 0;
  return static_cast<uint32_t>(n);
}

uint32_t CAdsWatchServerR3::AdsGetAlignment(const AdsDatatypeEntry* type, uint32_t pack) {
  return Alignment(type, pack, TableTypes(m_pSymbolData, nullptr), 0);
}

// Converts one whole value, starting both sides at offset 0. No buffer sizes are passed, so source
// and destination must each hold the type at its own packing.
int CAdsWatchServerR3::AdsAlignDatatype(const AdsDatatypeEntry* type, void* destination,
                                        const void* source, uint32_t packDestination,
                                        uint32_t packSource) {
  uint32_t dOff = 0, sOff = 0, pending = 0;
  int rc = AdsAlignDatatype2(type, destination, source, packDestination, packSource, dOff, sOff,
                             pending);
  if (rc != 0) return rc;
  Types tt = TableTypes(m_pSymbolData, nullptr);
  // The walk leaves its last run pending, so a second Aligner over the same counters copies it.
  // Without this step the end of the value, or all of it when both packings agree, would not
  // arrive.
  Aligner{static_cast<uint8_t*>(destination),
          static_cast<const uint8_t*>(source),
          packDestination,
          packSource,
          dOff,
          sOff,
          pending,
          tt}
      .Flush();
  return 0;
}

// Offsets and pending belong to the caller, so several items can be converted one after another
// and share a run. The last run is not copied here; whoever calls this has to flush it.
int CAdsWatchServerR3::AdsAlignDatatype2(const AdsDatatypeEntry* item, void* destination,
                                         const void* source, uint32_t packDestination,
                                         uint32_t packSource, uint32_t& destinationOffset,
                                         uint32_t& sourceOffset, uint32_t& pending) {
  Types tt = TableTypes(m_pSymbolData, nullptr);
  Aligner a{static_cast<uint8_t*>(destination),
            static_cast<const uint8_t*>(source),
            packDestination,
            packSource,
            destinationOffset,
            sourceOffset,
            pending,
            tt};
  return a.Item(item, 0) ? 0 : -1;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeBySymbolAddress(uint32_t group,
                                                                     uint32_t offset,
                                                                     uint32_t wanted,
                                                                     bool byOffset) {
  if (!m_pSymbolData) return nullptr;
  for (uint32_t i = 0; i < m_pSymbolData->nSymbols; ++i) {
    const AdsSymbolEntry* s = m_pSymbolData->pSymbolArray[i].pEntry;
    if (s->iGroup != group || offset < s->iOffs || offset - s->iOffs >= s->size) continue;
    Types tt = TableTypes(m_pSymbolData, nullptr);
    const AdsDatatypeEntry* t = tt.Find(AdsSymbolType(s));
    // Searching by size, a wanted size equal to the symbol's gives the symbol's own type, or null
    // if that has no entry. The type is opened only for a wanted value below the symbol's size.
    if (!byOffset && wanted == s->size) return t;
    if (byOffset && t && t->offs == wanted) return t;
    if (t && wanted < s->size) return TypeAt(t, offset - s->iOffs, wanted, byOffset, tt, 0);
    return nullptr;
  }
  return nullptr;
}

const AdsDatatypeEntry* CAdsWatchServerR3::AdsGetTypeBySymbolAddress(const AdsDatatypeEntry* type,
                                                                     uint32_t offset,
                                                                     uint32_t wanted,
                                                                     bool byOffset) {
  // Member and element types are looked up in the current table, so without one the answer is
  // null.
  return TypeAt(type, offset, wanted, byOffset, TableTypes(m_pSymbolData, nullptr), 0);
}
