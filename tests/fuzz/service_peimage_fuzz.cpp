// Feeds arbitrary files to the PE image checks and the loader. The checksum of the input is
// fixed first (when its headers allow), so that inputs get past verification into mapping,
// relocation, imports, exports and the version resource; its entry point is cleared, so that
// nothing of it runs.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "service/kernel/MvLdrHlp.h"
#include "service/kernel/MvPeImage.h"
#include "service/kernel/MvPeLdr.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {
std::string g_path;

void Init() {
  g_path = FuzzScratchDir() + "/image.dll";
  // The loader's messages go to standard output.
  if (!freopen("/dev/null", "w", stdout)) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_path.empty()) Init();
  if (size < 2) return 0;
  // First byte: how to load; the rest is the file.
  uint8_t mode = data[0];
  std::vector<uint8_t> file(data + 1, data + size);
  uint64_t target = (mode & 1) ? 0 : 0xFFFFF80000000000ull;
  // An image loaded without a target base is started at its entry point: the input's own code
  // must never run, so its AddressOfEntryPoint is cleared.
  int32_t lfanew;
  if (file.size() >= 64) {
    std::memcpy(&lfanew, file.data() + 60, 4);
    if (lfanew >= 0 && static_cast<uint64_t>(lfanew) + 44 <= file.size())
      std::memset(file.data() + lfanew + 40, 0, 4);
  }
  uint32_t sum = MvLdrComputePEChecksum(file.data(), file.size());
  if (sum && file.size() >= 64) {
    std::memcpy(&lfanew, file.data() + 60, 4);
    std::memcpy(file.data() + lfanew + 88, &sum, 4);
  }
  uint32_t status = 0;
  MvLdrVerifyPeImage("x", file.data(), file.size(), nullptr, nullptr, nullptr);
  uint32_t count = 0, indices[4];
  MvLdrEnumerateCertificates(file.data(), 0xFF, count, indices, 4, file.size());
  uint64_t starts[3], lengths[3];
  uint32_t ranges = 3;
  MvLdrQueryHashDataAndSize(file.data(), file.size(), starts, lengths, ranges);

  FILE* f = fopen(g_path.c_str(), "wb");
  if (!f) return 0;
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
  MvLdrGetExecModuleSize(g_path.c_str(), status, nullptr, nullptr, nullptr);
  ExecModuleDef* m = MvLdrLoadModule(g_path.c_str(), status, nullptr, nullptr, nullptr, target);
  if (m) {
    MvLdrFindProc(m, "MvOsInit");
    MvLdrFindProc(m, "DllMain");
    MvLdrGetModuleFixedFileInfo(m);
    char text[64];
    MvLdrGetModuleFileDescription(m, text, sizeof text);
    MvLdrGetSizeOfHeapReserve(m);
    alignas(8) uint8_t record[256];
    uint32_t length = sizeof record;
    MvLdrGetDebugInfo(m, reinterpret_cast<MDCVInfoPDB70*>(record), &length);
    for (int i = 0; i < 64 && !MvLdrFreeModule(m); ++i) {
    }
  }
  return 0;
}
