// The exported driver requests: the request table and state machine of mv_pal_ioctl, the image
// copy and router traffic of mv_pal_write and mv_pal_pread. The state is one process-wide value
// changed by atomic exchange; the host sends life-cycle requests one at a time.
#include "paldrvum/PalDriver.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "paldrvum/MvLog.h"
#include "paldrvum/MvPalDrvUm.h"
#include "paldrvum/PalCpuLoad.h"
#include "paldrvum/PalDllAccess.h"
#include "paldrvum/PalMemory.h"
#include "paldrvum/PalModule.h"

namespace {

// Answers driver requests in user mode by moving one state through the life of the image, from
// allocated buffer to shutdown and back to idle. mv_pal_ioctl looks the request up in kRequests,
// checks its argument and the state, and leaves the work to Dispatch, which calls the image's
// control table or router. mv_pal_write first copies the image into the buffer and in later states
// passes data to the router, which also serves mv_pal_pread. The buffer globals have no lock and
// depend on life-cycle requests coming one at a time.
std::atomic<uint32_t> g_state{PALDRV_IDLE};
// Owned here from AllocateBuffer until DeleteBuffer frees it.
void* g_image = nullptr;
uint32_t g_imageSize = 0;
// The full 64-bit size, against which mv_pal_write checks the image; g_imageSize is the 32-bit
// form given to RegisterDll.
uint64_t g_imageAllocated = 0;

// Indexed by the state value, so the order must match the numbering of the states.
const char* const kStateNames[] = {
    "PALDRV_IDLE",    "PALDRV_MODMEM_ALLOCATED", "PALDRV_MOD_LOADED", "PALDRV_MOD_READY",
    "PALDRV_MOD_RUN", "PALDRV_MOD_STOPPING",     "PALDRV_MOD_STOP",   "PALDRV_MOD_SHUTDOWN",
};

// The shift is defined only for states below 32, which mv_pal_ioctl checks before it calls this
// with the current state.
constexpr uint32_t Bit(uint32_t s) { return 1u << s; }
constexpr uint32_t kAnyState = 0xFFFFFFFF;
constexpr uint32_t kRouterStates =
    Bit(PALDRV_MOD_READY) | Bit(PALDRV_MOD_RUN) | Bit(PALDRV_MOD_STOPPING) | Bit(PALDRV_MOD_STOP);

struct Request {
  unsigned long code;
  const char* name;  // null: never refused, no name in messages
  uint32_t states;
};

const Request kRequests[] = {
    {HOSTDRV_ALLOCATE_BUFFER, "HOSTDRV_ALLOCATE_BUFFER", Bit(PALDRV_IDLE)},
    {HOSTDRV_INIT_MODULE, "HOSTDRV_INIT_MODULE", Bit(PALDRV_MOD_LOADED)},
    {HOSTDRV_SYSTEM_START_PREP, "HOSTDRV_SYSTEM_START_PREP",
     Bit(PALDRV_MOD_READY) | Bit(PALDRV_MOD_STOP)},
    {HOSTDRV_SYSTEM_LOAD_EXTMOD, "HOSTDRV_SYSTEM_LOAD_EXTMOD", Bit(PALDRV_MOD_RUN)},
    {HOSTDRV_SYSTEM_START_COMPL, "HOSTDRV_SYSTEM_START_COMPL", Bit(PALDRV_MOD_RUN)},
    {HOSTDRV_SYSTEM_STOP_PREP, "HOSTDRV_SYSTEM_STOP_PREP", Bit(PALDRV_MOD_RUN)},
    {HOSTDRV_SYSTEM_STOP, "HOSTDRV_SYSTEM_STOP", Bit(PALDRV_MOD_STOPPING)},
    {HOSTDRV_SHUTDOWN_MODULE, "HOSTDRV_SHUTDOWN_MODULE", Bit(PALDRV_MOD_STOP)},
    // Also before the image is written: a host that cannot load the image file into the buffer
    // gives it back, and no code of the image has run.
    {HOSTDRV_DELETE_BUFFER, "HOSTDRV_DELETE_BUFFER",
     Bit(PALDRV_MODMEM_ALLOCATED) | Bit(PALDRV_MOD_SHUTDOWN)},
    {HOSTDRV_SEND_IOCTL, "HOSTDRV_SEND_IOCTL", kRouterStates},
    {HOSTDRV_SEND_IOCTL_LARGE, "HOSTDRV_SEND_IOCTL_LARGE", kRouterStates},
    {HOSTDRV_QUERY_TICK, nullptr, kAnyState},
    {HOSTDRV_SYSTEM_INIT, nullptr, kAnyState},
    {HOSTDRV_DEBUG_PRINT, nullptr, kAnyState},
    {HOSTDRV_WRITE_BACK_DCACHE, nullptr, kAnyState},
    {HOSTDRV_INVALIDATE_ICACHE, nullptr, kAnyState},
};

// The record carries the size in and the buffer address out. On failure neither the record nor the
// state changes, so the host can try again.
int AllocateBuffer(IocAllocModuleMem* rec) {
  uint64_t size = rec->value;
  void* buffer = allocate_exec_buffer(size);
  if (!buffer) {
    PalPrint("mvpalDrv: Could not allocate buffer.\n");
    return kPalNoMemory;
  }
  g_image = buffer;
  g_imageAllocated = size;
  g_imageSize = static_cast<uint32_t>(size);
  PalPrint("mvpalDrv: Buffer with %lu bytes allocated at address %p.\n",
           static_cast<unsigned long>(g_imageSize), buffer);
  rec->value = reinterpret_cast<uint64_t>(buffer);
  PalSetDriverState(PALDRV_MODMEM_ALLOCATED);
  return 0;
}

int InitModule(const PalModuleInit* rec) {
  // Registered before initialisation, so the module iterator can already answer while the image
  // starts.
  RegisterDll("MvOsSys.dll", g_image, g_image ? g_imageSize : 0);
  int32_t r = paldrv_init_module(rec);
  // A negative result leaves the state at PALDRV_MOD_LOADED, where another HOSTDRV_INIT_MODULE is
  // accepted.
  if (r < 0) {
    PalPrint("Error: Initializing Platform Abstraction Layer (PAL) failed.\n");
    return r;
  }
  PalSetDriverState(PALDRV_MOD_READY);
  return r;
}

int DeleteBuffer() {
  // A shutdown that failed half-way leaves the router bound; its code is about to go.
  PalUnbindInterfaces();
  paldrv_free_heap_buffer();
  if (g_image) free_exec_buffer(g_image);
  g_image = nullptr;
  g_imageSize = 0;
  g_imageAllocated = 0;
  // Set last: once the state is idle a new allocation is accepted, and by then the old buffer is
  // freed and its globals are cleared.
  PalSetDriverState(PALDRV_IDLE);
  return 0;
}

int RouterIoControl(IocSendIoctl* rec) {
  PalRouter* router = PalBoundRouter();
  if (!router) return -1;
  return router->table->IoControl(router, rec);
}

int SendIoctlInline(IocSendIoctl* rec) {
  // Both addresses from the caller are replaced by the record's own inline area, so the router's
  // output overwrites its input.
  rec->input = reinterpret_cast<uint64_t>(rec->inlineData);
  rec->output = reinterpret_cast<uint64_t>(rec->inlineData);
  // The inline area holds 64 bytes each way.
  if (rec->inputLength > kIocInlineSize) rec->inputLength = kIocInlineSize;
  // A length of 200 is passed on as 64, and the reduced value stays in the record.
  if (rec->outputLength > kIocInlineSize) rec->outputLength = kIocInlineSize;
  return RouterIoControl(rec);
}

int SendIoctlLarge(IocSendIoctl* rec) {
  uint64_t input = rec->input, output = rec->output;
  uint32_t inLen = rec->inputLength, outLen = rec->outputLength;
  if ((inLen && !input) || (outLen && !output)) return -1;
  // One buffer serves both directions: 16 bytes in and 4096 out give 4096 bytes, of which the
  // first 16 hold the input and the others are zero.
  size_t size = inLen > outLen ? inLen : outLen;
  // At least one byte is requested, so a null result means a lack of memory even when both lengths
  // are 0.
  void* bounce = calloc(size ? size : 1, 1);
  if (!bounce) return -1;
  rec->input = reinterpret_cast<uint64_t>(bounce);
  rec->output = reinterpret_cast<uint64_t>(bounce);
  if (inLen) memcpy(bounce, reinterpret_cast<const void*>(input), inLen);
  int r = RouterIoControl(rec);
  size_t back = rec->outputLength < size ? rec->outputLength : size;
  if (back && output) memcpy(reinterpret_cast<void*>(output), bounce, back);
  // The caller's addresses go back into the record, which would otherwise return pointers to the
  // freed buffer.
  rec->input = input;
  rec->output = output;
  free(bounce);
  return r;
}

int Dispatch(const Request& req, void* arg) {
  PalMvOsCtrl* ctrl = PalBoundControl();
  switch (req.code) {
    case HOSTDRV_ALLOCATE_BUFFER: return AllocateBuffer(static_cast<IocAllocModuleMem*>(arg));
    case HOSTDRV_INIT_MODULE: return InitModule(static_cast<const PalModuleInit*>(arg));
    case HOSTDRV_SYSTEM_START_PREP: {
      int r = ctrl ? ctrl->table->StartPrep(ctrl, static_cast<PalModuleStartParam*>(arg)) : -1;
      // The state advances whatever StartPrep returned, because HOSTDRV_SYSTEM_STOP_PREP is
      // accepted only in PALDRV_MOD_RUN.
      PalSetDriverState(PALDRV_MOD_RUN);
      return r;
    }
    // 1024 is the argument size that the request code itself carries: 0x8400480D has 0x400 in its
    // size bits.
    case HOSTDRV_SYSTEM_LOAD_EXTMOD: return ctrl ? ctrl->table->LoadExtMod(ctrl, arg, 1024) : -1;
    case HOSTDRV_SYSTEM_START_COMPL:
      return ctrl ? ctrl->table->StartComplete(ctrl, *static_cast<const uint32_t*>(arg)) : -1;
    case HOSTDRV_SYSTEM_STOP_PREP: {
      int r = ctrl ? ctrl->table->StopPrep(ctrl) : -1;
      cpuload_reset();
      PalSetDriverState(PALDRV_MOD_STOPPING);
      return r;
    }
    case HOSTDRV_SYSTEM_STOP: {
      int r = ctrl ? ctrl->table->Stop(ctrl) : -1;
      PalSetDriverState(PALDRV_MOD_STOP);
      return r;
    }
    case HOSTDRV_SHUTDOWN_MODULE: {
      // Changed before the shutdown runs, unlike in the stop steps, so new router requests are
      // refused during it. Even a failed shutdown then allows the buffer to be deleted.
      PalSetDriverState(PALDRV_MOD_SHUTDOWN);
      int r = paldrv_shutdown_module();
      UnregisterDll("MvOsSys.dll");
      return r;
    }
    case HOSTDRV_DELETE_BUFFER: return DeleteBuffer();
    case HOSTDRV_SEND_IOCTL: return SendIoctlInline(static_cast<IocSendIoctl*>(arg));
    case HOSTDRV_SEND_IOCTL_LARGE: return SendIoctlLarge(static_cast<IocSendIoctl*>(arg));
    case HOSTDRV_QUERY_TICK: *static_cast<uint64_t*>(arg) = 0; return 0;
    case HOSTDRV_SYSTEM_INIT: return -1;
    case HOSTDRV_DEBUG_PRINT: {
      char* text = static_cast<char*>(arg);
      // The request code carries a size of 0x209, or 521 bytes, so this is the last byte of the
      // record and ends text that fills it.
      text[520] = 0;
      PalPrint("%s", text);
      return 0;
    }
    default:  // cache maintenance: nothing to do in user mode
      return 0;
  }
}

}  // namespace

