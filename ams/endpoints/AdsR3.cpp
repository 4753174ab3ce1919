// The ADS server endpoint on a user-mode AMS port.
#include "ams/endpoints/AdsR3.h"

CAdsR3::CAdsR3(uint16_t port, int connect, const char* name, uint32_t flags)
    : CAdsPortEndpoint(port, name, flags) {
  AmsConnectOnConstruction(connect);
}

CAdsR3::~CAdsR3() {
  // The receive thread runs the watch server: it ends before any part goes.
  AmsDisconnect();
}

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
