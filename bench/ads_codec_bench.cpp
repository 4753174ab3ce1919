// Cost of the ADS codec per frame: pack a Read request into an AMS frame, dispatch it as an
// indication to a server that answers with 64 data bytes, and pack the response frame; shown
// beside a plain memcpy of the same request and response bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "ams/ads/Ads.h"
#include "ams/ports/AmsPort.h"

namespace {

constexpr uint32_t kReadLength = 64;

// An endpoint that builds its frames into fixed buffers, as a port would before sending.
class Endpoint : public CAds {
 public:
  Endpoint() : request(sizeof(AmsHead) + 64), response(sizeof(AmsHead) + 8 + kReadLength) {
    std::memset(data, 0x5A, sizeof(data));
  }

  int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                 void* body) override {
    return Frame(request, target, own, invokeId, cmd, length, body, AMSCMDSF_ADSCMD);
  }
  int AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId, uint16_t cmd,
                 uint32_t length, void* body) override {
    return Frame(request, target, source, invokeId, cmd, length, body, AMSCMDSF_ADSCMD);
  }
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override {
    return Frame(response, target, own, invokeId, cmd, length, body,
                 AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE);
  }
  void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t, uint32_t,
                  uint32_t length) override {
    AdsReadRes(source, invokeId, 0, length <= sizeof(data) ? length : 0, data);
  }

  std::vector<uint8_t> request, response;
  AmsAddr_ own{"1.2.3.4.1.1", 10000};

 private:
  static int Frame(std::vector<uint8_t>& buf, const AmsAddr_& target, const AmsAddr_& source,
                   uint32_t invokeId, uint16_t cmd, uint32_t length, void* body, uint16_t flags) {
    if (sizeof(AmsHead) + length > buf.size()) buf.resize(sizeof(AmsHead) + length);
    AmsCmd* f = reinterpret_cast<AmsCmd*>(buf.data());
    CAmsPort::AmsMakeHead(f->head, cmd, static_cast<int>(length), target, source,
                          static_cast<int>(invokeId), 0, flags);
    if (length) std::memcpy(f->Data(), body, length);
    return 0;
  }
  uint8_t data[kReadLength];
};

void BM_AdsReadRoundTrip(benchmark::State& state) {
  Endpoint ep;
  AmsAddr_ server("5.6.7.8.1.1", 851);
  uint32_t invoke = 0;
  for (auto _ : state) {
    ep.AdsReadReq(server, ++invoke, 0x4020, 0, kReadLength);
    AmsCmd* req = reinterpret_cast<AmsCmd*>(ep.request.data());
    ep.AdsDispatchIndication(req->head.source, req->head.invokeId, req->head.cmdId,
                             req->head.cbData, req->Data());
    benchmark::DoNotOptimize(ep.response.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdsReadRoundTrip);

// The same bytes moved with memcpy: request frame (32 + 12) and response frame (32 + 8 + 64).
void BM_PlainMemcpy(benchmark::State& state) {
  uint8_t reqSrc[44], reqDst[44], resSrc[104], resDst[104];
  std::memset(reqSrc, 1, sizeof(reqSrc));
  std::memset(resSrc, 2, sizeof(resSrc));
  for (auto _ : state) {
    benchmark::DoNotOptimize(reqSrc);
    std::memcpy(reqDst, reqSrc, sizeof(reqDst));
    std::memcpy(resDst, resSrc, sizeof(resDst));
    benchmark::DoNotOptimize(reqDst);
    benchmark::DoNotOptimize(resDst);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainMemcpy);

}  // namespace

BENCHMARK_MAIN();