uint32_t PalDriverState() { return g_state.load(); }
// Returns the state that was replaced.
uint32_t PalSetDriverState(uint32_t state) { return g_state.exchange(state); }

const char* PalDriverStateName(uint32_t state) {
  return state < sizeof kStateNames / sizeof *kStateNames ? kStateNames[state] : "UNKNOWN";
}

extern "C" {

int mv_pal_ioctl(int, unsigned long request, ...) {
  const Request* req = nullptr;
  for (const Request& r : kRequests)
    if (r.code == request) req = &r;
  if (!req) return kPalUnknownRequest;
  void* arg = nullptr;
  // Codes starting with 0x20000000, such as 0x2000480B, have no argument. Reading one with va_arg
  // would be undefined, as callers pass none.
  if ((request & 0xE0000000ul) != 0x20000000ul) {
    va_list ap;
    va_start(ap, request);
    arg = va_arg(ap, void*);
    va_end(ap);
    if (!arg) return kPalBadAddress;
  }
  uint32_t state = PalDriverState();
  // Requests for any state skip the test altogether, which is why their missing name never reaches
  // the message.
  if (req->states != kAnyState && !(state < 32 && (req->states & Bit(state)))) {
    PalPrint("mvpalDrv: <%s> Driver in wrong state <%s>.\n", req->name, PalDriverStateName(state));
    return kPalWrongState;
  }
  return Dispatch(*req, arg);
}

int mv_pal_pread(int, void* buffer, size_t length, off_t offset) {
  uint32_t* status = new (std::nothrow) uint32_t(0);
  if (!status) {
    errno = ENOMEM;
    return -1;
  }
  uint64_t count = 0;
  PalReadRequest req{};
  req.buffer = reinterpret_cast<uint64_t>(buffer);
  req.length = static_cast<uint32_t>(length);
  req.offset = static_cast<uint32_t>(offset);
  // The router receives plain integers holding the addresses of count and status; both stay valid
  // until it returns, and count becomes the result.
  req.count = reinterpret_cast<uint64_t>(&count);
  req.status = reinterpret_cast<uint64_t>(status);
  PalRouter* router = PalBoundRouter();
  int r = router ? router->table->ReadFile(router, &req) : -1;
  delete status;
  if (r != 0) {
    errno = EFAULT;
    return -1;
  }
  return static_cast<int>(static_cast<uint32_t>(count));
}

int mv_pal_write(int, const void* data, size_t length) {
  uint32_t len = static_cast<uint32_t>(length);
  uint32_t state = PalDriverState();
  if (state == PALDRV_MODMEM_ALLOCATED) {
    // The image is written in one call and never past the buffer.
    if (len > g_imageAllocated || (len && !data)) {
      errno = EINVAL;
      return -1;
    }
    memcpy(g_image, data, len);
    // Follows the copy, so HOSTDRV_INIT_MODULE is accepted only with the image in place. The
    // result is 0 here, not a byte count.
    PalSetDriverState(PALDRV_MOD_LOADED);
    return 0;
  }
  // These are the same four states as in kRouterStates, tested as a range, so their values must
  // stay consecutive.
  if (state >= PALDRV_MOD_READY && state <= PALDRV_MOD_STOP) {
    uint64_t count = 0;
    PalWriteRequest req{};
    req.data = reinterpret_cast<uint64_t>(data);
    req.length = len;
    req.count = reinterpret_cast<uint64_t>(&count);
    PalRouter* router = PalBoundRouter();
    int r = router ? router->table->WriteFile(router, &req) : -1;
    if (r != 0) {
      errno = EFAULT;
      return -1;
    }
    return static_cast<int>(static_cast<uint32_t>(count));
  }
  // errno is left alone in this case; DevWrite clears it beforehand and turns a remaining 0 into
  // EINVAL.
  return -1;
}
}
