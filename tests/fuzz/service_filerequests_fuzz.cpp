// Feeds arbitrary file-service requests of port 10000 (create records, stream opens with their
// option bits and second names, rename, copy and delete name pairs, find patterns, hashed-file
// GUIDs, compressed data, handle-group reads and writes) to the system ADS server, with every
// path kind replaced by one of the configured directory kinds of a temporary root, so that the
// requests stay inside it. Every request must get exactly one response of its own command, and
// an error response must carry no data (group 110 answers 4 bytes).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "service/sysserver/SysService.h"
#include "tests/fuzz/FuzzRecords.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/fuzz/FuzzSysService.h"

namespace {

void Quiet(const char*, size_t) {}

class FuzzService : public QuietSysService {
 public:
  int responses = 0;
  uint16_t lastCmd = 0;
  uint32_t group = 0;
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    ++responses;
    lastCmd = cmd;
    uint32_t result = 0, size = 0;
    if (length >= 4) std::memcpy(&result, body, 4);
    if (length >= 8) std::memcpy(&size, static_cast<uint8_t*>(body) + 4, 4);
    if ((cmd == 2 || cmd == 9) && length != 8u + size) abort();
    if (result != 0 && result != 0xFFFFFFFF && (cmd == 2 || cmd == 9) && size != 0 &&
        !(group == 110 && size == 4))
      abort();
    return 0;
  }
};

// Read-write groups; the write groups 100-102 and 111 and the handle groups come by command.
const uint32_t kGroups[] = {110, 112, 113, 114, 115, 120, 121, 122, 123, 124, 125, 126, 127,
                            130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 146, 180};
const uint32_t kWriteGroups[] = {100, 101, 102, 111};
// Kinds that join names to directories of the root (and one unknown kind).
const uint32_t kKinds[] = {2, 3, 4, 5, 20};
// Layout-B groups (kind in the upper half of the offset).
bool LayoutB(uint32_t g) { return g == 120 || g == 131 || g == 132 || g == 136; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir;
  static FuzzService* service = [] {
    dir = FuzzScratchDir();
    std::filesystem::create_directories(dir + "/dev");
    MvRegistrySetTraceOutput(Quiet);
    RegistrySetRootDir(dir.c_str());
    RegistryEnableWriteAccess();
    OsUserSetDeviceRoot((dir + "/dev").c_str());
    return new FuzzService;
  }();
  if (size < 12) return 0;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/Target", ec);
  std::filesystem::create_directories(dir + "/Boot", ec);
  uint8_t cmd = data[0] % 4;
  uint32_t offset = FuzzU32(data + 2);
  uint32_t readLength = FuzzU32(data + 6) % 8192;
  uint32_t kind = kKinds[data[10] % (sizeof(kKinds) / sizeof(kKinds[0]))];
  std::vector<uint8_t> body(data + 12, data + size);
  uint32_t group;
  if (cmd == 0 || cmd == 1) {
    // Handle groups, with a handle near the first ones handed out.
    group = 0xF600 + data[1] % 16;
  } else if (cmd == 2) {
    group = kWriteGroups[data[1] % 4];
  } else {
    group = kGroups[data[1] % (sizeof(kGroups) / sizeof(kGroups[0]))];
  }
  bool handleOffset = group == 112 || group == 114 || (group >= 121 && group <= 130) ||
                      group == 135 || group == 146 || (group == 133 && body.empty());
  if (handleOffset) {
    offset = (offset & 0xFFFF0000u) | (0xF600 + (offset & 0xF));
  } else if (LayoutB(group)) {
    offset = (kind << 16) | (offset & 0xFFFF);
  } else if (group != 110 && group != 111 && group != 113 && group != 180 && group < 0xF600) {
    offset = (offset & 0xFFFF0000u) | kind;
  }
  if (group == 110 && body.size() >= 24) {
    // Existing files only, read access only, and names below a folder that does not exist: the
    // record's name is opened as given (USB adapter names go to the root's "dev").
    uint32_t access = OS_GENERIC_READ, disposition = OS_OPEN_EXISTING;
    std::memcpy(body.data(), &access, 4);
    std::memcpy(body.data() + 8, &disposition, 4);
    if (body.size() >= 26) {
      body[24] = 'x';
      body[25] = '/';
    }
  }
  if (group >= 0xF600 && cmd == 1) body.clear();  // device requests go to regular files only
  service->group = group;
  int before = service->responses;
  AmsAddr_ peer;
  void* p = body.empty() ? nullptr : body.data();
  uint32_t n = static_cast<uint32_t>(body.size());
  uint16_t expect;
  if (cmd == 0) {
    service->AdsReadInd(peer, 1, group, offset, readLength);
    expect = 2;
  } else if (cmd == 2 || (cmd == 1 && (data[1] & 0x80))) {
    service->AdsWriteInd(peer, 1, group, offset, n, p);
    expect = 3;
  } else {
    service->AdsReadWriteInd(peer, 1, group, offset, readLength, n, p);
    expect = 9;
  }
  if (service->responses != before + 1 || service->lastCmd != expect) abort();
  return 0;
}
