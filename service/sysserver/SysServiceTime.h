// CSysServiceTime: the time family of port 10000, index group 400: local and system time as
// SYSTEMTIME and FILETIME, the time zone, the real-time clock difference and the system times of
// the real-time kernel. It answers through the server's ISysAnswer and reaches the kernel and
// the clock difference through ISysTimeHost.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"

class CSysAdsClient;

// What the time family needs of the system ADS server.
class ISysTimeHost {
 public:
  // The server's blocking ADS client (null while the system ports are not connected).
  virtual CSysAdsClient* GetAdsClient() = 0;
  virtual AmsNetId_ OwnNetId() = 0;
  // Difference between system time and real-time clock in seconds; negative on failure.
  virtual int32_t GetRtcTimeDiff(int32_t& diff) = 0;

 protected:
  ~ISysTimeHost() = default;
};

class CSysServiceTime {
 public:
  CSysServiceTime(ISysAnswer& answer, ISysTimeHost& host) : m_answer(answer), m_host(host) {}

  void Read(const sysdispatch::Request& request);
  void Write(const sysdispatch::Request& request);
  // The kernel's 16 bytes of system times and its two times as SYSTEMTIME: 0 or an ADS result.
  uint32_t ReadSystemTimes(uint8_t (&record)[48]);

 private:
  ISysAnswer& m_answer;
  ISysTimeHost& m_host;
};
