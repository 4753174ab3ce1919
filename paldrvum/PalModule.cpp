// Module initialisation and shutdown of the kernel image, the trace function handed to it and
// the printer of the self-test report it fills during its first init call. Messages of module
// control go to standard output.
#include "paldrvum/PalModule.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalItfList.h"
#include "paldrvum/PalMemory.h"
#include "paldrvum/PalMsTimer.h"

namespace {

// Brings the kernel image up and takes it down. paldrv_init_module checks the host's record and
// copies the registry text; InitSteps then fills g_initData, prepares the heap, calls the image's
// entry and init functions, binds the router and control interfaces they return and starts the
// millisecond timer. Shutdown undoes this in reverse, using the entry address kept in g_record.
// The heap outlives shutdown and goes with paldrv_free_heap_buffer, which must come after it.
PalModuleInit g_record;
// One static record shared with the image: the init call fills in msCallback, router and control,
// which InitSteps reads afterwards.
PalInitData g_initData{};
std::atomic<PalRouter*> g_router{nullptr};
std::atomic<PalMvOsCtrl*> g_control{nullptr};
// As an unsigned id, -1 lies outside 1 to 31, so deleting it leaves the timer table untouched.
int32_t g_timerId = -1;
void* g_heap = nullptr;

const char kEsc[] = "\x1B";

// Every instance's first word points right behind itself and no slot is empty.
bool DescriptorsValid() {
  for (PalItfDesc** d = g_PalItfDescList; *d; ++d) {
    // Id 27 is exempt from both checks.
    if ((*d)->id == 27) continue;
    uint64_t* words = static_cast<uint64_t*>((*d)->instance);
    if (words[0] != reinterpret_cast<uint64_t>(words + 1)) {
      PalPrint("ERROR %s(): pVTable seems bad in interface %i!\n", "pal_access_is_valid",
               static_cast<int>((*d)->id));
      return false;
    }
    // The first 8 bytes are the table pointer and the rest are slots of 8 bytes, so a size of 24
    // means 2 slots.
    uint64_t slots = ((*d)->size - 8) / 8;
    for (uint64_t i = 0; i < slots; ++i) {
      if (words[1 + i] == 0) {
        PalPrint("ERROR %s(): uninitialized pointer in interface %i!\n", "pal_access_is_valid",
                 static_cast<int>((*d)->id));
        return false;
      }
    }
  }
  return true;
}

bool VirtualAllocAvailable() {
  for (PalItfDesc** d = g_PalItfDescList; *d; ++d)
    if ((*d)->id == 35 && (*d)->version == 1) return true;
  return false;
}

// May be called without a heap or twice, since free_heap_buffer ignores null.
void FreeHeap() {
  free_heap_buffer(g_heap);
  g_heap = nullptr;
  g_initData.heapBase = 0;
}

// Steps of the initialisation up to the binding; `heapFreeOnFail` tells the caller whether a
// failure must give the heap back (the image has not kept interfaces that may use it).
int32_t InitSteps(const PalModuleInit* record, bool& heapFreeOnFail) {
  heapFreeOnFail = false;
  memcpy(&g_record, record, sizeof g_record);
  g_initData.magic = 79;
  g_initData.size = sizeof(PalInitData);
  g_initData.trace = reinterpret_cast<uint64_t>(&Trace);
  g_initData.itfDescList = reinterpret_cast<uint64_t>(g_PalItfDescList);

  PalTestReportEntry* report =
      static_cast<PalTestReportEntry*>(calloc(kPalTestReportEntries, sizeof(PalTestReportEntry)));
  if (report) {
    // Tells the image how many elements the lines and results arrays of an entry hold.
    for (uint32_t i = 0; i < kPalTestReportEntries; ++i) report[i].capacity = 256;
    g_initData.testReport = reinterpret_cast<uint64_t>(report);
    g_initData.testReportCount = kPalTestReportEntries;
  } else {
    // Without memory for the report the init goes on; a count of 0 just skips the self-test call
    // below.
    g_initData.testReport = 0;
    g_initData.testReportCount = 0;
  }

  g_initData.heapBase = 0;
  g_initData.heapSize = 0;
  // Writes two words through this pointer, so hwInfo must stay directly behind hwInfoSize in
  // PalInitData.
  PalHwInfoList_Setup(&g_initData.hwInfoSize);

  if (!DescriptorsValid()) {
    PalPrint("MvPalDrv: invalid PalPackage -> loading dll would be futile\n");
    free(report);
    // The init data outlives this call, so it must not keep the address of the freed report.
    g_initData.testReport = 0;
    g_initData.testReportCount = 0;
    return -2;
  }

  uint16_t flags = record->heapFlags;
  bool va = VirtualAllocAvailable();
  if (va && !(flags & kPalHeapSettingPresent)) {
    // No heap: the image allocates through VirtualAlloc.
  } else if (va && (flags & kPalHeapSettingPresent) && (flags & kPalHeapDynamicEnabled)) {
    // Dynamic heap: only a size is passed and heapBase stays 0. Flags 7 pass the record's size,
    // flags 3 pass 0.
    g_initData.heapSize = (flags & kPalHeapSizeConfigured) ? record->heapSize : 0;
  } else {
    g_initData.heapSize = record->heapSize;
    // Reached with a fixed heap setting, such as flags 1 or 5, or whenever VirtualAllocAccess is
    // not available. A record size of 0 yields null here and ends the init with -1.
    g_heap = allocate_heap_buffer(record->heapSize);
    if (!g_heap) {
      PalPrint("MvPalDrv: Error no heap memory \n");
      g_initData.heapSize = 0;
      free(report);
      g_initData.testReport = 0;
      g_initData.testReportCount = 0;
      return -1;
    }
    g_initData.heapBase = reinterpret_cast<uint64_t>(g_heap);
  }
  // From here until the interfaces are bound, a failure makes paldrv_init_module free the heap.
  heapFreeOnFail = true;

  PalDllMainFn entry = reinterpret_cast<PalDllMainFn>(g_record.entry);
  if (!entry || !entry(nullptr, kDllProcessAttach, nullptr)) {
    PalPrint("MvPalDrv: Calling module entry point %p failed \n", reinterpret_cast<void*>(entry));
    free(report);
    g_initData.testReport = 0;
    g_initData.testReportCount = 0;
    return -1;
  }

  PalMvOsInitFn init = reinterpret_cast<PalMvOsInitFn>(g_record.init);
  // With a report, init runs twice. The first call only serves the self-tests and its result is
  // not used; the count is then cleared, so the second call sees no report and its result decides.
  if (g_initData.testReportCount != 0) {
    init(&g_initData);
    TestReport_PrintAll(report, kPalTestReportEntries);
    free(report);
    g_initData.testReport = 0;
    g_initData.testReportCount = 0;
  }
  int32_t r = init(&g_initData);
  if (r != 0) {
    PalPrint("MvPalDrv: Calling module init %p failed with: %d\n", reinterpret_cast<void*>(init),
             r);
    return -1;
  }

  PalRouter* router = reinterpret_cast<PalRouter*>(g_initData.router);
  PalMvOsCtrl* control = reinterpret_cast<PalMvOsCtrl*>(g_initData.control);
  if (!router || !control) {
    PalPrint("MvPalDrv: Calling module init %p failed with: %d\n", reinterpret_cast<void*>(init),
             -1);
    return -1;
  }
  // Bound before Init and SystemInit run, so that paldrv_shutdown_module can still unload the
  // image if one of them fails.
  g_router = router;
  g_control = control;
  // From here on the image holds interfaces that may use its heap: it stays until deletion.
  heapFreeOnFail = false;

  r = router->table->Init(router);
  if (r != 0) {
    PalPrint("MvPalDrv: Loading MvRouter driver failed with error %d. \n", r);
    return r;
  }
  // Offset 4 of the record is controlNetId.
  r = control->table->SystemInit(control, reinterpret_cast<const uint8_t*>(record) + 4);
  if (r != 0) {
    PalPrint("MvPalDrv: mv_SystemInit failed with error %d. \n", r);
    return r;
  }
  // Started last, so the callback does not tick before both interfaces are initialised.
  g_timerId = PalCreateTimerMs(1, reinterpret_cast<PalMsCallbackFn>(g_initData.msCallback));
  return 0;
}

}  // namespace

