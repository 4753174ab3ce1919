// CAmsWndPort: a user-mode AMS port that hands every received frame to OnAmsReceive, which the
// window endpoint implements. It connects after its own construction.
#pragma once

#include "ams/ports/AmsR3Port.h"

class CAmsWndPort : public CAmsR3Port {
 public:
  CAmsWndPort(uint16_t port, int connect, const char* name, uint32_t flags);

  void AmsReceive(AmsCmd* frame) override;
  // Default: AmsDispatch.
  virtual void OnAmsReceive(AmsCmd* frame);
};
