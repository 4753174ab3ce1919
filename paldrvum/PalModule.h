// Module control: takes the host's module-init record, builds the init data the kernel image
// receives, calls the image's entry and init function, binds its router and control interfaces,
// and shuts the module down again.
#pragma once

#include <cstdint>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalImage.h"
#include "paldrvum/PalRecords.h"

int32_t paldrv_init_module(const PalModuleInit* record);
int32_t paldrv_shutdown_module();
int32_t paldrv_free_heap_buffer();

// The interfaces the image returned, null while none is bound.
PalRouter* PalBoundRouter();
PalMvOsCtrl* PalBoundControl();
// Forgets both interfaces (the image code behind them is about to go).
void PalUnbindInterfaces();

// The process-wide init data, as last handed to the image, and the kept module-init record.
const PalInitData& PalCurrentInitData();
const PalModuleInit& PalKeptRecord();

// Handed to the image: writes the text to standard output when the selector is 0.
MV_MSABI void Trace(const char* text, uint32_t selector);

void TestReport_PrintAll(const PalTestReportEntry* report, uint32_t count);

// Hardware-information list: fills it and writes its size and address into out[0] and out[1].
void PalHwInfoList_Setup(uint64_t out[2]);
// Turns a UUID text into 16 bytes, pairs of hexadecimal digits in the order of the text.
void GenerateHostSystemId(const char* text, uint8_t id[16]);
// Reads the host's UUID text (up to 37 characters and the zero); false when none is available.
bool PalReadHostUuid(char text[38]);

// The files the hardware information is read from; tests may point them elsewhere.
extern const char* g_PalCpuInfoPath;
extern const char* g_PalHostUuidPaths[2];
