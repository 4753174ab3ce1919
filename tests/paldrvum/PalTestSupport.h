// Shared helpers of the driver library's tests: the test image (a native shared object with the
// kernel image's exports and a call log), module-init records, slot calls through the Microsoft
// x64 convention, and a reset of the process-wide driver state between tests.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "paldrvum/PalAbi.h"
#include "paldrvum/PalItfList.h"
#include "paldrvum/PalRecords.h"

// Indices of TestImage_SetResult.
enum ImageResult {
  kAttach,
  kDetach,
  kInit,
  kRouterInit,
  kUnload,
  kSystemInit,
  kStartPrep,
  kLoadExtMod,
  kStartCompl,
  kStopPrep,
  kStop,
  kRead,
  kWrite,
};

void* TestImageHandle();
template <typename F>
F ImageFn(const char* name) {
  return reinterpret_cast<F>(dlsym(TestImageHandle(), name));
}
void ImageReset();
void ImageSetResult(ImageResult which, int value);
std::string ImageLog();

// A version-2 record whose entry and init function are the test image's, with a host system id.
PalModuleInit MakeRecord();

// Brings the driver back to IDLE with nothing bound, whatever a test left behind.
void ResetDriver();

// Slot k of the access table with the given id, as a pointer of type F.
template <typename F>
F SlotOf(uint32_t id, int k, void** instance = nullptr) {
  PalItfDesc* d = PalFindItfDesc(id);
  if (!d) return nullptr;
  void** words = static_cast<void**>(d->instance);
  if (instance) *instance = words;
  return reinterpret_cast<F>(static_cast<void**>(words[0])[k]);
}
