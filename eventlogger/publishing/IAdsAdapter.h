// The event logger's view of an AMS/ADS port: IAdsAdapter sends requests and responses for the
// port's user and reports its connection; IAdsAdaptee is the user, which sees every indication
// and confirmation first and sets the handled flag when it answered.
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"
#include "eventlogger/base/MvUnknown.h"

namespace MvEventLoggerUm {

// Splits the traffic of one ADS port into calls that go out and events that come in. The user
// registers itself with Adapt; a client's request then reaches it in an Ind slot, and it answers
// by calling the matching Res method with the same address and invoke id. Its own requests leave
// through the Req methods, and their outcome comes back later in a Con slot. The invoke id ties
// the two halves together, since request and outcome are separate calls. The handled flag decides
// whether the ADS base still processes an event.
inline constexpr _GUID IID_IAdsAdapter{
    0xf231a9b0, 0x93ea, 0x48cf, {0x84, 0x4d, 0x92, 0xa3, 0x5c, 0x48, 0xf3, 0xd5}};
inline constexpr _GUID IID_IAdsAdaptee{
    0xdb537feb, 0x3d4f, 0x403e, {0xbe, 0xfe, 0x9c, 0x4b, 0xca, 0x6c, 0x66, 0xa0}};

// The user of a port. Every slot does nothing by default, which leaves the flag false.
class IAdsAdaptee {
 public:
  // The two connection slots carry no handled flag, because there is no request behind them that
  // the ADS base could answer instead.
  virtual void OnConnect() {}
  virtual void OnDisconnect() {}
  // A user that sets handled takes over the duty to answer, here with AdsReadRes; setting it
  // without answering leaves the client waiting until its timeout.
  virtual void AdsReadInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                          uint32_t length, bool& handled) {}
  virtual void AdsReadCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result, uint32_t length,
                          void* data, bool& handled) {}
  virtual void AdsWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                           uint32_t length, void* data, bool& handled) {}
  virtual void AdsWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                           bool& handled) {}
  // The two lengths are independent: writeLength is the size of data, readLength the most bytes
  // the client takes back. With readLength 4 and writeLength 16, data holds 16 bytes and the
  // answer may carry up to 4.
  virtual void AdsReadWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                               uint32_t offset, uint32_t readLength, uint32_t writeLength,
                               void* data, bool& handled) {}
  virtual void AdsReadWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                               uint32_t length, void* data, bool& handled) {}
  // The handle given in AdsAddDeviceNotificationRes is what the client later sends back in
  // AdsDelDeviceNotificationInd, so the user has to keep it for as long as the subscription lives.
  virtual void AdsAddDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                           uint32_t offset, AdsNotificationAttrib attrib,
                                           bool& handled) {}
  virtual void AdsDelDeviceNotificationInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t handle,
                                           bool& handled) {}
  virtual void AdsDeviceNotificationCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                                        bool& handled) {}

 protected:
  // Protected and not virtual, so a port cannot delete its user through this pointer; the user's
  // lifetime stays with its owner.
  ~IAdsAdaptee() = default;
};

// The port. Requests and responses return 0 or the AMS/ADS error of the send; a call queued
// while the port is disabled (or, for requests, while the router's mailbox is full) returns 0,
// and 1282 when the queue is full.
class IAdsAdapter : public MvEventLoggerCommon::IMvUnknown {
 public:
  virtual bool IsConnected() = 0;
  virtual bool Connect() = 0;
  virtual bool Disconnect() = 0;
  // AdsAdapter starts with the port disabled, so calls made before the first enable are held back
  // and not sent.
  virtual void EnableAmsPort() = 0;
  virtual void DisableAmsPort() = 0;
  // IAdsAdaptee has no reference count, so registering does not keep the user alive.
  virtual void Adapt(IAdsAdaptee* adaptee) = 0;
  virtual void* AdsAlloc(uint32_t size) = 0;
  virtual void AdsFree(void* p) = 0;
  // A return of 0 says nothing about the target's answer. A read sent with invokeId 7 may return 0
  // and still fail later, when AdsReadCon arrives with invokeId 7 and a nonzero result.
  virtual int AdsReadReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                         uint32_t length) = 0;
  // The Ind and Con methods of the port are the entry for incoming traffic, not calls for the user
  // to make; the user's slots of the same name add the handled flag.
  virtual void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                          uint32_t offset, uint32_t length) = 0;
  // Two error values meet here: result is what the client is told, while the return value only
  // reports how sending the answer went.
  virtual int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                         uint32_t length, const void* data) = 0;
  virtual void AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                          uint32_t length, void* data) = 0;
  virtual int AdsWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                          uint32_t offset, uint32_t length, const void* data) = 0;
  virtual void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                           uint32_t offset, uint32_t length, void* data) = 0;
  virtual int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) = 0;
  virtual void AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) = 0;
  virtual int AdsReadWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                              uint32_t offset, uint32_t readLength, uint32_t writeLength,
                              const void* data) = 0;
  virtual void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                               uint32_t offset, uint32_t readLength, uint32_t writeLength,
                               void* data) = 0;
  virtual int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                              uint32_t length, const void* data) = 0;
  virtual void AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                               uint32_t length, void* data) = 0;
  virtual int AdsAddDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                          uint32_t result, uint32_t handle) = 0;
  virtual int AdsDelDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                          uint32_t result) = 0;
  virtual int AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                                       const AdsNotificationStream* stream) = 0;
  virtual AmsAddr_ GetAmsAddress() = 0;
  virtual int64_t GetAdsTime() = 0;
  virtual ~IAdsAdapter() = default;
};

}  // namespace MvEventLoggerUm
