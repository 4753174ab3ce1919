// CSysServiceRegistry: the registry family of port 10000. It sets and deletes values (write of
// 200-202 and 209), flushes a root (203-205), deletes a key tree (206-208), reads a value or
// enumerates subkeys and values (read-write of 200-202) and expands placeholders (read-write of
// 1400). It keeps no state between requests and answers through the server's ISysAnswer.
#pragma once

#include <cstdint>

#include "service/base/SysAnswer.h"
#include "service/base/SysEventSink.h"
#include "service/base/SysServiceDispatchTable.h"

class CSysServiceRegistry {
 public:
  CSysServiceRegistry(ISysAnswer& answer, ISysEventSink& events)
      : m_answer(answer), m_events(events) {}

  // Write of 200-209: the result of the write response.
  uint32_t Write(uint32_t group, uint32_t offset, uint32_t length, void* data);
  // Read-write of 200-202 and 1400: answer the request themselves.
  void ReadWrite(const sysdispatch::Request& request);
  void ExpandPlaceholders(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
  ISysEventSink& m_events;
};

// The NUL-terminated text of ADS write data at position when its NUL lies inside length (position
// then moves behind the NUL); null otherwise.
const char* GetStringFromAdsData(const void* data, uint32_t& position, uint32_t length);
