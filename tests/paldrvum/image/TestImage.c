/* A tiny kernel image for the driver library's tests, built as a native shared object. It
 * exports what the library calls (DllMain, MvOsInit, the router and control interfaces in the
 * Microsoft x64 convention; get_morvane_build and the 1-ms callback in the host's own), uses the
 * access tables it is handed like the real image would, and records every call in a log that the
 * tests read through the TestImage_* functions. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* The driver library calls into this image with the Microsoft x64 convention even though it is
   built for the host, so functions reached through its tables, and the pointers it calls back
   through, carry this attribute. Without it, arguments would arrive in the wrong registers. */
#define MSABI __attribute__((ms_abi))
#define EXPORT __attribute__((visibility("default")))

/* Addresses travel as 64-bit integers and are cast through uintptr_t where they are used. Field
   order and widths must match the caller's record: fourteen 8-byte words, then two 4-byte ones,
   120 bytes. */
typedef struct {
  uint64_t magic, size, heapBase, heapSize, registryCopy, hwInfoSize, hwInfo, msCallback, router,
      control, unused, trace, itfDescList, testReport;
  uint32_t testReportCount, padding;
} InitData;

typedef struct {
  uint32_t id, version;
  uint64_t* instance;
  uint64_t size;
} ItfDesc;

/* outputLength goes both ways: the caller passes the room in output, and RouterIoControl replaces
   it with the number of bytes it reports. */
typedef struct {
  uint32_t code, reserved;
  uint64_t input;
  uint32_t inputLength, reserved2;
  uint64_t output;
  uint32_t outputLength;
} Ioctl;

/* count and status hold addresses, not values: RouterRead stores a 64-bit byte count through the
   first and a 32-bit 1 through the second. */
typedef struct {
  uint64_t buffer;
  uint32_t length, offset;
  uint64_t count, status, reserved;
} ReadReq;

typedef struct {
  uint64_t data;
  uint32_t length, padding;
  uint64_t count;
} WriteReq;

/* Results the tests may set; indices of TestImage_SetResult. */
enum {
  /* Callers pass these positions as plain integers to TestImage_SetResult, so inserting or
     reordering an entry shifts the meaning of their numbers. R_COUNT must stay last because it
     sizes g_results. */
  R_ATTACH,
  R_DETACH,
  R_INIT,
  R_ROUTER_INIT,
  R_UNLOAD,
  R_SYSTEM_INIT,
  R_START_PREP,
  R_LOAD_EXTMOD,
  R_START_COMPL,
  R_STOP_PREP,
  R_STOP,
  R_READ,
  R_WRITE,
  R_COUNT
};
static int g_results[R_COUNT];
static char g_log[8192];
static const char* g_build = "3.1.402.55";
static char g_registry[256];
static uint8_t g_hwInfo[96];
static uint64_t g_hwInfoSize, g_heapBase, g_heapSize, g_clock;
static int g_initCalls, g_reportSeen, g_ticks;
static uint8_t g_pipe[4096];
static uint32_t g_pipeLength;
static uint8_t g_startParam[72], g_extMod[1024];
static uint32_t g_startValue;
static const uint8_t* g_controlAddress;

/* Appends one entry after a comma, so two calls give "MvOsInit,Router.Init". When the buffer is
   full, snprintf cuts the text and keeps the terminator. */
static void Log(const char* text) {
  size_t n = strlen(g_log);
  snprintf(g_log + n, sizeof g_log - n, "%s%s", n ? "," : "", text);
}

/* Attach and detach report success with 1, the other entry points with 0, hence the two exceptions
   after the memset. Values captured from earlier calls, such as the registry text, heap range and
   clock, are kept. */
EXPORT void TestImage_Reset(void) {
  memset(g_results, 0, sizeof g_results);
  g_results[R_ATTACH] = g_results[R_DETACH] = 1;
  g_log[0] = 0;
  g_initCalls = g_reportSeen = g_ticks = 0;
  g_pipeLength = 0;
  g_build = "3.1.402.55";
}
EXPORT void TestImage_SetResult(int which, int value) { g_results[which] = value; }
/* Only the pointer is stored, so the string must outlive its use by get_morvane_build. */
EXPORT void TestImage_SetBuild(const char* text) { g_build = text; }
EXPORT const char* TestImage_Log(void) { return g_log; }
EXPORT const char* TestImage_Registry(void) { return g_registry; }
EXPORT const uint8_t* TestImage_HwInfo(uint64_t* size) {
  *size = g_hwInfoSize;
  return g_hwInfo;
}
EXPORT void TestImage_Heap(uint64_t* base, uint64_t* size) {
  *base = g_heapBase;
  *size = g_heapSize;
}
EXPORT int TestImage_InitCalls(void) { return g_initCalls; }
EXPORT int TestImage_ReportSeen(void) { return g_reportSeen; }
EXPORT uint64_t TestImage_Clock(void) { return g_clock; }
EXPORT const uint8_t* TestImage_StartParam(void) { return g_startParam; }
EXPORT const uint8_t* TestImage_ExtMod(void) { return g_extMod; }
EXPORT uint32_t TestImage_StartValue(void) { return g_startValue; }
EXPORT const uint8_t* TestImage_ControlAddress(void) { return g_controlAddress; }

