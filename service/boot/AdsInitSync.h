// CAdsInitSync: the blocking ADS client of one init-command run, on a new dynamic AMS port. It
// differs from CAdsSync only in the AMS state flags of its requests (0x0084: the ADS flag and
// 0x0080), which the kernel's servers expect of init commands, and in giving its wait time to
// the runner.
#pragma once

#include "ams/ads/AdsSync.h"

class CAdsInitSync final : public CAdsSync {
 public:
  static constexpr uint16_t kStateFlags = 0x0084;

  // The port connects (its receive thread starts) once the object is complete.
  CAdsInitSync() : CAdsSync(0, 0, nullptr) { AmsConnectOnConstruction(1); }

  int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                 void* data) override;

  void SetTimeout(uint32_t ms) { m_nTimeout = ms; }
  uint32_t GetTimeout() const { return m_nTimeout; }
};
