// Feeds arbitrary ADS path payloads to the path resolution of the file helpers: one name and
// two-name payloads for every kind, against a registry in a temporary root. A name joined to a
// configured directory must stay below it: a resolved path with a ".." component aborts.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "sysutil/sysfile/MvSysFile.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Quiet(const char*, size_t) {}

void Check(uint32_t kind, int rc, const std::filesystem::path& p) {
  if (rc != 0 || kind == 0 || kind == 1) return;
  for (const auto& part : p)
    if (part == "..") abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    std::string dir = FuzzScratchDir();
    MvRegistrySetTraceOutput(Quiet);
    RegistrySetRootDir(dir.c_str());
    return RegistryEnableWriteAccess() != nullptr;
  }();
  if (!ready || size < 2) return 0;
  uint32_t kind = data[0] % 24;
  bool normalize = (data[1] & 1) != 0;
  const uint8_t* payload = data + 2;
  uint32_t length = static_cast<uint32_t>(size - 2);
  std::filesystem::path a, b;
  Check(kind, MvSysFile::ResolveOpenPathString(kind, length, payload, true, a, normalize), a);
  int rc = MvSysFile::ResolveOpenPathString(kind, length, payload, true, a, b, normalize);
  Check(kind, rc, a);
  Check(kind, rc, b);
  return 0;
}
