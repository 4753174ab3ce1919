// CAdsFileMap: the open-file handles of the system ADS server. Each open file gets an index
// group from 0xF600 to 0xFFFF; the file services hand them out and release them.
#pragma once

#include <cstdint>

class CAdsFileMap {
 public:
  static constexpr uint32_t kFirstHandle = 0xF600;
  static constexpr uint32_t kLastHandle = 0xFFFF;

  uint32_t LastIndex() const { return m_lastIndex; }

 private:
  uint32_t m_lastIndex = kFirstHandle;
};