EXPORT const char* get_morvane_build(void) { return g_build; }

/* Uses the host's convention, unlike the router and control methods; MvOsInit hands out its
   address as msCallback. */
static void MsTick(void) { ++g_ticks; }
EXPORT int TestImage_Ticks(void) { return g_ticks; }

/* Router. */
typedef struct {
  /* The object's first word is the address of its function table, so a caller picks a method by
     slot number. */
  const void* table;
} Obj;
static MSABI int RouterInit(Obj* self) {
  Log("Router.Init");
  return g_results[R_ROUTER_INIT];
}
static MSABI int RouterUnload(Obj* self) {
  Log("Router.Unload");
  return g_results[R_UNLOAD];
}
/* Code 1 echoes the input, each byte plus one; code 2 fills the whole output with i * 3 and
 * reports one byte less; code 3 answers 77 without data. */
static MSABI int RouterIoControl(Obj* self, Ioctl* r) {
  char text[64];
  snprintf(text, sizeof text, "Router.IoControl:%u:%u:%u", r->code, r->inputLength,
           r->outputLength);
  Log(text);
  uint8_t* in = (uint8_t*)(uintptr_t)r->input;
  uint8_t* out = (uint8_t*)(uintptr_t)r->output;
  if (r->code == 1) {
    /* The shorter length limits the copy: 4 input bytes with room for 2 write 2 bytes and report
       2. */
    uint32_t n = r->inputLength < r->outputLength ? r->inputLength : r->outputLength;
    for (uint32_t i = 0; i < n; ++i) out[i] = (uint8_t)(in[i] + 1);
    r->outputLength = n;
    return 0;
  }
  if (r->code == 2) {
    for (uint32_t i = 0; i < r->outputLength; ++i) out[i] = (uint8_t)(i * 3);
    /* The check keeps a zero length from wrapping round to 4294967295. */
    if (r->outputLength) r->outputLength -= 1;
    return 0;
  }
  return 77;
}
static MSABI int RouterRead(Obj* self, ReadReq* r) {
  Log("Router.ReadFile");
  /* A configured failure returns before any buffer is touched, so the pipe keeps its data for a
     later read. */
  if (g_results[R_READ]) return g_results[R_READ];
  uint32_t n = g_pipeLength < r->length ? g_pipeLength : r->length;
  memcpy((void*)(uintptr_t)r->buffer, g_pipe, n);
  *(uint64_t*)(uintptr_t)r->count = n;
  *(uint32_t*)(uintptr_t)r->status = 1;
  /* One read empties the pipe, even if the caller's buffer took only part of it. */
  g_pipeLength = 0;
  return 0;
}
static MSABI int RouterWrite(Obj* self, WriteReq* r) {
  Log("Router.WriteFile");
  if (g_results[R_WRITE]) return g_results[R_WRITE];
  uint32_t n = r->length < sizeof g_pipe ? r->length : (uint32_t)sizeof g_pipe;
  memcpy(g_pipe, (const void*)(uintptr_t)r->data, n);
  /* A write replaces the earlier contents instead of appending to them. */
  g_pipeLength = n;
  *(uint64_t*)(uintptr_t)r->count = r->length;
  return 0;
}
/* Slot positions are the calling contract. Slot 2 stays null to keep IoControl, ReadFile and
   WriteFile at 3, 4 and 5. */
static const void* g_routerTable[] = {
    (void*)RouterInit,      (void*)RouterUnload, 0,
    (void*)RouterIoControl, (void*)RouterRead,   (void*)RouterWrite};
static Obj g_router = {g_routerTable};

