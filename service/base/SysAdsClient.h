// CSysAdsClient: the blocking ADS client of the system ADS server. It is the plain client with
// access to its wait time, which the route probe sets for one request and restores afterwards.
#pragma once

#include <cstdint>

#include "ams/ads/AdsSync.h"

class CSysAdsClient : public CAdsSync {
 public:
  using CAdsSync::CAdsSync;
  uint32_t GetTimeout() const { return m_nTimeout; }
  void SetTimeout(uint32_t ms) { m_nTimeout = ms; }
};
