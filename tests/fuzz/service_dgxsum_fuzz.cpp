// Device-diagnostics requests from arbitrary bytes: sum reads and sum writes (entry counts and
// lengths chosen by the input) and single reads, run through the request procedures with
// in-process library entry points whose read lengths the input also chooses (a library that
// claims more than it was given is clamped). Every answer must stay within the read length.
#include <cstdint>
#include <vector>

#include "FuzzRecords.h"
#include "FuzzSysService.h"

namespace {

uint32_t g_claim = 0;  // the length the fake library reports (above the buffer at times)
uint8_t g_fill = 0;

extern "C" uint32_t FakeOpen() { return 0; }
extern "C" uint32_t FakeClose() { return 0; }
extern "C" uint32_t FakeRead(uint16_t, uint8_t, uint8_t, uint32_t length, void* buffer,
                             uint32_t* got) {
  uint32_t n = g_claim < length ? g_claim : length;
  std::memset(buffer, g_fill, n);
  *got = g_claim;
  return g_fill & 1;
}
extern "C" uint32_t FakeWrite(uint16_t, uint8_t, uint8_t, uint32_t length, const void* data) {
  // Touches every byte it was given.
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum += p[i];
  return sum & 1;
}

// The server whose answers are checked; the diagnostics family answers through it.
class DgxFuzzService : public FuzzSysService {
 public:
  ISysAnswer& Answer() { return m_host; }
};

class FakeDgx : public CSysServiceDiag {
 public:
  explicit FakeDgx(ISysAnswer& answer) : CSysServiceDiag(answer) {
    static int token;
    m_hDgxLibrary = &token;  // entry points set by hand: nothing is loaded
    m_pfnDgxOpen = FakeOpen;
    m_pfnDgxClose = FakeClose;
    m_pfnDgxSyncRead = FakeRead;
    m_pfnDgxSyncWrite = FakeWrite;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static DgxFuzzService* service = new DgxFuzzService;
  static FakeDgx* dgx = new FakeDgx(service->Answer());
  if (size < 13) return 0;
  uint8_t kind = data[0] % 3;
  uint32_t n = FuzzU32(data + 1);
  if (data[0] & 0x80) n %= 64;  // mostly counts that fit the data
  uint32_t readLength = FuzzU32(data + 5) % (1u << 20);
  g_claim = FuzzU32(data + 9) % 4096;
  g_fill = data[0];
  std::vector<uint8_t> body(data + 13, data + size);
  uint32_t group = kind == 0 ? 0xF304 : kind == 1 ? 0xF305 : 0xF302;
  auto* req = TAmsReq::Create(dgx, AmsAddr_(), 1, group, n, readLength,
                              kind == 2 ? 0 : static_cast<uint32_t>(body.size()), body.data());
  if (!req) return 0;
  service->readLimit = readLength;
  int before = service->responses;
  dgx->DgxIncThreadcount();
  if (kind == 0)
    dgx->DgxReadSumUpThread(req);
  else if (kind == 1)
    dgx->DgxWriteSumUpThread(req);
  else
    dgx->DgxReadThread(req);
  if (service->responses != before + 1) abort();
  if (service->lastCmd != (kind == 2 ? 2 : 9)) abort();
  return 0;
}
