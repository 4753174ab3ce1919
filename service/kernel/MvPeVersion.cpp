// The version resource of a loaded module: the resource of type 16 (RT_VERSION) whose data
// carries the key "VS_VERSION_INFO", its fixed file information and the FileDescription string.
// Other resources may share the version resource's name id; only type 16 is searched.
#include <cstring>

#include "service/kernel/MvPeLdr.h"

namespace {

constexpr uint16_t kRtVersion = 16;
constexpr uint32_t kSubdirectory = 0x80000000;

// The resource root: module base + RVA of data directory 2, with its section.
bool ResourceRoot(ExecModuleDef* m, uint32_t& root, uint32_t& rootSize) {
  if (!m || !m->moduleBase) return false;
  IMAGE_DOS_HEADER dos;
  IMAGE_NT_HEADERS64 nt;
  if (!PeRead(m->moduleBase, m->size, 0, dos) || dos.e_lfanew < 0 ||
      !PeRead(m->moduleBase, m->size, static_cast<uint32_t>(dos.e_lfanew), nt))
    return false;
  if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_RESOURCE) return false;
  IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
  if (dir.VirtualAddress == 0 || dir.VirtualAddress >= m->size) return false;
  root = dir.VirtualAddress;
  rootSize = m->size - root;
  return true;
}

// The entry of a resource directory (at root + offset) with the id, or with any id when id is
// 0 (the first id entry); named entries are skipped.
bool FindEntry(const uint8_t* base, uint64_t size, uint64_t at, uint16_t id,
               IMAGE_RESOURCE_DIRECTORY_ENTRY& out) {
  IMAGE_RESOURCE_DIRECTORY d;
  if (!PeRead(base, size, at, d)) return false;
  uint64_t first = at + sizeof d + 8ull * d.NumberOfNamedEntries;
  for (uint32_t i = 0; i < d.NumberOfIdEntries; ++i) {
    IMAGE_RESOURCE_DIRECTORY_ENTRY e;
    if (!PeRead(base, size, first + 8ull * i, e)) return false;
    if (id == 0 || (e.Name & 0xFFFF) == id) {
      out = e;
      return true;
    }
  }
  return false;
}

bool KeyIs(const uint8_t* p, uint64_t avail, const char* key) {
  size_t n = std::strlen(key) + 1;
  if (avail < 2 * n) return false;
  for (size_t i = 0; i < n; ++i) {
    uint16_t c;
    std::memcpy(&c, p + 2 * i, 2);
    if (c != static_cast<uint8_t>(key[i])) return false;
  }
  return true;
}

uint64_t Align4(uint64_t v) { return (v + 3) & ~3ull; }

// The version resource: its bytes inside the module and its length (its wLength, bounded by the
// resource's size and the module).
const uint8_t* VersionResource(ExecModuleDef* m, uint32_t& length) {
  uint32_t root, rootSize;
  if (!ResourceRoot(m, root, rootSize)) return nullptr;
  const uint8_t* base = m->moduleBase + root;
  IMAGE_RESOURCE_DIRECTORY_ENTRY type, name, lang;
  if (!FindEntry(base, rootSize, 0, kRtVersion, type) || !(type.OffsetToData & kSubdirectory))
    return nullptr;
  uint64_t names = type.OffsetToData & ~kSubdirectory;
  if (!FindEntry(base, rootSize, names, 1, name) && !FindEntry(base, rootSize, names, 0, name))
    return nullptr;
  if (!(name.OffsetToData & kSubdirectory)) return nullptr;
  if (!FindEntry(base, rootSize, name.OffsetToData & ~kSubdirectory, 0, lang) ||
      (lang.OffsetToData & kSubdirectory))
    return nullptr;
  IMAGE_RESOURCE_DATA_ENTRY data;
  if (!PeRead(base, rootSize, lang.OffsetToData, data)) return nullptr;
  if (!PeInBounds(m->size, data.OffsetToData, data.Size) || data.Size < 6 + 32) return nullptr;
  const uint8_t* res = m->moduleBase + data.OffsetToData;
  uint16_t wLength;
  std::memcpy(&wLength, res, 2);
  if (!KeyIs(res + 6, data.Size - 6, "VS_VERSION_INFO")) return nullptr;
  length = wLength < data.Size ? wLength : data.Size;
  return res;
}

