// CAdsWnd: the window endpoint, the server capabilities of CAdsR3 on a window port. Every frame
// the port receives reaches OnAmsReceive, which splits it like the server endpoint. Unlike CAdsR3
// it refuses no ReadWrite index group itself. The COM-like ADS objects derive from it.
#pragma once

#include "ams/ads/AdsLog.h"
#include "ams/ports/AmsWndPort.h"
#include "ams/watch/AdsWatchServer.h"

class CAdsWnd : public CAdsWatchServerR3, public CAmsWndPort, public CAdsLog {
 public:
  CAdsWnd(uint16_t port, int connect, const char* name);
  ~CAdsWnd() override;

  void OnAmsReceive(AmsCmd* frame) override;
  virtual long long AdsGetTime();
  int AdsLogMessage(CAdsLogMessage& msg) override;

  int AdsGetTime(long long& time) override;
  int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                 void* body) override;
  int AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId, uint16_t cmd,
                 uint32_t length, void* body) override;
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override;
};
