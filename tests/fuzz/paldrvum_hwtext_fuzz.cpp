// Texts the driver library reads from its host and from the image: the build text of the image,
// the host UUID text and the processor description file behind the hardware-information list.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "paldrvum/PalModule.h"
#include "paldrvum/PalSharedImage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t build[2];
  PalParseBuild(text.c_str(), build);
  uint8_t id[16];
  GenerateHostSystemId(text.c_str(), id);

  static int fd = memfd_create("hwtext", 0);
  static std::string path = "/proc/self/fd/" + std::to_string(fd);
  ftruncate(fd, 0);
  pwrite(fd, data, size, 0);
  g_PalCpuInfoPath = path.c_str();
  g_PalHostUuidPaths[0] = path.c_str();
  g_PalHostUuidPaths[1] = path.c_str();
  uint64_t out[2];
  PalHwInfoList_Setup(out);
  return 0;
}
