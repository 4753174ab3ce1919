// The window endpoint.
#include "ams/endpoints/AdsWnd.h"

#include "ams/ads/AdsEndpoint.h"

CAdsWnd::CAdsWnd(uint16_t port, int connect, const char* name)
    : CAdsWatchServerR3(), CAmsWndPort(port, 0, name, 1), CAdsLog() {
  // Connected only once the endpoint is complete, so no frame meets a half-built object.
  if (connect) AmsConnect(port, AMS_R3PORT_BUFFER_SIZE, AMS_R3PORT_QUEUE_SIZE);
}

CAdsWnd::~CAdsWnd() { AmsDisconnect(); }

void CAdsWnd::OnAmsReceive(AmsCmd* frame) { AdsSplitReceivedFrame(*this, *this, frame); }

int CAdsWnd::AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                        void* body) {
  return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
}

int CAdsWnd::AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                        uint16_t cmd, uint32_t length, void* body) {
  return AdsSendBody(*this, target, &source, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
}

int CAdsWnd::AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                         void* body) {
  return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                     length, body);
}

int CAdsWnd::AdsGetTime(long long& time) {
  time = AdsCurrentFileTime();
  return 0;
}

long long CAdsWnd::AdsGetTime() {
  long long t;
  AdsGetTime(t);
  return t;
}

int CAdsWnd::AdsLogMessage(CAdsLogMessage& msg) {
  msg.SetDeviceName(AdsGetDeviceName());
  msg.SetTimeStamp(AdsGetTime());
  AmsAddr_ logger(AmsGetNetId(), 100);
  AdsDeviceNotificationReq(logger, 0, msg.GetDataSize(), msg.SyncStream());
  return 0;
}
