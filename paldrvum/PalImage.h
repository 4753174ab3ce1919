// What this library calls in the kernel image: its entry and init function, the router and
// control interfaces the init function returns, and the two functions called in the host's own
// calling convention (the build text and the 1-ms callback).
#pragma once

#include <cstdint>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalRecords.h"

struct PalRouter;
struct PalRouterTable {
  int32_t(MV_MSABI* Init)(PalRouter* self);
  int32_t(MV_MSABI* Unload)(PalRouter* self);
  void* CloseFile;  // never called
  int32_t(MV_MSABI* IoControl)(PalRouter* self, IocSendIoctl* request);
  int32_t(MV_MSABI* ReadFile)(PalRouter* self, PalReadRequest* request);
  int32_t(MV_MSABI* WriteFile)(PalRouter* self, PalWriteRequest* request);
};
struct PalRouter {
  const PalRouterTable* table;
};

struct PalMvOsCtrl;
struct PalMvOsCtrlTable {
  int32_t(MV_MSABI* SystemInit)(PalMvOsCtrl* self, const void* controlAddress);
  int32_t(MV_MSABI* StartPrep)(PalMvOsCtrl* self, PalModuleStartParam* param);
  int32_t(MV_MSABI* LoadExtMod)(PalMvOsCtrl* self, void* buffer, uint32_t size);
  int32_t(MV_MSABI* StartComplete)(PalMvOsCtrl* self, uint32_t value);
  int32_t(MV_MSABI* StopPrep)(PalMvOsCtrl* self);
  int32_t(MV_MSABI* Stop)(PalMvOsCtrl* self);
  int32_t(MV_MSABI* Shutdown)(PalMvOsCtrl* self);
};
struct PalMvOsCtrl {
  const PalMvOsCtrlTable* table;
};

typedef int32_t(MV_MSABI* PalDllMainFn)(void* module, uint32_t reason, void* reserved);
typedef int32_t(MV_MSABI* PalMvOsInitFn)(PalInitData* data);
typedef void (*PalMsCallbackFn)(void);
typedef const char* (*PalGetBuildFn)(void);

constexpr uint32_t kDllProcessDetach = 0;
constexpr uint32_t kDllProcessAttach = 1;
