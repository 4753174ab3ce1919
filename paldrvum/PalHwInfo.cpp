// The hardware-information list handed to the kernel image: a CPU entry from /proc/cpuinfo and
// the host system id entry, taken from the module-init record or derived from the host's UUID.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "paldrvum/PalModule.h"
#include "platform/OsUserSysCall.h"

const char* g_PalCpuInfoPath = "/proc/cpuinfo";
// The machine id stands in for the host UUID; the DMI product UUID is readable by root only.
const char* g_PalHostUuidPaths[2] = {"/etc/machine-id", "/sys/class/dmi/id/product_uuid"};

namespace {

alignas(8) uint8_t g_hwInfo[96];

void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }
void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

// The unsigned decimal number after the line's first colon, 0 without digits.
uint32_t NumberAfterColon(const char* line) {
  const char* c = strchr(line, ':');
  if (!c) return 0;
  ++c;
  while (*c == ' ' || *c == '\t') ++c;
  uint32_t v = 0;
  while (isdigit(static_cast<unsigned char>(*c))) v = v * 10 + static_cast<uint32_t>(*c++ - '0');
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void GenerateHostSystemId(const char* text, uint8_t id[16]) {
  int n = 0;
  const char* piece = text;
  while (piece && n < 16) {
    const char* end = strchr(piece, '-');
    size_t len = end ? static_cast<size_t>(end - piece) : strlen(piece);
    for (size_t i = 0; i + 1 < len && n < 16; i += 2) {
      int hi = HexDigit(piece[i]), lo = HexDigit(piece[i + 1]);
      id[n++] = static_cast<uint8_t>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo));
    }
    piece = end ? end + 1 : nullptr;
  }
}

bool PalReadHostUuid(char text[38]) {
  for (const char* path : g_PalHostUuidPaths) {
    FILE* f = OsSys::fopen(path, "r");
    if (!f) continue;
    bool ok = fgets(text, 38, f) != nullptr;
    fclose(f);
    if (!ok) continue;
    text[strcspn(text, "\r\n")] = 0;
    if (text[0]) return true;
  }
  return false;
}

void PalHwInfoList_Setup(uint64_t out[2]) {
  memset(g_hwInfo, 0, sizeof g_hwInfo);
  uint8_t* cpu = g_hwInfo;
  uint32_t family = 0, model = 0, stepping = 0;
  if (FILE* f = OsSys::fopen(g_PalCpuInfoPath, "r")) {
    char line[1024];
    while (fgets(line, sizeof line, f)) {
      // "model name" also begins with "model" and so sets the model, as the image expects.
      if (strncmp(line, "cpu family", 10) == 0)
        family = NumberAfterColon(line);
      else if (strncmp(line, "model", 5) == 0)
        model = NumberAfterColon(line);
      else if (strncmp(line, "stepping", 8) == 0)
        stepping = NumberAfterColon(line);
    }
    fclose(f);
  }
  Put64(cpu, 40);
  Put32(cpu + 8, 1);
  Put32(cpu + 16, model);
  Put32(cpu + 20, family);
  Put32(cpu + 24, stepping);
  Put32(cpu + 28, 0);
  cpu[32] = 100;
  cpu[33] = 251;
  cpu[34] = 129;

  uint8_t* sys = g_hwInfo + 40;
  const uint8_t* hostId = PalKeptRecord().hostSystemId;
  Put64(sys, 40);
  Put32(sys + 8, 5);
  memcpy(sys + 16, hostId, 16);
  static const uint8_t zero[16] = {};
  if (memcmp(hostId, zero, 16) == 0) {
    char text[38] = {0};
    uint8_t derived[16] = {0};
    if (PalReadHostUuid(text)) GenerateHostSystemId(text, derived);
    Put64(sys, 56);
    Put16(sys + 32, 90);
    Put32(sys + 36, 9);
    memcpy(sys + 40, derived, 16);
  }
  uint64_t second;
  memcpy(&second, sys, 8);
  out[0] = 40 + second;
  out[1] = reinterpret_cast<uint64_t>(g_hwInfo);
}
