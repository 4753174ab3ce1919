// CR3TpArchive: the growable archive in which the local router link client and the route
// sockets assemble received AMS frames. Storing, its buffer doubles whenever it runs full.
// Loading, it refills its window from a source block that holds as many bytes as the buffer
// was created with; once that block is used up a further read fails with 1802.
#pragma once

#include <cstdint>

#include "ams/defs/AdsArchive.h"
#include "platform/OsUserBase.h"

class CR3TpArchive : public CAdsArchive {
 public:
  CR3TpArchive(void* source, CAdsArchive::Mode mode, uint32_t size);
  ~CR3TpArchive() override;

  // Position back to the buffer start, result cleared.
  void Flush() override;
  void ReadBuffer() override;
  void OnBufferEmpty() override { ReadBuffer(); }
  void OnBufferFull() override;

 protected:
  const uint8_t* m_source;
  uint32_t m_sourceSize;  // bytes of the source block
  uint32_t m_sourceUsed;  // bytes of it already taken into the window
  OS_USER_CRITICAL_SECTION m_lock;  // guards the growth of the buffer (start, window, capacity)
};
