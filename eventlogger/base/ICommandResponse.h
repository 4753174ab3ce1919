// The deferred answer of a client request: a worker that finishes the request later calls one
// of the Response forms exactly once.
#pragma once

#include <cstdint>

#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_ICommandResponse{
    0x6f901e3c, 0x259a, 0x4c7e, {0x85, 0xab, 0xbe, 0x07, 0x34, 0xfd, 0x39, 0x12}};

class ICommandResponse : public IMvUnknown {
 public:
  virtual void Response(uint32_t error, uint64_t size, const void* data) = 0;
  virtual void Response(uint32_t error, uint16_t code, uint64_t size, const void* data) = 0;
  virtual uint32_t GetReadDataLength() = 0;
  virtual ~ICommandResponse() = default;
};

}  // namespace MvEventLoggerCommon
