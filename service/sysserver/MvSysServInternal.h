// The internal service interface of the system service (CMvSysServInternal) and the interface of
// a registered system-service object (IMvSysServObjInternal). The system ADS server carries
// CMvSysServInternal as a base; the control thread tells a registered IMvSysServObjInternal when
// the system has started or stopped.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"

// HRESULT-style results of the internal interface.
constexpr int32_t MV_E_NOTIMPL = static_cast<int32_t>(0x80004001u);
constexpr int32_t MV_E_ADS_SRVNOTSUPP = static_cast<int32_t>(0x98110701u);

// A system-service object that wants to hear of system starts and stops.
class IMvSysServObjInternal {
 public:
  virtual ~IMvSysServObjInternal() = default;
  virtual void OnSystemStarted() = 0;
  virtual void OnSystemStopped() = 0;
};

class CMvSysServInternal {
 public:
  virtual ~CMvSysServInternal() = default;

  virtual AmsNetId_ GetNetId() = 0;
  virtual uint16_t GetSysAdsState() = 0;
  virtual void SetSystemServiceObject(IMvSysServObjInternal* object) = 0;
  virtual int StopMorvane() = 0;
  virtual int StartMorvane(uint16_t state) = 0;
  virtual int32_t ShutdownSystem() { return MV_E_NOTIMPL; }
  virtual int32_t SaveServerConfig() { return 1; }
  // Difference between system time and real-time clock in seconds.
  virtual int32_t GetRtcTimeDiff(int32_t& diff) {
    (void)diff;
    return MV_E_ADS_SRVNOTSUPP;
  }
  virtual int32_t AdjustSystemTimeToRtcTime(bool enable) {
    (void)enable;
    return MV_E_ADS_SRVNOTSUPP;
  }
};
