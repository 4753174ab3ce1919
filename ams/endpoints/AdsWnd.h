// CAdsWnd: the window endpoint, the server capabilities of CAdsR3 on a window port. Every frame
// the port receives reaches OnAmsReceive, which splits it like the server endpoint. Unlike CAdsR3
// it refuses no ReadWrite index group itself. The COM-like ADS objects derive from it.
#pragma once

#include "ams/ads/AdsPortEndpoint.h"
#include "ams/watch/AdsWatchServer.h"

class CAdsWnd : public CAdsPortEndpoint<CAdsWatchServerR3, CAmsWndPort> {
 public:
  CAdsWnd(uint16_t port, int connect, const char* name);
  ~CAdsWnd() override;
};
