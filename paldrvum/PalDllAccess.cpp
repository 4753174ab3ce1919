// DllIteratorAccess (id 11) and DllLoaderAccess (id 23): the image is the only module, named
// "MvOsSys.dll" in "/usr/local/bin"; loading further modules is not supported.
#include "paldrvum/PalDllAccess.h"

#include <atomic>
#include <cstring>

#include "paldrvum/PalAbi.h"

namespace {

std::atomic<void*> g_base{nullptr};
std::atomic<uint32_t> g_size{0};
std::atomic<bool> g_registered{false};

constexpr uint64_t kIteratorHandle = 0x4711;
const char kModuleName[] = "MvOsSys.dll";
const char kModulePath[] = "/usr/local/bin/MvOsSys.dll";

// The module entry record (544 bytes).
struct PalModuleEntry {
  uint32_t size;
  uint32_t unused;
  uint64_t base;
  uint32_t imageSize;
  char name[260];
  char path[260];
  uint32_t unused2;
};
static_assert(sizeof(PalModuleEntry) == 544);

MV_MSABI uint64_t Zero(void*) { return 0; }
MV_MSABI uint64_t One(void*) { return 1; }
MV_MSABI uint64_t Minus1(void*) { return kPalResultMinus1; }

}  // namespace

void RegisterDll(const char*, void* base, uint32_t size) {
  g_base = base;
  g_size = size;
  g_registered = true;
}

void UnregisterDll(const char*) {
  g_registered = false;
  g_base = nullptr;
  g_size = 0;
}

MV_MSABI uint64_t DllIteratorAccess__DllIteratorCreate(void*) { return kIteratorHandle; }

// Records declaring 8 to 31 bytes are filled like a 32-byte record: the fields from offset 8 on
// are the binary interface whatever size the caller declares.
MV_MSABI int32_t DllIteratorAccess__DllIteratorFirst(void*, uint64_t handle, PalModuleEntry* e) {
  if (handle != kIteratorHandle || !g_registered || !e || e->size < 8) return 0;
  e->base = reinterpret_cast<uint64_t>(g_base.load());
  e->imageSize = g_size;
  memcpy(e->name, kModuleName, sizeof kModuleName);
  if (e->size >= sizeof(PalModuleEntry)) memcpy(e->path, kModulePath, sizeof kModulePath);
  return 1;
}

PAL_INSTANCE(g_DllIteratorAccess, 4, PalSlot(DllIteratorAccess__DllIteratorCreate), PalSlot(One),
             PalSlot(Zero), PalSlot(DllIteratorAccess__DllIteratorFirst));
PalItfDesc g_DllIteratorAccessItfDesc = PAL_DESC(g_DllIteratorAccess, 11, 1);

PAL_INSTANCE(g_DllLoaderAccess, 5, PalSlot(Zero), PalSlot(Zero), PalSlot(Minus1), PalSlot(Zero),
             PalSlot(Zero));
PalItfDesc g_DllLoaderAccessItfDesc = PAL_DESC(g_DllLoaderAccess, 23, 2);