// Returns 0, or -4 for a wrong record version, -3 when the registry copy fails, -2 for a bad
// descriptor, -1 for other failures here, or the code of the router's Init or of SystemInit.
int32_t paldrv_init_module(const PalModuleInit* record) {
  if (!record) return -1;
  if (record->version != 2) {
    PalPrint("MvPalDrv: invalid init version.\n");
    return -4;
  }
  if (record->init == 0) {
    PalPrint("MvPalDrv: no pInit found in dll.\n");
    return -1;
  }
  char* registry = nullptr;
  if (record->registryText != 0 && record->registryLength != 0) {
    // The extra zeroed byte terminates the text, whose given length need not include a zero.
    registry = static_cast<char*>(calloc(record->registryLength + 1, 1));
    if (!registry) {
      PalPrint("MvPalDrv: can't allocate buffer for registry.\n");
      return -3;
    }
    memcpy(registry, reinterpret_cast<const char*>(record->registryText), record->registryLength);
  }
  g_initData.registryCopy = reinterpret_cast<uint64_t>(registry);

  bool freeHeap = false;
  int32_t r = InitSteps(record, freeHeap);
  if (r != 0 && freeHeap) FreeHeap();
  // The copy lives only while InitSteps runs, so the image must take what it needs during its
  // init.
  free(registry);
  g_initData.registryCopy = 0;
  return r;
}

