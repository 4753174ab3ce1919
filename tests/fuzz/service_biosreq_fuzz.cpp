// BIOS requests of index group 1100 from arbitrary bytes (the client's request record and read
// length) against a driver device whose answer the input also chooses (result, claimed data
// length): the driver records must carry consistent lengths, and the answer to the client must
// stay within its read length whatever the BIOS claims.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "FuzzRecords.h"
#include "FuzzSysService.h"
#include "platform/MvDrvDevice.h"
#include "platform/paldrvif/MvPalDrvBios.h"

namespace {

uint32_t g_result = 0;
uint32_t g_claim = 0;

void Answer(uint8_t* resp, uint64_t respLength) {
  if (respLength < sizeof(TBiosResponseHeader)) abort();
  TBiosResponseHeader head{};
  head.result = g_result;
  head.length = g_claim;
  std::memset(resp, 0x5A, respLength);
  std::memcpy(resp, &head, sizeof(head));
}

int Open(const char*, int) { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
int Close(int fd) { return ::close(fd); }
int Ioctl(int, unsigned long request, void* arg) {
  if (request == MV_DRV_IOC_BIOS_SMALL) {
    auto* rec = static_cast<TBiosIoctlSmall*>(arg);
    if (rec->code != MV_BIOS_REQ_DHAPI || rec->requestLength > MV_BIOS_INLINE_MAX ||
        rec->responseLength > MV_BIOS_INLINE_MAX || rec->requestLength < 24)
      abort();
    Answer(rec->data, rec->responseLength);
    return 0;
  }
  if (request == MV_DRV_IOC_BIOS_LARGE) {
    auto* rec = static_cast<TBiosIoctlLarge*>(arg);
    if (rec->code != MV_BIOS_REQ_DHAPI || rec->requestLength < 24 || !rec->request ||
        !rec->response)
      abort();
    // Reads the whole request and writes the whole response buffer.
    uint8_t sum = 0;
    for (uint64_t i = 0; i < rec->requestLength; ++i)
      sum = static_cast<uint8_t>(sum + reinterpret_cast<const uint8_t*>(rec->request)[i]);
    asm volatile("" : : "r"(sum));  // keeps the reads
    Answer(reinterpret_cast<uint8_t*>(rec->response), rec->responseLength);
    return 0;
  }
  abort();
}
ssize_t Pread(int, void*, size_t, off_t) { return -1; }
ssize_t Write(int, const void*, size_t) { return -1; }
const MvDrvDeviceCalls kCalls = {Open, Close, Ioctl, Pread, Write};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzSysService* service = [] {
    MvDrvSetDeviceCalls(&kCalls);
    return new FuzzSysService;
  }();
  if (size < 13) return 0;
  uint32_t readLength = FuzzU32(data + 1) % 8192;
  g_result = (data[0] & 1) ? 0 : FuzzU32(data + 5);
  g_claim = FuzzU32(data + 9) % 16384;
  std::vector<uint8_t> body(data + 13, data + size);
  service->readLimit = readLength;
  int before = service->responses;
  service->AdsReadWriteInd(AmsAddr_(), 1, 1100, data[0] >> 7, readLength,
                           static_cast<uint32_t>(body.size()),
                           body.empty() ? nullptr : body.data());
  if (service->responses != before + 1 || service->lastCmd != 9) abort();
  return 0;
}
