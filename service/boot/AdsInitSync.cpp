// The init commands' ADS client (see AdsInitSync.h).
#include "service/boot/AdsInitSync.h"

#include "ams/ads/AdsEndpoint.h"

int CAdsInitSync::AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd,
                             uint32_t length, void* data) {
  return AdsSendBody(*this, target, nullptr, invokeId, cmd, kStateFlags, length, data);
}
