// CAdsSyncWnd: the blocking client joined with a private window endpoint that is never connected
// (port 0, no name); the blocking half of the ADS client object. A frame reaching either part
// goes to the blocking client. The event and the flag belong to the client object, which sets the
// flag from its synchronize setting.
#pragma once

#include "ams/ads/AdsSync.h"
#include "ams/endpoints/AdsWnd.h"

class CAdsSyncWnd : public CAdsSync, public CAdsWnd {
 public:
  CAdsSyncWnd(uint16_t port, int connect, const char* name);
  ~CAdsSyncWnd() override;

  void AmsReceive(AmsCmd* frame) override;
  void OnAmsReceive(AmsCmd* frame) override;

 protected:
  OS_USER_EVENT_HANDLE m_hEvent;
  uint32_t m_bSynchronize;
};
