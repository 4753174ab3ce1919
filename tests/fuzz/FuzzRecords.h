// What the fuzz targets share to take a fuzzer's bytes apart and to stand in for the port under
// the endpoint they feed: FuzzU32 reads a number the fuzzer chose, FuzzNullAdapter is an ADS
// port that sends nothing and counts every answer it is handed (read, write and read-write
// responses), so that a target can check that each request got exactly one.
#pragma once

#include <cstdint>
#include <cstring>

#include "eventlogger/publishing/IAdsAdapter.h"

// The four bytes at p, in the machine's order.
inline uint32_t FuzzU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

class FuzzNullAdapter : public MvEventLoggerUm::IAdsAdapter {
 public:
  explicit FuzzNullAdapter(uint16_t port) : m_port(port) {}
  unsigned answers = 0;  // responses handed to the port

  uint32_t MvAddRef() override { return 1; }
  uint32_t MvRelease() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  bool IsConnected() override { return true; }
  bool Connect() override { return true; }
  bool Disconnect() override { return true; }
  void EnableAmsPort() override {}
  void DisableAmsPort() override {}
  void Adapt(MvEventLoggerUm::IAdsAdaptee*) override {}
  void* AdsAlloc(uint32_t) override { return nullptr; }
  void AdsFree(void*) override {}
  int AdsReadReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  void AdsReadInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  int AdsReadRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    ++answers;
    return 0;
  }
  void AdsReadCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, const void*) override {
    return 0;
  }
  void AdsWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsWriteRes(const AmsAddr_&, uint32_t, uint32_t) override {
    ++answers;
    return 0;
  }
  void AdsWriteCon(const AmsAddr_&, uint32_t, uint32_t) override {}
  int AdsReadWriteReq(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                      const void*) override {
    return 0;
  }
  void AdsReadWriteInd(const AmsAddr_&, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                       void*) override {}
  int AdsReadWriteRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    ++answers;
    return 0;
  }
  void AdsReadWriteCon(const AmsAddr_&, uint32_t, uint32_t, uint32_t, void*) override {}
  int AdsAddDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t) override {
    return 0;
  }
  int AdsDelDeviceNotificationRes(const AmsAddr_&, uint32_t, uint32_t) override { return 0; }
  int AdsDeviceNotificationReq(const AmsAddr_&, uint32_t, uint32_t,
                               const AdsNotificationStream*) override {
    return 0;
  }
  AmsAddr_ GetAmsAddress() override { return AmsAddr_("5.1.2.3.1.1", m_port); }
  int64_t GetAdsTime() override { return 0; }

 private:
  uint16_t m_port;
};