// Offset of the VS_FIXEDFILEINFO inside the resource, or 0.
uint32_t FixedInfoOffset(const uint8_t* res, uint32_t length) {
  if (length < 4) return 0;
  uint32_t tries = length - 4;
  for (uint32_t pos = 38, n = 0; n < tries && pos + 4 <= length; ++pos, ++n) {
    uint32_t sig;
    std::memcpy(&sig, res + pos, 4);
    if (sig == kVsFixedFileInfoSignature) return pos + sizeof(VS_FIXEDFILEINFO) <= length ? pos : 0;
  }
  return 0;
}

// Offset of the StringFileInfo block inside the resource, or 0.
uint32_t StringFileInfoOffset(const uint8_t* res, uint32_t length) {
  uint32_t fixed = FixedInfoOffset(res, length);
  if (!fixed) return 0;
  uint16_t valueLength;
  std::memcpy(&valueLength, res + 2, 2);
  uint64_t pos = Align4(fixed + static_cast<uint64_t>(valueLength));
  // Children follow in any order (VarFileInfo may come first).
  while (pos + 6 <= length) {
    uint16_t childLength;
    std::memcpy(&childLength, res + pos, 2);
    if (KeyIs(res + pos + 6, length - pos - 6, "StringFileInfo")) return static_cast<uint32_t>(pos);
    if (childLength == 0) break;
    pos = Align4(pos + childLength);
  }
  return 0;
}

}  // namespace

const VS_FIXEDFILEINFO* MvLdrGetModuleFixedFileInfo(ExecModuleDef* module) {
  uint32_t length = 0;
  const uint8_t* res = VersionResource(module, length);
  if (!res) return nullptr;
  uint32_t at = FixedInfoOffset(res, length);
  return at ? reinterpret_cast<const VS_FIXEDFILEINFO*>(res + at) : nullptr;
}

const uint8_t* MvLdrGetModuleStringFileInfo(ExecModuleDef* module) {
  uint32_t length = 0;
  const uint8_t* res = VersionResource(module, length);
  if (!res) return nullptr;
  uint32_t at = StringFileInfoOffset(res, length);
  return at ? res + at : nullptr;
}

int MvLdrGetModuleFileDescription(ExecModuleDef* module, char* buffer, uint32_t length) {
  uint32_t resLength = 0;
  const uint8_t* res = VersionResource(module, resLength);
  if (!res || !buffer || length == 0) return -1;
  uint32_t sfi = StringFileInfoOffset(res, resLength);
  if (!sfi) return -1;
  uint16_t sfiLength, sfiType;
  std::memcpy(&sfiLength, res + sfi, 2);
  std::memcpy(&sfiType, res + sfi + 4, 2);
  uint64_t sfiEnd = sfi + static_cast<uint64_t>(sfiLength);
  if (sfiType != 1 || sfiEnd > resLength) return -1;
  // The first StringTable: key of 8 hexadecimal characters ending in "04b0".
  uint64_t table = Align4(sfi + 6 + 2 * 15);
  if (table + 6 + 18 > sfiEnd) return -1;
  uint16_t tableLength;
  std::memcpy(&tableLength, res + table, 2);
  uint64_t tableEnd = table + tableLength;
  if (tableEnd > sfiEnd || !KeyIs(res + table + 6 + 8, 10, "04b0")) return -1;
  uint64_t pos = Align4(table + 6 + 18);
  while (pos + 6 <= tableEnd) {
    uint16_t sLength, sValueLength;
    std::memcpy(&sLength, res + pos, 2);
    std::memcpy(&sValueLength, res + pos + 2, 2);
    if (sLength < 6 || pos + sLength > tableEnd) break;
    uint64_t sEnd = pos + sLength;
    if (KeyIs(res + pos + 6, sEnd - pos - 6, "FileDescription")) {
      uint64_t value = Align4(pos + 6 + 2 * 16);
      uint32_t n = length - 1 < sValueLength ? length - 1 : sValueLength;
      uint32_t i = 0;
      for (; i < n && value + 2 * i + 2 <= sEnd; ++i) {
        uint16_t c;
        std::memcpy(&c, res + value + 2 * i, 2);
        buffer[i] = static_cast<char>(c & 0xFF);
        if (c == 0) break;
      }
      buffer[i] = 0;
      return 0;
    }
    pos = Align4(sEnd);
    uint16_t nextValueLength = 0;
    if (pos + 4 <= tableEnd) std::memcpy(&nextValueLength, res + pos + 2, 2);
    if (nextValueLength == 0) break;
  }
  return -1;
}
