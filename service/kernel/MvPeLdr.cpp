// The PE module loader: name resolution, the module list, mapping, base relocations, imports,
// export lookup, the entry calls of images that run in this process, and freeing. Every offset,
// size and count taken from the file or the mapped image is checked against that buffer before
// it is used.
#include "service/kernel/MvPeLdr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/OsTypes.h"
#include "service/kernel/MvLdrHlp.h"

namespace {

// Head of the singly linked list of loaded modules, in load order because new ones go to the end.
// A module counts as loaded for as long as it is linked here, and nearly every public call checks
// a handle against this list. No lock is taken around it, so loads, frees and lookups must not
// overlap.
ExecModuleDef* g_pExecModuleList = nullptr;
// Depth of nested loads (imports, forwarders) and of forwarder chains.
int g_loadDepth = 0;
constexpr int kMaxLoadDepth = 16;
constexpr int kMaxForwarderDepth = 8;

// Checked view of a PE buffer: the file image or the mapped module.
struct PeView {
  const uint8_t* data;
  uint64_t size;
  uint32_t lfanew;
  IMAGE_NT_HEADERS64 nt;
  uint64_t sections;  // offset of the section table

  // Must succeed before any other member is used. It copies the NT headers out and checks only
  // bounds, not signatures. The 24 is the 4-byte signature plus the 20-byte file header, so with
  // lfanew 0x80 and an optional header of 0xF0 bytes the section table starts at 0x188. Each
  // section header takes 40 bytes.
  bool Init(const uint8_t* d, uint64_t s) {
    data = d;
    size = s;
    IMAGE_DOS_HEADER dos;
    if (!PeRead(d, s, 0, dos) || dos.e_lfanew < 0) return false;
    lfanew = static_cast<uint32_t>(dos.e_lfanew);
    if (!PeRead(d, s, lfanew, nt)) return false;
    sections = lfanew + 24ull + nt.FileHeader.SizeOfOptionalHeader;
    return PeInBounds(s, sections, nt.FileHeader.NumberOfSections * 40ull);
  }
  // Does no range check of its own: i must be below NumberOfSections, whose whole table Init has
  // already found to lie inside the buffer. The copy avoids reading a header at an unaligned
  // address.
  IMAGE_SECTION_HEADER Section(uint32_t i) const {
    IMAGE_SECTION_HEADER sh;
    std::memcpy(&sh, data + sections + i * 40ull, sizeof sh);
    return sh;
  }
  // GetEnclosingSectionHeader: the section with VirtualAddress <= rva < VirtualAddress +
  // VirtualSize.
  bool Enclosing(uint32_t rva, IMAGE_SECTION_HEADER& out) const {
    for (uint32_t i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
      IMAGE_SECTION_HEADER sh = Section(i);
      // Subtracting after the first comparison keeps the test right where VirtualAddress +
      // VirtualSize would wrap past 32 bits.
      if (rva >= sh.VirtualAddress && rva - sh.VirtualAddress < sh.VirtualSize) {
        out = sh;
        return true;
      }
    }
    return false;
  }
  // A directory the header does not declare comes back as {0, 0}, so callers need only one test
  // for both absent and empty.
  IMAGE_DATA_DIRECTORY Dir(int index) const {
    if (index >= 16 || static_cast<uint32_t>(index) >= nt.OptionalHeader.NumberOfRvaAndSizes)
      return {0, 0};
    return nt.OptionalHeader.DataDirectory[index];
  }
};

// A mapped module's view (its headers were checked when it was mapped).
bool ModuleView(const ExecModuleDef* m, PeView& v) {
  return m && m->moduleBase && v.Init(m->moduleBase, m->size);
}

// RVA located through its enclosing section, with `length` bytes inside the mapped image.
bool ModuleRva(const PeView& v, uint32_t rva, uint64_t length) {
  // An RVA in the headers or in a gap between sections is refused, even when it lies inside the
  // image.
  IMAGE_SECTION_HEADER sh;
  return v.Enclosing(rva, sh) && PeInBounds(v.size, rva, length);
}

// Compares addresses only and never dereferences m, so a null, stale or foreign pointer simply
// gives false.
bool IsListed(const ExecModuleDef* m) {
  for (ExecModuleDef* p = g_pExecModuleList; p; p = p->next)
    if (p == m) return true;
  return false;
}

void AddToModuleList(ExecModuleDef* m) {
  m->next = nullptr;
  ExecModuleDef** p = &g_pExecModuleList;
  while (*p) p = &(*p)->next;
  *p = m;
}

void RemoveFromModuleList(ExecModuleDef* m) {
  for (ExecModuleDef** p = &g_pExecModuleList; *p; p = &(*p)->next)
    if (*p == m) {
      *p = m->next;
      return;
    }
}

// Takes over the reference the caller already holds on target; the count itself is not raised
// here. FreeExecutableModule gives it back when m is destroyed. On false the caller still owns the
// reference and must release it.
bool AddToReferenceList(ExecModuleDef* m, ExecModuleDef* target) {
  ExecModuleRef* r = new (std::nothrow) ExecModuleRef{nullptr, target};
  if (!r) return false;
  ExecModuleRef** p = &m->references;
  while (*p) p = &(*p)->next;
  *p = r;
  return true;
}

const char* GetFileNameFromPath(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// The first pass compares whole stored names, the second only their file part, both without regard
// to case. A module stored as "/mods/Core.dll" is thus found as "core.dll" by the second pass,
// while "other/core.dll" finds nothing. An exact path wins over a module that merely shares the
// file name.
ExecModuleDef* FindByName(const char* name) {
  if (!name) return nullptr;
  for (ExecModuleDef* p = g_pExecModuleList; p; p = p->next)
    if (p->name[0] && strcasecmp(p->name, name) == 0) return p;
  for (ExecModuleDef* p = g_pExecModuleList; p; p = p->next)
    if (p->name[0] && strcasecmp(GetFileNameFromPath(p->name), name) == 0) return p;
  return nullptr;
}

// Names longer than 259 characters are cut, and the last byte is set because strncpy does not
// terminate a full buffer.
void CopyName(char (&dst)[260], const char* src) {
  std::strncpy(dst, src, sizeof dst - 1);
  dst[sizeof dst - 1] = 0;
}

// Entry points of images that run in this process, in the image's own calling convention
// (Microsoft x64): a DLL's entry(module base, reason, null) and a console image's entry(null,
// null).
using DllEntry = int(MV_MSABI*)(void* module, uint32_t reason, void* reserved);
using ConsoleEntry = int(MV_MSABI*)(void* first, void* second);
constexpr uint32_t kProcessDetach = 0;
constexpr uint32_t kProcessAttach = 1;

// A DLL mapped where it runs (loaded without a target base) that has an entry point.
bool IsDllRunningHere(const ExecModuleDef* m) {
  // External modules never pass, since their characteristics and entry point are left at 0 when
  // they are added. Equal bases mean that entryPoint is an address in this process and can be
  // called.
  return (m->characteristics & IMAGE_FILE_DLL) && m->entryPoint &&
         m->targetBase == reinterpret_cast<uint64_t>(m->moduleBase);
}

void CallDllEntry(ExecModuleDef* m, uint32_t reason) {
  reinterpret_cast<DllEntry>(m->entryPoint)(m->moduleBase, reason, nullptr);
}

// Releases one reference; destroys the module at 0. True when it was destroyed.
bool FreeExecutableModule(ExecModuleDef* m) {
  // The caller must know that m is alive, because the count is lowered without looking at the
  // list.
  if (--m->referenceCount != 0) return false;
  if (!m->externalHandle) MvLdrHlp::PostEvent(0x01008021, m->name, m->moduleBase, m->size);
  // Unlinking comes before the references are released: if a released module refers back to m,
  // IsListed then fails for m and the recursion does not enter it a second time.
  RemoveFromModuleList(m);
  ExecModuleRef* r = m->references;
  while (r) {
    ExecModuleRef* next = r->next;
    if (IsListed(r->module)) {
      // Each released reference brings a detach call, whether or not it was the last one, matching
      // what MvLdrFreeModule does for a direct release.
      if (IsDllRunningHere(r->module)) CallDllEntry(r->module, kProcessDetach);
      FreeExecutableModule(r->module);
    }
    delete r;
    r = next;
  }
  // An external module's memory belongs to whoever supplied the handle, so it goes back through
  // that handle; only modules mapped by LoadExecutableModule have their own allocation to free.
  if (m->externalHandle) {
    MvLdrHlp::MvFreeExternalModule(m->externalHandle);
  } else {
    MvLdrHlp::FreeModuleCodeAndData(m->codeAndData);
    if (m->stack) MvLdrHlp::FreeModuleStack(m->stack);
  }
  delete m;
  return true;
}

// Destroys a module that failed while it was built (it may not be listed yet).
void DestroyPartial(ExecModuleDef* m) {
  if (IsListed(m)) {
    // Forces the next decrement to reach 0, whatever other references were taken during the failed
    // load, so the module is certain to be destroyed along with the references it had collected.
    m->referenceCount = 1;
    FreeExecutableModule(m);
    return;
  }
  MvLdrHlp::FreeModuleCodeAndData(m->codeAndData);
  delete m;
}

// Step 8: base relocations read from the file image, applied to the mapped module.
bool ApplyRelocations(const PeView& file, ExecModuleDef* m) {
  IMAGE_DATA_DIRECTORY dir = file.Dir(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  IMAGE_SECTION_HEADER sh;
  // An image without relocation data is accepted and left unchanged.
  if (dir.VirtualAddress == 0 || dir.Size == 0 || !file.Enclosing(dir.VirtualAddress, sh))
    return true;
  uint64_t inSection = dir.VirtualAddress - sh.VirtualAddress;
  // The walk stays inside the directory, the section's virtual and raw extent, and the file.
  uint64_t limit = dir.Size;
  if (sh.VirtualSize - inSection < limit) limit = sh.VirtualSize - inSection;
  // Here the directory starts in the part of the section that has no bytes in the file, so there
  // is nothing to read. The check also keeps the next subtraction from wrapping.
  if (inSection >= sh.SizeOfRawData) return false;
  if (sh.SizeOfRawData - inSection < limit) limit = sh.SizeOfRawData - inSection;
  uint64_t start = sh.PointerToRawData + inSection;
  if (start > file.size) return false;
  if (file.size - start < limit) limit = file.size - start;

  // Distance from the linked base to the base the image will run at, which need not be where it is
  // mapped now. With ImageBase 0x180000000 and targetBase 0x200000000 the delta is 0x80000000, and
  // a stored pointer 0x180001000 becomes 0x200001000. A lower target base works too, as unsigned
  // arithmetic wraps.
  uint64_t delta = m->targetBase - file.nt.OptionalHeader.ImageBase;
  uint64_t pos = 0;
  while (pos + 8 <= limit) {
    IMAGE_BASE_RELOCATION block;
    std::memcpy(&block, file.data + start + pos, sizeof block);
    if (block.VirtualAddress == 0 || block.SizeOfBlock < 8) break;
    // Without this check the entry loop could read past limit. The size of at least 8 tested just
    // before also guarantees that pos advances and the walk ends.
    if (block.SizeOfBlock > limit - pos) return false;
    uint32_t entries = (block.SizeOfBlock - 8) / 2;
    for (uint32_t i = 0; i < entries; ++i) {
      uint16_t e;
      std::memcpy(&e, file.data + start + pos + 8 + 2ull * i, 2);
      // The top 4 bits are the type and the low 12 the offset in the block's page: entry 0xA123 in
      // a block for 0x2000 is type 10 at RVA 0x2123. Types not handled below, such as the padding
      // type 0, change nothing.
      uint32_t type = e >> 12;
      uint64_t at = static_cast<uint64_t>(block.VirtualAddress) + (e & 0xFFF);
      if (type == 10) {
        if (!PeInBounds(m->size, at, 8)) return false;
        uint64_t v;
        std::memcpy(&v, m->moduleBase + at, 8);
        v += delta;
        std::memcpy(m->moduleBase + at, &v, 8);
      } else if (type == 3) {
        if (!PeInBounds(m->size, at, 4)) return false;
        uint32_t v;
        std::memcpy(&v, m->moduleBase + at, 4);
        v += static_cast<uint32_t>(m->targetBase) -
             static_cast<uint32_t>(file.nt.OptionalHeader.ImageBase);
        std::memcpy(m->moduleBase + at, &v, 4);
      } else if (type == 4) {
        ++i;  // HIGHADJ takes the following entry
      }
    }
    pos += block.SizeOfBlock;
  }
  return true;
}

// Step 10: imports, read from the mapped image. False fails the load.
bool ResolveReferences(ExecModuleDef* m) {
  PeView v;
  if (!ModuleView(m, v)) return false;
  IMAGE_DATA_DIRECTORY dir = v.Dir(IMAGE_DIRECTORY_ENTRY_IMPORT);
  IMAGE_SECTION_HEADER sh;
  if (dir.VirtualAddress == 0 || !v.Enclosing(dir.VirtualAddress, sh)) return true;
  bool unresolved = false;
  for (uint64_t at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR d;
    if (!PeRead(v.data, v.size, at, d)) return false;
    // The table has no count; it ends at this empty descriptor, and running off the image before
    // finding one fails the load.
    if (d.Name == 0 && d.TimeDateStamp == 0) break;
    if (PeTextLength(v.data, v.size, d.Name) < 0 || !v.Enclosing(d.Name, sh)) return false;
    const char* libName = reinterpret_cast<const char*>(v.data + d.Name);
    if (m->targetBase != reinterpret_cast<uint64_t>(m->moduleBase)) {
      // The image runs in another address space: nothing of this process may be bound into it.
      MvLdrHlp::OsDbgPrint(
          "MvPeLdr: ResolveReferences() Error: Module %s imports %s, which cannot be bound into "
          "an image for another address space!\n",
          m->name, libName);
      return false;
    }
    uint32_t status = 0;
    ExecModuleDef* lib = MvLdrLoadModule(libName, status, nullptr, nullptr, nullptr, 0);
    if (!lib) {
      MvLdrHlp::OsDbgPrint("MvPeLdr: ResolveReferences() Error: Import library not found!\n");
      return false;
    }
    if (lib == m) {
      // m is already listed, so MvLdrLoadModule found it by name and raised its count from 1 to 2;
      // this brings it back to 1.
      --m->referenceCount;  // a module holding itself would never be destroyed
    } else if (!AddToReferenceList(m, lib)) {
      // The reference was not recorded, so DestroyPartial would not find it and it has to be
      // returned here.
      MvLdrFreeModule(lib);
      return false;
    }
    // With no separate lookup table, the names are read from the same table the addresses are
    // written to. That works because each entry is read before its own slot is overwritten.
    uint32_t lookup = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;
    if (lookup == 0 || d.FirstThunk == 0 || !v.Enclosing(lookup, sh) ||
        !v.Enclosing(d.FirstThunk, sh))
      return false;
    for (uint64_t i = 0;; ++i) {
      uint64_t entry;
      uint64_t slot = d.FirstThunk + 8 * i;
      if (!PeRead(v.data, v.size, lookup + 8 * i, entry) || !PeInBounds(v.size, slot, 8))
        return false;
      if (entry == 0) break;
      if (entry >> 63) continue;  // by ordinal: left as it is
      uint64_t result = 0;
      const char* fn = nullptr;
      // The entry is the RVA of a 2-byte hint followed by the name, so entry 0x3050 has its name
      // at 0x3052. The first test also bounds the value before it is narrowed to 32 bits.
      if (entry + 2 < v.size && v.Enclosing(static_cast<uint32_t>(entry), sh) &&
          PeTextLength(v.data, v.size, entry + 2) >= 0) {
        fn = reinterpret_cast<const char*>(v.data + entry + 2);
        result = MvLdrFindProc(lib, fn);
      }
      if (!result) {
        MvLdrHlp::OsDbgPrint(
            "MvPeLdr: ResolveReferences() Error: Unresolved external %s in Module %s!\n",
            fn ? fn : "?", m->name);
        // The loop goes on after a missing function so that one failed load reports all the
        // unresolved names of the module's imports; the load is refused after the last library.
        unresolved = true;
      }
      std::memcpy(m->moduleBase + slot, &result, 8);
    }
  }
  if (unresolved) {
    MvLdrHlp::OsDbgPrint(
        "MvPeLdr: ResolveReferences() Error: Module %s and runtime do not match, rebuild the "
        "module with the SDK of this runtime or update the runtime!\n",
        m->name);
    return false;
  }
  return true;
}

// Steps 5-12 for a checked file image.
ExecModuleDef* LoadExecutableModule(const uint8_t* image, uint64_t fileSize, const char* path,
                                    uint64_t targetBase, uint32_t& status) {
  status = MVLDR_STATUS_UNSUCCESSFUL;
  PeView file;
  if (!file.Init(image, fileSize)) return nullptr;
  // The value comes from the file and sets the size of the allocation, so it is limited first, and
  // the headers must fit within it before they are copied.
  uint32_t sizeOfImage = file.nt.OptionalHeader.SizeOfImage;
  // The headers copied into the module must fit into it.
  if (sizeOfImage > kMvLdrMaxImageSize ||
      file.lfanew + static_cast<uint64_t>(sizeof(IMAGE_NT_HEADERS64)) > sizeOfImage ||
      file.sections + file.nt.FileHeader.NumberOfSections * 40ull > sizeOfImage) {
    MvLdrHlp::OsDbgPrint(
        "MvPeLdr: LoadExecutableModule(%s) Error: headers do not fit into the image.\n", path);
    return nullptr;
  }
  ExecModuleDef* m = new (std::nothrow) ExecModuleDef{};
  if (!m) return nullptr;
  m->codeAndData = MvLdrHlp::AllocateModuleCodeAndData(sizeOfImage + 15ull);
  if (!m->codeAndData) {
    MvLdrHlp::OsDbgPrint(
        "MvPeLdr: LoadExecutableModule(%p, %s) Error not enough memory (%d bytes) for executable "
        "module.\n",
        static_cast<const void*>(image), path, static_cast<int>(sizeOfImage + 16));
    delete m;
    return nullptr;
  }
  // Rounds up to a multiple of 16; the 15 extra bytes allocated leave room for this. An allocation
  // at 0x1008 gives a base of 0x1010. codeAndData keeps the original address, which is the one to
  // be freed.
  m->moduleBase = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m->codeAndData) + 15) &
                                             ~static_cast<uintptr_t>(15));
  // A targetBase of 0 means the image runs where it is mapped. The two bases are then equal, which
  // is the condition ResolveReferences and IsDllRunningHere test for.
  m->targetBase = targetBase ? targetBase : reinterpret_cast<uint64_t>(m->moduleBase);
  m->size = sizeOfImage;