int32_t paldrv_shutdown_module() {
  PalRouter* router = g_router;
  PalMvOsCtrl* control = g_control;
  if (g_record.entry == 0 || !router) return -1;
  // The timer goes first. Callbacks run under the lock that the deletion takes, so once it returns
  // none is running or will start, and the image can be shut down.
  PalDeleteTimerMs(static_cast<uint32_t>(g_timerId));
  g_timerId = -1;
  if (control) control->table->Shutdown(control);
  // If unloading or the detach call fails, the interfaces stay bound and shutdown can be called
  // again.
  if (router->table->Unload(router) != 0) return -1;
  PalDllMainFn entry = reinterpret_cast<PalDllMainFn>(g_record.entry);
  if (!entry(nullptr, kDllProcessDetach, nullptr)) return -1;
  PalUnbindInterfaces();
  return 0;
}

int32_t paldrv_free_heap_buffer() {
  FreeHeap();
  return 0;
}

PalRouter* PalBoundRouter() { return g_router.load(); }
PalMvOsCtrl* PalBoundControl() { return g_control.load(); }

void PalUnbindInterfaces() {
  g_router = nullptr;
  g_control = nullptr;
}

// A reference to the live record, whose fields change while an init runs.
const PalInitData& PalCurrentInitData() { return g_initData; }
const PalModuleInit& PalKeptRecord() { return g_record; }

MV_MSABI void Trace(const char* text, uint32_t selector) {
  // Passing the text as an argument keeps percent signs in it from being read as formats.
  if (selector == 0 && text) PalPrint("%s", text);
}

void TestReport_PrintAll(const PalTestReportEntry* report, uint32_t count) {
  static const char* const kFaults[] = {"    test did not keep interrupts unlocked",
                                        "    test did not keep interrupts locked",
                                        "    failed only with disabled interrupts",
                                        "    prerequired function failed", "    stack shifted"};
  for (uint32_t i = 0; i < count; ++i) {
    const PalTestReportEntry& e = report[i];
    // A name may fill all 16 bytes without a zero, so the copy has one byte more. An empty name
    // marks an unused entry.
    char name[sizeof e.name + 1] = {0};
    memcpy(name, e.name, sizeof e.name);
    if (!name[0]) continue;
    PalPrint("%sSelftest %s errors: %lu\n%s[0m", e.failures ? "\x1B[31m" : "\x1B[32m", name,
             static_cast<unsigned long>(e.failures), kEsc);
    // The failure count may exceed the arrays: 300 failures are reported in the heading, but only
    // 256 elements are read.
    uint32_t n = e.failures < 256 ? e.failures : 256;
    for (uint32_t k = 0; k < n; ++k) {
      if (e.lines[k] == 0) continue;
      uint32_t word = e.results[k];
      PalPrint("%s[31m failed test line %lu, result: %lu hints: %lu\n%s[0m", kEsc,
               static_cast<unsigned long>(e.lines[k]), static_cast<unsigned long>(word & 0xFFFF),
               static_cast<unsigned long>(word >> 16), kEsc);
      // Bits 1 to 5 of the word pick the fault texts. The word 0x00030006 prints result 6 and
      // hints 3, then the first two texts for bits 1 and 2.
      for (int bit = 1; bit <= 5; ++bit)
        if (word & (1u << bit)) PalPrint("%s\n", kFaults[bit - 1]);
    }
  }
}