/* Control. */
static MSABI int CtrlSystemInit(Obj* self, const uint8_t* address) {
  Log("Ctrl.SystemInit");
  /* Keeps the address itself, so tests can compare which pointer was passed. */
  g_controlAddress = address;
  return g_results[R_SYSTEM_INIT];
}
static MSABI int CtrlStartPrep(Obj* self, const uint8_t* param) {
  Log("Ctrl.StartPrep");
  memcpy(g_startParam, param, sizeof g_startParam);
  return g_results[R_START_PREP];
}
static MSABI int CtrlLoadExtMod(Obj* self, const uint8_t* buffer, uint32_t size) {
  char text[48];
  snprintf(text, sizeof text, "Ctrl.LoadExtMod:%u", size);
  Log(text);
  /* Copies 1024 bytes whatever size says; size only goes into the log. */
  memcpy(g_extMod, buffer, sizeof g_extMod);
  return g_results[R_LOAD_EXTMOD];
}
static MSABI int CtrlStartComplete(Obj* self, uint32_t value) {
  Log("Ctrl.StartComplete");
  g_startValue = value;
  return g_results[R_START_COMPL];
}
static MSABI int CtrlStopPrep(Obj* self) {
  Log("Ctrl.StopPrep");
  return g_results[R_STOP_PREP];
}
static MSABI int CtrlStop(Obj* self) {
  Log("Ctrl.Stop");
  return g_results[R_STOP];
}
static MSABI int CtrlShutdown(Obj* self) {
  Log("Ctrl.Shutdown");
  /* The module tests still expect 0 from paldrv_shutdown_module, so this value shows that the
     result is not passed on. */
  return 99;
}
static const void* g_ctrlTable[] = {
    (void*)CtrlSystemInit, (void*)CtrlStartPrep, (void*)CtrlLoadExtMod, (void*)CtrlStartComplete,
    (void*)CtrlStopPrep,   (void*)CtrlStop,      (void*)CtrlShutdown};
static Obj g_ctrl = {g_ctrlTable};

EXPORT MSABI int DllMain(void* module, uint32_t reason, void* reserved) {
  Log(reason == 1 ? "DllMain.attach" : "DllMain.detach");
  return reason == 1 ? g_results[R_ATTACH] : g_results[R_DETACH];
}

/* Walks the list to its null end and returns the first match, or 0 when the id is absent. */
static uint64_t* FindInstance(const InitData* d, uint32_t id) {
  for (ItfDesc** p = (ItfDesc**)(uintptr_t)d->itfDescList; *p; ++p)
    if ((*p)->id == id) return (*p)->instance;
  return 0;
}

EXPORT MSABI int MvOsInit(InitData* d) {
  ++g_initCalls;
  /* Both fields must be set for the report branch; once they are zero, the next call does the real
     start. */
  if (d->testReport && d->testReportCount) {
    /* First call: fill the self-test report. */
    Log("MvOsInit.report");
    g_reportSeen = 1;
    uint8_t* e = (uint8_t*)(uintptr_t)d->testReport;
    /* Two failures are recorded. The first packs 7 in the upper half and 10 in the lower half of
       its result, printed as "result: 10 hints: 7". */
    uint32_t failures = 2, lines[2] = {42, 0}, results[2] = {(7u << 16) | 0x0A, 5};
    memcpy(e + 4, &failures, 4);
    memcpy(e + 8, "Mem", 4);
    /* The line array starts at 24 and the results at 1048, leaving room for 256 four-byte values
       in each; the next entry follows at 2072. */
    memcpy(e + 24, lines, sizeof lines);
    memcpy(e + 1048, results, sizeof results);
    memcpy(e + 2072 + 8, "Clock", 6); /* second entry: no failures */
    return 123;                       /* ignored */
  }
  Log("MvOsInit");
  /* Cleared first so that a start without registry text does not show the text of an earlier one. */
  g_registry[0] = 0;
  if (d->registryCopy)
    snprintf(g_registry, sizeof g_registry, "%s", (const char*)(uintptr_t)d->registryCopy);
  g_hwInfoSize = d->hwInfoSize;
  memcpy(g_hwInfo, (const void*)(uintptr_t)d->hwInfo,
         d->hwInfoSize < sizeof g_hwInfo ? d->hwInfoSize : sizeof g_hwInfo);
  g_heapBase = d->heapBase;
  g_heapSize = d->heapSize;
  ((MSABI void (*)(const char*, uint32_t))(uintptr_t)d->trace)("image trace\n", 0);
  ((MSABI void (*)(const char*, uint32_t))(uintptr_t)d->trace)("hidden trace\n", 1);
  /* Read the real-time clock through TimeAccess slot 0. */
  uint64_t* time = FindInstance(d, 3);
  if (time) {
    /* Word 0 of an instance is the address of its function table, and the instance itself is
       passed as the first argument. */
    void** slots = (void**)(uintptr_t)time[0];
    ((MSABI int (*)(void*, uint32_t, uint64_t*))slots[0])(time, 0, &g_clock);
  }
  /* The three addresses are published even when the configured result is a failure, leaving it to
     the caller to act on the result. */
  d->msCallback = (uint64_t)(uintptr_t)MsTick;
  d->router = (uint64_t)(uintptr_t)&g_router;
  d->control = (uint64_t)(uintptr_t)&g_ctrl;
  return g_results[R_INIT];
}