  // Step 6: the DOS header, the NT headers and the section table.
  std::memcpy(m->moduleBase, image, sizeof(IMAGE_DOS_HEADER));
  std::memcpy(m->moduleBase + file.lfanew, image + file.lfanew, sizeof(IMAGE_NT_HEADERS64));
  std::memcpy(m->moduleBase + file.sections, image + file.sections,
              file.nt.FileHeader.NumberOfSections * 40ull);
  // Step 7: the sections.
  for (uint32_t i = 0; i < file.nt.FileHeader.NumberOfSections; ++i) {
    IMAGE_SECTION_HEADER sh = file.Section(i);
    if (sh.SizeOfRawData == 0) continue;
    if (!PeInBounds(sizeOfImage + 15ull, sh.VirtualAddress, sh.SizeOfRawData) ||
        !PeInBounds(fileSize, sh.PointerToRawData, sh.SizeOfRawData)) {
      DestroyPartial(m);
      return nullptr;
    }
    // The last 15 bytes past SizeOfImage are padding of the allocation, never mapped data.
    uint64_t n = sh.SizeOfRawData;
    if (sh.VirtualAddress + n > sizeOfImage) n = sizeOfImage - sh.VirtualAddress;
    std::memcpy(m->moduleBase + sh.VirtualAddress, image + sh.PointerToRawData, n);
  }
  // Has to come after the section copy, which would otherwise overwrite the adjusted values with
  // those from the file.
  if (!ApplyRelocations(file, m)) {
    MvLdrHlp::OsDbgPrint("MvPeLdr: LoadExecutableModule(%s) Error: bad base relocations.\n", path);
    DestroyPartial(m);
    return nullptr;
  }
  // Step 9.
  uint32_t entry = file.nt.OptionalHeader.AddressOfEntryPoint;
  // An address in the target address space, not necessarily callable here. 0 is kept for images
  // without an entry point, so that the base is not mistaken for one.
  m->entryPoint = entry ? m->targetBase + entry : 0;
  m->characteristics = file.nt.FileHeader.Characteristics;
  CopyName(m->name, path);
  m->subsystem = file.nt.OptionalHeader.Subsystem;
  m->referenceCount = 1;
  // Listing comes before the imports are resolved so that a library importing this module, or the
  // module importing itself, finds this copy instead of loading the file again. For that the name
  // and the count must already be set.
  AddToModuleList(m);
  // Step 10.
  if (!ResolveReferences(m)) {
    DestroyPartial(m);
    return nullptr;
  }
  // Step 11.
  MvLdrHlp::CacheWritebackDataL1(m->codeAndData, sizeOfImage + 16ull);
  MvLdrHlp::CacheInvalidateInstructionsL1(m->codeAndData, sizeOfImage + 16ull);
  MvLdrHlp::PostEvent(0x01008020, m->name, m->moduleBase, m->size);
  // Step 12: an image mapped to run where it lies may now run, and is started; an image for
  // another address space is never run here.
  if (!targetBase) {
    if (!MvLdrHlp::AllowModuleExecution(m->codeAndData)) {
      MvLdrHlp::OsDbgPrint(
          "MvPeLdr: LoadExecutableModule(%s) Error: the module cannot be made executable.\n", path);
      DestroyPartial(m);
      return nullptr;
    }
    // Imported DLLs were loaded in step 10 and have had their own attach call by now, except one
    // that is still being loaded further up an import cycle.
    if ((m->characteristics & IMAGE_FILE_DLL) && m->entryPoint && IsListed(m))
      CallDllEntry(m, kProcessAttach);
    else if (m->subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI && m->entryPoint)
      reinterpret_cast<ConsoleEntry>(m->entryPoint)(nullptr, nullptr);
  }
  status = MVLDR_STATUS_SUCCESS;
  return m;
}

