// The ADS server endpoint on a user-mode AMS port.
#include "ams/endpoints/AdsR3.h"

#include "ams/ads/AdsEndpoint.h"

CAdsR3::CAdsR3(uint16_t port, int connect, const char* name, uint32_t flags)
    : CAdsWatchServerR3(), CAdsLog(), CAmsR3Port(port, 0, name, flags) {
  AmsConnectOnConstruction(connect);
}

CAdsR3::~CAdsR3() {
  // The receive thread runs the watch server: it ends before any part goes.
  AmsDisconnect();
}

void CAdsR3::AmsReceive(AmsCmd* frame) { AdsSplitReceivedFrame(*this, *this, frame); }

void CAdsR3::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                             uint32_t offset, uint32_t readLength, uint32_t writeLength,
                             void* data) {
  if (group == ADSIGRP_SUMUP_WRITE || group == ADSIGRP_SUMUP_READWRITE ||
      group == ADSIGRP_SUMUP_READEX2) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
    return;
  }
  CAdsWatchServerR3::AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength,
                                     data);
}

int CAdsR3::AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                       void* body) {
  return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
}

int CAdsR3::AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                       uint16_t cmd, uint32_t length, void* body) {
  return AdsSendBody(*this, target, &source, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
}

int CAdsR3::AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                        void* body) {
  return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                     length, body);
}

int CAdsR3::AdsGetTime(long long& time) {
  time = AdsCurrentFileTime();
  return 0;
}

long long CAdsR3::AdsGetTime() {
  long long t;
  AdsGetTime(t);
  return t;
}

int CAdsR3::AdsLogMessage(CAdsLogMessage& msg) {
  msg.SetDeviceName(AdsGetDeviceName());
  msg.SetTimeStamp(AdsGetTime());
  AmsAddr_ logger(AmsGetNetId(), 100);
  AdsDeviceNotificationReq(logger, 0, msg.GetDataSize(), msg.SyncStream());
  return 0;
}
