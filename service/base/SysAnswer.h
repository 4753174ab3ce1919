// ISysAnswer: how a service family of AMS port 10000 answers the request it serves. The system
// ADS server hands its families this interface instead of itself; each call sends one response
// of the named command to the requester (the results and data as the ADS responses carry them).
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"

class ISysAnswer {
 public:
  virtual int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                         uint32_t length, const void* data) = 0;
  virtual int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) = 0;
  virtual int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                              uint32_t length, const void* data) = 0;

 protected:
  ~ISysAnswer() = default;
};
