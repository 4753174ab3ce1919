// CAds: the ADS protocol base of every ADS endpoint. Per ADS command it packs requests (Req),
// forwards them with a foreign source (Frw), checks and dispatches incoming requests to an
// indication (Ind), packs responses (Res) and decodes incoming responses into a confirmation
// (Con). Servers override the indications, clients the confirmations. Nothing is sent here: the
// endpoint implements AdsRequest, AdsForward and AdsResponse, which put a body into an AMS frame
// and send it through its port.
//
// Received frames are split by the endpoint: not ADS -> AmsDispatch; request ->
// AdsDispatchIndication; response -> AdsConfirmation when AdsConfirmationDataOk holds, else the
// frame is dropped. Every body length is checked against the bytes received before a field of
// the body is read.
#pragma once

#include <atomic>

#include <cstdint>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"

class CAds {
 public:
  CAds() : m_nAdsState(0) {}
  virtual ~CAds() = default;

  // Requests.
  virtual int AdsReadDeviceInfoReq(const AmsAddr_& target, uint32_t invokeId);
  virtual int AdsWriteControlReq(const AmsAddr_& target, uint32_t invokeId, uint16_t adsState,
                                 uint16_t deviceState, uint32_t length, const void* data);
  virtual int AdsReadStateReq(const AmsAddr_& target, uint32_t invokeId);
  virtual int AdsWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                          uint32_t offset, uint32_t length, const void* data);
  virtual int AdsReadReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                         uint32_t length);
  virtual int AdsReadWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                              uint32_t offset, uint32_t readLength, uint32_t writeLength,
                              const void* data);
  virtual int AdsAddDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                                          uint32_t offset, AdsNotificationAttrib attrib);
  virtual int AdsDelDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId,
                                          uint32_t handle);
  virtual int AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                                       const AdsNotificationStream* stream);

  // Indications (the defaults answer as a server without these services).
  virtual void AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId);
  virtual void AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                                  uint16_t deviceState, uint32_t length, void* data);
  virtual void AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId);
  virtual void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                           uint32_t offset, uint32_t length, void* data);
  virtual void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                          uint32_t offset, uint32_t length);
  virtual void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                               uint32_t offset, uint32_t readLength, uint32_t writeLength,
                               void* data);
  virtual void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t group, uint32_t offset,
                                           AdsNotificationAttrib attrib);
  virtual void AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t handle);
  virtual void AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                                        AdsNotificationStream* stream);

  // Forwards: the request bodies, sent with the first requester as the frame's source.
  virtual int AdsReadDeviceInfoFrw(const AmsAddr_& target, const AmsAddr_& source,
                                   uint32_t invokeId);
  virtual int AdsWriteControlFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                                 uint16_t adsState, uint16_t deviceState, uint32_t length,
                                 const void* data);
  virtual int AdsReadStateFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId);
  virtual int AdsWriteFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                          uint32_t group, uint32_t offset, uint32_t length, const void* data);
  virtual int AdsReadFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                         uint32_t group, uint32_t offset, uint32_t length);
  virtual int AdsReadWriteFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                              uint32_t group, uint32_t offset, uint32_t readLength,
                              uint32_t writeLength, const void* data);
  virtual int AdsAddDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                          uint32_t invokeId, uint32_t group, uint32_t offset,
                                          AdsNotificationAttrib attrib);
  virtual int AdsDelDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                          uint32_t invokeId, uint32_t handle);
  virtual int AdsDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                       uint32_t invokeId, uint32_t length,
                                       const AdsNotificationStream* stream);

  // Responses (DeviceNotification has none).
  virtual int AdsReadDeviceInfoRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                   const char* name, AdsVersion version);
  virtual int AdsWriteControlRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result);
  virtual int AdsReadStateRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                              uint16_t adsState, uint16_t deviceState);
  virtual int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result);
  virtual int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                         uint32_t length, const void* data);
  virtual int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                              uint32_t length, const void* data);
  virtual int AdsAddDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                          uint32_t result, uint32_t handle);
  virtual int AdsDelDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                          uint32_t result);

  // Confirmations (the defaults do nothing). The device name handed to AdsReadDeviceInfoCon is
  // always NUL-terminated (at most 16 characters), or null with an AMS error.
  virtual void AdsReadDeviceInfoCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                    char* name, AdsVersion version) {}
  virtual void AdsWriteControlCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {}
  virtual void AdsReadStateCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                               uint16_t adsState, uint16_t deviceState) {}
  virtual void AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {}
  virtual void AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                          uint32_t length, void* data) {}
  virtual void AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                               uint32_t length, void* data) {}
  virtual void AdsAddDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t result, uint32_t handle) {}
  virtual void AdsDelDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                           uint32_t result) {}
  virtual void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                        uint32_t result) {}

  // Body memory of variable-length requests and responses.
  virtual void* AdsAlloc(uint32_t size);
  virtual void AdsFree(void* p);

  // Put a body into an AMS frame and send it; 0 or an ADS/AMS error.
  virtual int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                         void* body) = 0;
  virtual int AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                         uint16_t cmd, uint32_t length, void* body) = 0;
  virtual int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                          void* body) = 0;

  // Calls the indication of cmd; body must have passed the length check.
  virtual void AdsIndication(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd, void* body);
  // Calls the confirmation of cmd; body must have passed AdsConfirmationDataOk.
  virtual void AdsConfirmation(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd,
                               int amsError, void* body);

  // Checks the length of an incoming request and dispatches it; a request that fails its check
  // is dropped without an answer. Returns whether it was dispatched.
  bool AdsDispatchIndication(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd,
                             uint32_t length, void* body);

  // The length rules of AdsDispatchIndication for callers that check a body themselves: body
  // when it is long enough, else null; a short AddDeviceNotification body (24 to 39 bytes) is
  // widened into out (at least 40 bytes), reserved bytes 0, and out is returned.
  static void* AdsIndicationData(uint16_t cmd, uint32_t length, void* body, void* out,
                                 uint32_t outSize);
  // Whether a response body may be decoded.
  static bool AdsConfirmationDataOk(uint16_t cmd, int amsError, uint32_t length, const void* body);

 protected:
  // Written by the owner of the state, read by the threads that answer ADS requests.
  std::atomic<uint32_t> m_nAdsState;
};