// Resolves a name into a path; empty on allocation failure.
bool ResolvePath(const char* name, std::string& path) {
  try {
    char dir[260];
    uint32_t size = sizeof dir;
    // Tested before the separator check, because a name such as "%BOOTDIR%/a.dll" contains a slash
    // and would otherwise be used as it stands. The 9 is the length of the prefix. Nothing is
    // inserted between the directory and the rest.
    if (std::strncmp(name, "%BOOTDIR%", 9) == 0) {
      path = MvLdrHlp::MvGetBootPath(dir, size) ? std::string(dir) : std::string();
      path += name + 9;
    } else if (MvLdrIsAbsolutePath(name)) {
      path = name;
    } else {
      path = MvLdrHlp::MvGetModulePath(dir, size) ? std::string(dir) : std::string();
      path += name;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

uint64_t FindProcDepth(ExecModuleDef* module, const char* name, int depth) {
  // An override wins over the export table and is asked for even when module is null. It is also
  // the only way to find a function in a module of size 0, whose headers cannot be read.
  if (void* o = MvLdrHlp::MvFindProcOverride(module, name)) return reinterpret_cast<uint64_t>(o);
  if (!module || !name) return 0;
  if (!module->moduleBase) {
    MvLdrHlp::OsDbgPrint("MvPeLdr: FindProc(%p, %s) Error: pDef->ModuleBase == NULL!\n",
                         static_cast<void*>(module), name);
    return 0;
  }
  PeView v;
  if (!ModuleView(module, v)) return 0;
  IMAGE_DATA_DIRECTORY dir = v.Dir(IMAGE_DIRECTORY_ENTRY_EXPORT);
  IMAGE_EXPORT_DIRECTORY ed;
  if (!ModuleRva(v, dir.VirtualAddress, sizeof ed) ||
      !PeRead(v.data, v.size, dir.VirtualAddress, ed))
    return 0;
  // All three tables are checked in full here, so the loop below can index them without further
  // tests. Exports without a name are never found.
  if (ed.NumberOfNames == 0 || !PeInBounds(v.size, ed.AddressOfNames, 4ull * ed.NumberOfNames) ||
      !PeInBounds(v.size, ed.AddressOfNameOrdinals, 2ull * ed.NumberOfNames) ||
      !PeInBounds(v.size, ed.AddressOfFunctions, 4ull * ed.NumberOfFunctions))
    return 0;
  for (uint32_t i = 0; i < ed.NumberOfNames; ++i) {
    uint32_t nameRva;
    std::memcpy(&nameRva, v.data + ed.AddressOfNames + 4ull * i, 4);
    int64_t len = PeTextLength(v.data, v.size, nameRva);
    if (len < 0 || std::strcmp(reinterpret_cast<const char*>(v.data + nameRva), name) != 0)
      continue;
    // The name's position leads to an ordinal, and the ordinal to the function: if name 5 has
    // ordinal 2 and function 2 has RVA 0x1500, a targetBase of 0x180000000 gives 0x180001500.
    uint16_t ordinal;
    std::memcpy(&ordinal, v.data + ed.AddressOfNameOrdinals + 2ull * i, 2);
    if (ordinal >= ed.NumberOfFunctions) return 0;
    uint32_t rva;
    std::memcpy(&rva, v.data + ed.AddressOfFunctions + 4ull * ordinal, 4);
    if (rva == 0) return 0;
    // An RVA pointing into the export directory itself denotes a forwarder text, not code.
    if (rva < dir.VirtualAddress || rva > static_cast<uint64_t>(dir.VirtualAddress) + dir.Size)
      return module->targetBase + rva;
    // A forwarder "library.function".
    if (depth >= kMaxForwarderDepth) return 0;
    int64_t flen = PeTextLength(v.data, v.size, rva);
    if (flen <= 0) return 0;
    std::string text(reinterpret_cast<const char*>(v.data + rva), static_cast<size_t>(flen));
    size_t dot = text.find('.');
    // The text may have at most 80 characters, dot included. It is split at the first dot:
    // "core.Open" looks for Open in core.dll, then in core.exe.
    if (dot == std::string::npos || text.size() - 1 > 79) return 0;
    std::string lib = text.substr(0, dot), fn = text.substr(dot + 1);
    uint32_t status = 0;
    ExecModuleDef* target =
        MvLdrLoadModule((lib + ".dll").c_str(), status, nullptr, nullptr, nullptr, 0);
    if (!target)
      target = MvLdrLoadModule((lib + ".exe").c_str(), status, nullptr, nullptr, nullptr, 0);
    if (!target) return 0;
    if (target == module) {
      --module->referenceCount;  // a module holding itself would never be destroyed
    } else if (!AddToReferenceList(module, target)) {
      MvLdrFreeModule(target);
      return 0;
    }
    return FindProcDepth(target, fn.c_str(), depth + 1);
  }
  return 0;
}

}  // namespace

ExecModuleDef* MvLdrLoadModule(const char* name, uint32_t& status, IMvFileDecrypt* decrypt,
                               IMvComDecryptHelper* helper, const uint8_t* expectedDigest,
                               uint64_t targetBase) {
  status = MVLDR_STATUS_UNSUCCESSFUL;
  if (!name) name = "";
  std::string path;
  if (!ResolvePath(name, path)) {
    status = MVLDR_STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  // With a system loader the result is its own handle in the guise of a module pointer. It is not
  // linked into the list, so the calls that check the list treat it as unknown, and
  // MvLdrFreeModule hands it back to the same loader.
  if (MvLdrHlp::OsLoadLibrarySupported()) {
    void* lib = MvLdrHlp::OsLoadLibrary(path.c_str());
    uint32_t e = MvLdrHlp::OsGetLastError();
    status = lib ? 0 : (e ? e : MVLDR_STATUS_UNSUCCESSFUL);
    return static_cast<ExecModuleDef*>(lib);
  }
  // The name is compared as given, not as resolved. When it matches, the other arguments have no
  // effect: the existing module is shared, with the base it was first loaded for, and only its
  // count goes up.
  if (ExecModuleDef* m = FindByName(name)) {
    ++m->referenceCount;
    status = MVLDR_STATUS_SUCCESS;
    return m;
  }
  // Checked after the list lookup, so a module already loaded can still be found at the limit. The
  // 17th nested image is refused with MVLDR_STATUS_UNSUCCESSFUL.
  if (g_loadDepth >= kMaxLoadDepth) return nullptr;
  uint64_t size = 0;
  uint8_t* image =
      CreateRamImageFromFile(path.c_str(), status, decrypt, helper, expectedDigest, &size);
  if (!image) {
    // Only a missing file leads to the external lookup, which gets the bare file name; a file that
    // exists but fails a check is not replaced this way.
    if (status == MVLDR_STATUS_NOT_FOUND) {
      const char* file = GetFileNameFromPath(path.c_str());
      if (void* h = MvLdrHlp::MvLoadExternalModule(file)) {
        status = MVLDR_STATUS_SUCCESS;
        return MvLdrAddLoadedExternalModule(file, MvLdrHlp::MvGetExternalModuleAddr(h), 0, h);
      }
    }
    return nullptr;
  }
  ++g_loadDepth;
  ExecModuleDef* m = LoadExecutableModule(image, size, path.c_str(), targetBase, status);
  --g_loadDepth;
  // The file buffer can go in either case, because the module holds copies of the headers and
  // sections it needs.
  MvLdrHlp::FreeRamImage(image);
  return m;
}

// Reads and checks the file as a load would, but maps nothing. The name is used as the path
// directly, without the directory rules of ResolvePath. 0 means failure.
uint32_t MvLdrGetExecModuleSize(const char* name, uint32_t& status, IMvFileDecrypt* decrypt,
                                IMvComDecryptHelper* helper, const uint8_t* expectedDigest) {
  uint64_t size = 0;
  uint8_t* image = CreateRamImageFromFile(name, status, decrypt, helper, expectedDigest, &size);
  if (!image) return 0;
  PeView v;
  uint32_t result = v.Init(image, size) ? v.nt.OptionalHeader.SizeOfImage : 0;
  MvLdrHlp::FreeRamImage(image);
  return result;
}

uint64_t MvLdrFindProc(ExecModuleDef* module, const char* name) {
  return FindProcDepth(module, name, 0);
}

uint64_t MvLdrGetModuleEntryPoint(ExecModuleDef* module) {
  return IsListed(module) ? module->entryPoint : 0;
}

// For a module that is not listed, the size is set to 0 and the result is null. size may be null.
uint8_t* MvLdrGetModuleBaseAndSize(ExecModuleDef* module, uint32_t* size) {
  bool known = IsListed(module);
  if (size) *size = known ? module->size : 0;
  return known ? module->moduleBase : nullptr;
}

// Reads the headers through the pointer without consulting the list, so module must be null or
// still loaded.
uint64_t MvLdrGetSizeOfHeapReserve(ExecModuleDef* module) {
  PeView v;
  return ModuleView(module, v) ? v.nt.OptionalHeader.SizeOfHeapReserve : 0;
}

uint64_t MvLdrGetSizeOfStackReserve(ExecModuleDef* module) {
  PeView v;
  return ModuleView(module, v) ? v.nt.OptionalHeader.SizeOfStackReserve : 0;
}

uint64_t MvLdrGetStackpointer(ExecModuleDef*) { return 0; }

// True only when this release destroyed the module; false covers both an unknown handle and a
// module that still has references. Each successful load needs one matching call.
bool MvLdrFreeModule(ExecModuleDef* module) {
  if (MvLdrHlp::OsLoadLibrarySupported()) return MvLdrHlp::OsFreeLibrary(module);
  if (!module || !IsListed(module)) return false;
  // The DLL hears of every release, not only of the last.
  if (IsDllRunningHere(module)) CallDllEntry(module, kProcessDetach);
  return FreeExecutableModule(module);
}

ExecModuleDef* MvLdrFindModule(const char* name) { return FindByName(name); }

// Flag 4 makes nameOrAddress an address, matched against each module's range; otherwise it is a
// name. No reference is taken, so the caller must not free the result on the strength of this
// call.
bool MvLdrGetModuleHandleExA(uint32_t flags, const char* nameOrAddress, ExecModuleDef** out) {
  if (!out) return false;
  ExecModuleDef* found = nullptr;
  if (flags & 4) {
    auto a = reinterpret_cast<uintptr_t>(nameOrAddress);
    for (ExecModuleDef* p = g_pExecModuleList; p && !found; p = p->next)
      if (a >= reinterpret_cast<uintptr_t>(p->moduleBase) &&
          a - reinterpret_cast<uintptr_t>(p->moduleBase) < p->size)
        found = p;
  } else {
    found = FindByName(nameOrAddress);
  }
  *out = found;
  return found != nullptr;
}

// The record is cleared first, so a failed call leaves zeros, not old values. entryPoint is the
// address in the target address space.
bool MvLdrGetModuleInformation(void*, ExecModuleDef* module, MVMODULEINFO* info, uint32_t) {
  if (!info) return false;
  *info = {};
  if (!IsListed(module)) return false;
  info->moduleBase = module->moduleBase;
  info->entryPoint = reinterpret_cast<void*>(module->entryPoint);
  info->size = module->size;
  return module->moduleBase != nullptr;
}

uint32_t MvLdrGetModuleFileNameA(ExecModuleDef* module, char* buffer, uint32_t length) {
  if (!IsListed(module) || !buffer) return 0;
  std::strncpy(buffer, module->name, length);
  return length;
}

bool MvLdrGetBinaryPathOfDynamicModule(ExecModuleDef* module, char* buffer, uint32_t length) {
  // External modules added by MvLdrLoadModule are stored under a bare file name, so they give
  // false here. A path that does not fit is cut and still gives true.
  if (!IsListed(module) || !buffer || length == 0 || !MvLdrIsAbsolutePath(module->name))
    return false;
  std::strncpy(buffer, module->name, length);
  buffer[length - 1] = 0;
  return true;
}

// Lists a module mapped by someone else, with a count of 1. The loader passes size 0, so lookups
// by address range never match such a module; it is found by name or by exact base.
ExecModuleDef* MvLdrAddLoadedExternalModule(const char* name, void* base, uint32_t size,
                                            void* handle) {
  ExecModuleDef* m = new (std::nothrow) ExecModuleDef{};
  if (!m) return nullptr;
  m->moduleBase = static_cast<uint8_t*>(base);
  m->targetBase = reinterpret_cast<uint64_t>(base);
  m->size = size;
  m->referenceCount = 1;
  CopyName(m->name, name ? name : "");
  m->externalHandle = handle;
  AddToModuleList(m);
  return m;
}

// Callers enumerate by raising index from 0 until the result is false. Freeing a module moves the
// later ones down by one, so the list must not change during a walk.
bool MvLdrCopyModuleInfo(uint32_t index, char* buffer, uint32_t length, void** base,
                         uint32_t* size) {
  if (!buffer || length == 0 || !base || !size) return false;
  ExecModuleDef* p = g_pExecModuleList;
  for (uint32_t i = 0; p && i < index; ++i) p = p->next;
  if (!p) return false;
  std::strncpy(buffer, p->name, length);
  buffer[length - 1] = 0;
  *base = p->moduleBase;
  *size = p->size;
  return true;
}

void MvLdrDumpModuleList() {
  MvLdrHlp::OsDbgPrint("Currently modules loaded - begin\n");
  for (ExecModuleDef* p = g_pExecModuleList; p; p = p->next)
    MvLdrHlp::OsDbgPrint("%s%c - 0x%p - %d \n", p->name, p->externalHandle ? '*' : ' ',
                         static_cast<void*>(p->moduleBase), static_cast<int>(p->size));
  MvLdrHlp::OsDbgPrint("Currently modules loaded - end\n");
}

// A separator anywhere is enough: "sub/a.dll" counts as absolute and is used without the module
// directory in front, while "a.dll" does not.
bool MvLdrIsAbsolutePath(const char* text) {
  return text && (std::strchr(text, '/') || std::strchr(text, '\\'));
}

bool MvLdrVerifyDirectoryPath(const char* path) { return MvLdrHlp::OsVerifyDirectoryPath(path); }
bool MvLdrGetTargetPath(char* buffer, uint32_t length) {
  return MvLdrHlp::OsGetTargetPath(buffer, length);
}

// On success *imageBase receives the module's base. The returned entry points into the mapped
// image and is valid only until that module is freed.
const RUNTIME_FUNCTION* MvLdrLookupFunctionEntry(uint64_t address, uint64_t* imageBase,
                                                 MvUnwindHistoryTable* history) {
  uint64_t base = imageBase ? *imageBase : 0;
  ExecModuleDef* m = nullptr;
  for (ExecModuleDef* p = g_pExecModuleList; p; p = p->next) {
    uint64_t b = reinterpret_cast<uint64_t>(p->moduleBase);
    // A non-zero, page-aligned base passed in selects the module with exactly that base; otherwise
    // the module containing address is taken. Modules are aligned only to 16, so a base returned
    // by an earlier call may fail the page test, and the address then decides.
    if (base && base % 4096 == 0 ? b == base : (address >= b && address - b < p->size)) m = p;
    if (m) break;
  }
  PeView v;
  if (!ModuleView(m, v)) return nullptr;
  base = reinterpret_cast<uint64_t>(m->moduleBase);
  IMAGE_DATA_DIRECTORY dir = v.Dir(3);
  if (!ModuleRva(v, dir.VirtualAddress, dir.Size)) return nullptr;
  for (uint64_t i = 0; i < dir.Size / sizeof(RUNTIME_FUNCTION); ++i) {
    uint64_t at = dir.VirtualAddress + i * sizeof(RUNTIME_FUNCTION);
    RUNTIME_FUNCTION f;
    std::memcpy(&f, v.data + at, sizeof f);
    // The end is exclusive: with base 0x10000, BeginAddress 0x100 and EndAddress 0x180, addresses
    // 0x10100 to 0x1017F match. The scan is linear and does not rely on sorted entries.
    if (address >= base + f.BeginAddress && address < base + f.EndAddress) {
      auto* entry = reinterpret_cast<const RUNTIME_FUNCTION*>(m->moduleBase + at);
      if (history) {
        *history = {};
        history->Count = 1;
        history->HighAddress = base + f.EndAddress;
        history->Entry[0] = {base, entry};
      }
      if (imageBase) *imageBase = base;
      return entry;
    }
  }
  return nullptr;
}

namespace {
// The CodeView lookup over a listed module (null: none): the first debug directory entry of type
// CodeView whose data starts with "RSDS". The length a caller needs is that of the text 36 bytes
// into the record plus 40; the record and that text must lie inside the mapped image. *size gets
// the copied length, the length needed when it was too small, or 0 when nothing was found.
bool GetDebugInfo(const ExecModuleDef* m, MDCVInfoPDB70* record, uint32_t* size) {
  if (!size) return false;
  PeView v;
  IMAGE_DATA_DIRECTORY dir = {0, 0};
  if (ModuleView(m, v)) dir = v.Dir(IMAGE_DIRECTORY_ENTRY_DEBUG);
  if (dir.Size && ModuleRva(v, dir.VirtualAddress, dir.Size)) {
    for (uint32_t i = 0; i < dir.Size / sizeof(IMAGE_DEBUG_DIRECTORY); ++i) {
      IMAGE_DEBUG_DIRECTORY e;
      std::memcpy(&e, v.data + dir.VirtualAddress + i * sizeof e, sizeof e);
      if (e.Type != IMAGE_DEBUG_TYPE_CODEVIEW || !PeInBounds(v.size, e.AddressOfRawData, 4) ||
          std::memcmp(v.data + e.AddressOfRawData, "RSDS", 4) != 0)
        continue;
      int64_t text = PeTextLength(v.data, v.size, e.AddressOfRawData + 36ull);
      if (text < 0 || !PeInBounds(v.size, e.AddressOfRawData, text + 40ull)) continue;
      const uint32_t needed = static_cast<uint32_t>(text + 40);
      // A null record asks only for the size: for a text of 9 characters *size becomes 49 and the
      // result is false. The caller can then repeat the call with a buffer that large.
      const bool fits = record && *size >= needed;
      if (fits) std::memcpy(record, v.data + e.AddressOfRawData, needed);
      *size = needed;
      return fits;
    }
  }
  *size = 0;
  return false;
}
}  // namespace

bool MvLdrGetDebugInfo(ExecModuleDef* module, MDCVInfoPDB70* record, uint32_t* size) {
  return GetDebugInfo(IsListed(module) ? module : nullptr, record, size);
}

// Takes the exact base of a module, not an address inside it. A null base matches nothing, and the
// call then sets *size to 0.
bool MvLdrGetDebugInfoByAddr(const void* moduleBase, MDCVInfoPDB70* record, uint32_t* size) {
  const ExecModuleDef* found = nullptr;
  for (ExecModuleDef* p = g_pExecModuleList; p && !found; p = p->next)
    if (p->moduleBase && p->moduleBase == moduleBase) found = p;
  return GetDebugInfo(found, record, size);
}
