// The daemon's PE module loader: maps a 64-bit PE image file into a buffer of the daemon,
// relocates it for the address at which it will run (the driver buffer's address), binds its
// imports, and answers queries about loaded modules (exports, entry point, base and size, heap
// reserve, version resource, CodeView record). An image loaded without a target base runs where
// it is mapped: a DLL's entry is called after loading (attach) and before each release (detach),
// a console image's entry once after loading. A module relocated for another address space is
// never executed here, and nothing of the daemon's own is ever bound into such an image.
#pragma once

#include <cstdint>

#include "service/kernel/MvPeFormat.h"
#include "service/kernel/MvPeImage.h"

struct ExecModuleDef;
struct ExecModuleRef {
  ExecModuleRef* next;
  ExecModuleDef* module;
};

struct ExecModuleDef {
  void* codeAndData;    // the raw allocation, SizeOfImage + 15 bytes
  uint8_t* moduleBase;  // the allocation rounded up to 16: the mapped image
  void* stack;          // never set by this loader
  uint64_t targetBase;  // address at which the image runs
  uint64_t entryPoint;  // targetBase + AddressOfEntryPoint, or 0
  uint32_t size;        // SizeOfImage
  char name[260];       // resolved path
  uint32_t characteristics;
  void* externalHandle;
  uint32_t referenceCount;
  uint16_t subsystem;
  ExecModuleRef* references;
  ExecModuleDef* next;
};

struct MVMODULEINFO {
  void* moduleBase;
  void* entryPoint;
  uint32_t size;
};

// Largest SizeOfImage the loader maps.
constexpr uint32_t kMvLdrMaxImageSize = 0x40000000;

// targetBase 0: the image would run where it is mapped.
ExecModuleDef* MvLdrLoadModule(const char* name, uint32_t& status, IMvFileDecrypt* decrypt,
                               IMvComDecryptHelper* helper, const uint8_t* expectedDigest,
                               uint64_t targetBase);
uint32_t MvLdrGetExecModuleSize(const char* name, uint32_t& status, IMvFileDecrypt* decrypt,
                                IMvComDecryptHelper* helper, const uint8_t* expectedDigest);
// Address of an export in the module's target address space, or 0.
uint64_t MvLdrFindProc(ExecModuleDef* module, const char* name);
uint64_t MvLdrGetModuleEntryPoint(ExecModuleDef* module);
uint8_t* MvLdrGetModuleBaseAndSize(ExecModuleDef* module, uint32_t* size);
uint64_t MvLdrGetSizeOfHeapReserve(ExecModuleDef* module);
uint64_t MvLdrGetSizeOfStackReserve(ExecModuleDef* module);
uint64_t MvLdrGetStackpointer(ExecModuleDef* module);
bool MvLdrFreeModule(ExecModuleDef* module);

ExecModuleDef* MvLdrFindModule(const char* name);
bool MvLdrGetModuleHandleExA(uint32_t flags, const char* nameOrAddress, ExecModuleDef** out);
bool MvLdrGetModuleInformation(void* process, ExecModuleDef* module, MVMODULEINFO* info,
                               uint32_t infoSize);
uint32_t MvLdrGetModuleFileNameA(ExecModuleDef* module, char* buffer, uint32_t length);
bool MvLdrGetBinaryPathOfDynamicModule(ExecModuleDef* module, char* buffer, uint32_t length);
ExecModuleDef* MvLdrAddLoadedExternalModule(const char* name, void* base, uint32_t size,
                                            void* handle);
bool MvLdrCopyModuleInfo(uint32_t index, char* buffer, uint32_t length, void** base,
                         uint32_t* size);
void MvLdrDumpModuleList();
bool MvLdrIsAbsolutePath(const char* text);
bool MvLdrVerifyDirectoryPath(const char* path);
bool MvLdrGetTargetPath(char* buffer, uint32_t length);

// Unwind data of listed modules: one RUNTIME_FUNCTION entry of the exception directory, and the
// history record a lookup fills.
struct RUNTIME_FUNCTION {
  uint32_t BeginAddress;
  uint32_t EndAddress;
  uint32_t UnwindInfoAddress;
};
struct MvUnwindHistoryEntry {
  uint64_t ImageBase;
  const RUNTIME_FUNCTION* FunctionEntry;
};
struct MvUnwindHistoryTable {
  uint32_t Count;
  uint8_t LocalHint, GlobalHint, Search, Once;
  uint64_t LowAddress;
  uint64_t HighAddress;
  MvUnwindHistoryEntry Entry[12];
};
// The entry whose [base + BeginAddress, base + EndAddress) holds the address; the base comes
// from *imageBase when it is a non-zero multiple of 4096, else from the listed module that
// holds the address.
const RUNTIME_FUNCTION* MvLdrLookupFunctionEntry(uint64_t address, uint64_t* imageBase,
                                                 MvUnwindHistoryTable* history);

// The CodeView record ("RSDS") of a listed module, found by the module or by its module base:
// copied when *size suffices (true, *size = the copied length); a too-small *size receives the
// length needed (false); without such a record *size is 0 (false).
bool MvLdrGetDebugInfo(ExecModuleDef* module, MDCVInfoPDB70* record, uint32_t* size);
bool MvLdrGetDebugInfoByAddr(const void* moduleBase, MDCVInfoPDB70* record, uint32_t* size);

// Version resource of a loaded module (the resource of type 16 with its VS_VERSION_INFO key).
const VS_FIXEDFILEINFO* MvLdrGetModuleFixedFileInfo(ExecModuleDef* module);
const uint8_t* MvLdrGetModuleStringFileInfo(ExecModuleDef* module);
int MvLdrGetModuleFileDescription(ExecModuleDef* module, char* buffer, uint32_t length);
