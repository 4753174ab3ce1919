// Test image access, records and driver reset for the driver library's tests.
#include "PalTestSupport.h"

#include <cstring>

#include "paldrvum/MvPalDrvUm.h"
#include "paldrvum/PalDriver.h"
#include "paldrvum/PalModule.h"

// Gives the tests one handle to the native test image, through which its functions are looked up
// by name and its call log is cleared or read.
void* TestImageHandle() {
  static void* handle = dlopen(MV_TEST_IMAGE, RTLD_NOW);
  return handle;
}

void ImageReset() { ImageFn<void (*)()>("TestImage_Reset")(); }
void ImageSetResult(ImageResult which, int value) {
  ImageFn<void (*)(int, int)>("TestImage_SetResult")(which, value);
}
std::string ImageLog() { return ImageFn<const char* (*)()>("TestImage_Log")(); }

PalModuleInit MakeRecord() {
  PalModuleInit r{};
  r.version = 2;
  const uint8_t netId[6] = {192, 168, 1, 2, 1, 1};
  memcpy(r.controlNetId, netId, 6);
  r.entry = reinterpret_cast<uint64_t>(dlsym(TestImageHandle(), "DllMain"));
  r.init = reinterpret_cast<uint64_t>(dlsym(TestImageHandle(), "MvOsInit"));
  for (int i = 0; i < 16; ++i) r.hostSystemId[i] = static_cast<uint8_t>(0xA0 + i);
  return r;
}

void ResetDriver() {
  ImageReset();
  // Forcing the SHUTDOWN state makes the buffer request acceptable whatever the test left behind.
  // The second image reset drops the log entries that this clean-up itself causes.
  if (PalBoundRouter()) paldrv_shutdown_module();
  PalSetDriverState(PALDRV_MOD_SHUTDOWN);
  mv_pal_ioctl(-1, HOSTDRV_DELETE_BUFFER);
  mv_pal_unload_mvossys();
  ImageReset();
}
