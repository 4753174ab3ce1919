// Watch lists, device notifications on the server's groups and sum reads. The watch lists are not
// kept yet: the watch services answer 1793 (service not supported) or 1816 (no lists), and a
// shutdown releases the symbol table and resets the notification handle counter.
#include "ams/AdsWatchServer.h"

int CAdsWatchServerR3::InitWatchServer(uint32_t timeBase, uint32_t) {
  m_nTimeBase = timeBase;
  return ADSERR_DEVICE_SRVNOTSUPP;
}

int CAdsWatchServerR3::IncreaseWatchServerLists(uint32_t) { return ADSERR_DEVICE_SRVNOTSUPP; }

int CAdsWatchServerR3::ShutdownWatchServer() {
  m_nNextNotificationHandle = 1;
  AdsClearSymbols();
  return 0;
}

int CAdsWatchServerR3::AdsAddWatch(const AmsAddr_&, uint32_t, uint32_t, uint32_t,
                                   const AdsNotificationAttrib&, uint32_t& handle, uint32_t,
                                   uint32_t) {
  handle = 0;
  return ADSERR_DEVICE_NOTINIT;
}

int CAdsWatchServerR3::AdsRemoveWatch(const AmsAddr_&, uint32_t) { return ADSERR_DEVICE_NOTINIT; }

void CAdsWatchServerR3::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                                    uint32_t group, uint32_t offset,
                                                    AdsNotificationAttrib attrib) {
  if (group != ADSIGRP_SYM_VALBYHND && group != ADSIGRP_SYM_VERSION) {
    CAds::AdsAddDeviceNotificationInd(source, invokeId, group, offset, attrib);
    return;
  }
  uint32_t handle = 0;
  int result = AdsAddWatch(source, invokeId, group, offset, attrib, handle, 0, 0);
  AdsAddDeviceNotificationRes(source, invokeId, result, handle);
}

void CAdsWatchServerR3::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                                    uint32_t handle) {
  AdsDelDeviceNotificationRes(source, invokeId, AdsRemoveWatch(source, handle));
}

void CAdsWatchServerR3::AdsDeviceNotificationCon(const AmsAddr_&, uint32_t, uint32_t) {}

void CAdsWatchServerR3::ReadWriteWatches(const AmsAddr_& source, uint32_t invokeId, uint32_t,
                                         uint32_t, uint32_t, uint32_t, void*) {
  AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
}
