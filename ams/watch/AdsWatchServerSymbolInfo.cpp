// ReadWrite 0xF009 of the watch server: the symbol entry of a path. A whole symbol answers its own
// downloaded entry; a path below a symbol answers an entry built for its dynamic entry (location,
// type, name generated back from the entry, the type's comment and GUID), or, for a dereferenced
// pointer or reference to a base type, an entry for the pointed value.
#include <cstring>
#include <string>

#include "ams/watch/AdsWatchServer.h"

namespace {

const char kPointerTo[] = "POINTER TO ";
const char kReferenceTo[] = "REFERENCE TO ";
constexpr uint32_t kGuidBytes = 16;
constexpr uint32_t kNameBuffer = 512;

const char* SkipPrefix(const char* text) {
  if (std::strncmp(text, kPointerTo, sizeof kPointerTo - 1) == 0)
    return text + sizeof kPointerTo - 1;
  if (std::strncmp(text, kReferenceTo, sizeof kReferenceTo - 1) == 0)
    return text + sizeof kReferenceTo - 1;
  return text;
}

// What goes into a built entry.
struct Info {
  uint32_t group = 0, offset = 0, size = 0, dataType = 0, flags = 0;
  std::string name, type, comment;
  const uint8_t* guid = nullptr;
};

}  // namespace

void CAdsWatchServerR3::ReadSymbolInfoByName(const AmsAddr_& source, uint32_t invokeId,
                                             uint32_t readLength, uint32_t writeLength,
                                             const char* path) {
  int error = ADSERR_DEVICE_SYMBOLNOTFOUND;
  uint32_t handle = path ? AdsSearchSymbol(path, writeLength, error) : 0;
  if (!handle) {
    AdsReadWriteRes(source, invokeId, static_cast<uint32_t>(error), 0, nullptr);
    return;
  }
  if (!(handle & ADS_HANDLE_DYNAMIC)) {
    uint32_t idx = handle & ADS_HANDLE_NUMBER_MASK;
    const AdsSymbolEntry* sym =
        idx < m_nStaticHandles ? m_pSymbolData->pHandleArray[idx].pEntry : nullptr;
    if (!sym) {
      AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
      return;
    }
    uint32_t len = sym->entryLength & 0xFFFF;
    AdsReadWriteRes(source, invokeId, 0, readLength < len ? readLength : len, sym);
    return;
  }

  const uint32_t pathLength = static_cast<uint32_t>(strnlen(path, writeLength));
  AdsDynSymbolArrayEntry* d = AdsGetDynSymbolArrayEntry(handle);
  const AdsSymbolEntry* sym = d && d->pSymbol ? d->pSymbol->pEntry : nullptr;
  Info info;
  bool built = false;
  if (d && sym && d->pDatatype) {
    // The value's location: the first step without a type, else the last step.
    const AdsDynSymbolArrayEntry* at = d;
    const AdsDatatypeEntry* type = d->pDatatype;
    bool deref = false;
    for (const AdsDynSymbolArrayEntry* s = d->pNextStep; s; s = s->pNextStep) {
      at = s;
      if (!s->pDatatype) {
        deref = true;
        break;
      }
      type = s->pDatatype;
    }
    info.group = at->iGroup;
    info.offset = at->iOffs;
    info.size = at->size;
    const char* text = (type->flags & ADSDATATYPEFLAG_DATAITEM) || type->arrayDim
                           ? AdsDatatypeType(type)
                           : AdsDatatypeName(type);
    if (deref) text = SkipPrefix(text);
    info.type = text;
    info.dataType = deref ? AdsBaseDatatypeType(text) : type->dataType;
    info.comment = AdsDatatypeComment(type);
    if (type->flags & ADSDATATYPEFLAG_TYPEGUID) {
      info.flags = ADSSYMBOLFLAG_TYPEGUID;
      info.guid = reinterpret_cast<const uint8_t*>(type) + type->entryLength - kGuidBytes;
    }
    char name[kNameBuffer] = "";
    int n = AdsGenerateSymbolName(d, name, sizeof name, nullptr);
    info.name.assign(name, n > 0 ? static_cast<size_t>(n) : 0);
    built = true;
  } else if (d && sym && d->pNextStep && !d->pNextStep->pNextStep) {
    // A pointer or reference to a type without an entry: the pointed value.
    const AdsDynSymbolArrayEntry* step = d->pNextStep;
    const bool pointer = step->iGroup == ADSIGRP_SYM_DEREF_POINTER;
    const char* prefix = pointer ? kPointerTo : kReferenceTo;
    const char* found = std::strstr(AdsSymbolType(sym), prefix);
    if (found) {
      info.group = step->iGroup;
      info.offset = step->iOffs;
      info.size = step->size;
      info.type = found + std::strlen(prefix);
      info.dataType = AdsBaseDatatypeType(info.type.c_str());
      char name[kNameBuffer] = "";
      std::memcpy(name, AdsSymbolName(sym), sym->nameLength < kNameBuffer ? sym->nameLength : 0);
      if (pathLength > sym->nameLength + 1u && d->iOffs >= sym->iOffs) {
        // The member and index path of the pointer inside the symbol's type.
        const AdsDatatypeEntry* symType = AdsGetTypeByName(AdsSymbolType(sym), nullptr, 0);
        if (symType)
          AdsGenerateSymbolName(symType, d->iOffs - sym->iOffs, d->size, nullptr, name, sizeof name,
                                nullptr, false, d->memberIndex, d->memberMultiplier);
      }
      info.name = name;
      if (pointer) info.name += '^';
      built = true;
    }
  }
  if (!built) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SYMBOLNOTFOUND, 0, nullptr);
    AdsReleaseHandle(handle);
    return;
  }

  // The name field has the requested path's length: the generated name cut or padded to it.
  info.name.resize(pathLength, '\0');
  const uint32_t typeLength = static_cast<uint32_t>(info.type.size());
  const uint32_t commentLength = static_cast<uint32_t>(info.comment.size());
  const uint32_t length = static_cast<uint32_t>(sizeof(AdsSymbolEntry)) + pathLength + typeLength +
                          commentLength + 3 + (info.guid ? kGuidBytes : 0);
  if (pathLength > 0xFFFF || typeLength > 0xFFFF || commentLength > 0xFFFF) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
    AdsReleaseHandle(handle);
    return;
  }
  auto* out = static_cast<uint8_t*>(AdsAlloc(length));
  if (!out) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    AdsReleaseHandle(handle);
    return;
  }
  AdsSymbolEntry e{};
  e.entryLength = length;
  e.iGroup = info.group;
  e.iOffs = info.offset;
  e.size = info.size;
  e.dataType = info.dataType;
  e.flags = info.flags;
  e.nameLength = static_cast<uint16_t>(pathLength);
  e.typeLength = static_cast<uint16_t>(typeLength);
  e.commentLength = static_cast<uint16_t>(commentLength);
  uint8_t* p = out;
  std::memcpy(p, &e, sizeof e);
  p += sizeof e;
  for (const std::string* s : {&info.name, &info.type, &info.comment}) {
    if (!s->empty()) std::memcpy(p, s->data(), s->size());
    p += s->size();
    *p++ = 0;
  }
  if (info.guid) std::memcpy(p, info.guid, kGuidBytes);
  AdsReadWriteRes(source, invokeId, 0, readLength < length ? readLength : length, out);
  AdsFree(out);
  AdsReleaseHandle(handle);
}
