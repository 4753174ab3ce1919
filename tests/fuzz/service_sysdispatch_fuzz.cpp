// Feeds arbitrary requests to the index-group dispatch of the system ADS server (read, write and
// read-write on the groups it serves, registry requests included) against a registry in a
// temporary root. Every request must get exactly one response of its own command, and an error
// response must carry no data. The clock-setting writes of group 400 are left out.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "service/registry/MorvRegExpand.h"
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
  bool stateRecord = false;
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    ++responses;
    lastCmd = cmd;
    uint32_t result = 0;
    if (length >= 4) std::memcpy(&result, body, 4);
    // Error answers carry no data; the system state record is answered even with 1799.
    if (result != 0 && (cmd == 2 || cmd == 9) && length != 8 && !stateRecord) abort();
    return 0;
  }
  uint32_t GetEfiVariable(const wchar_t*, void* b, uint32_t n) override {
    std::memset(b, 0x41, n);
    return 0;
  }
  void SetState(uint16_t s) { m_nAdsState = s; }
};

const uint32_t kGroups[] = {4,   160, 200,  201,  202,  203,  206,  209,  220,  230,   240,
                            300, 400, 500,  600,  710,  711,  801,  802,  803,  804,   806,
                            807, 808, 1200, 1201, 1202, 1203, 1400, 1600, 1900, 0xF600};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzService* service = [] {
    std::string dir = FuzzScratchDir();
    MvRegistrySetTraceOutput(Quiet);
    RegistrySetRootDir(dir.c_str());
    RegistryEnableWriteAccess();
    return new FuzzService;
  }();
  if (size < 14) return 0;
  uint8_t cmd = data[0] % 3;
  uint32_t group = kGroups[data[1] % (sizeof(kGroups) / sizeof(kGroups[0]))];
  uint32_t offset = FuzzU32(data + 2);
  uint32_t readLength = FuzzU32(data + 6) % 4096;
  uint16_t state = (FuzzU32(data + 10) & 1) ? 15 : 5;
  std::vector<uint8_t> body(data + 14, data + size);
  if (group == 400 && cmd == 1) return 0;  // would set the clock
  service->SetState(state);
  service->stateRecord = group == 240;
  int before = service->responses;
  AmsAddr_ peer;
  void* p = body.empty() ? nullptr : body.data();
  uint32_t n = static_cast<uint32_t>(body.size());
  if (cmd == 0)
    service->AdsReadInd(peer, 1, group, offset, readLength);
  else if (cmd == 1)
    service->AdsWriteInd(peer, 1, group, offset, n, p);
  else
    service->AdsReadWriteInd(peer, 1, group, offset, readLength, n, p);
  // One response of the request's command, except the forwarded read of 220/4.
  bool forwarded = cmd == 0 && group == 220 && offset == 4;
  if (!forwarded && (service->responses != before + 1 || service->lastCmd != (cmd == 0   ? 2
                                                                              : cmd == 1 ? 3
                                                                                         : 9)))
    abort();
  // The converters on the same bytes.
  std::u16string u(body.size() / 2, u'\0');
  if (!u.empty()) std::memcpy(u.data(), body.data(), u.size() * 2);
  int need = utf_16_to_8(u.data(), u.size(), nullptr, 0);
  if (need > 0) {
    std::string out(static_cast<size_t>(need) + 1, '\0');
    if (utf_16_to_8(u.data(), u.size(), out.data(), out.size()) != need) abort();
  }
  int units = utf_8_to_16(reinterpret_cast<const char*>(body.data()), body.size(), nullptr, 0);
  if (units > 0) {
    std::u16string out(static_cast<size_t>(units) + 1, u'\0');
    if (utf_8_to_16(reinterpret_cast<const char*>(body.data()), body.size(), out.data(),
                    out.size()) != units)
      abort();
  }
  return 0;
}
