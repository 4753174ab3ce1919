// CAdsPortEndpoint: what an ADS endpoint on a user-mode AMS port of its own is made of. It joins
// an ADS part (CAds or the watch server), the log reporter and the port; frames the port receives
// are split between the port's AmsDispatch and the ADS dispatch, requests, forwards and responses
// go out through the port, the time is the current UTC time, and log messages go to the logger
// port (100) of the port's own NetId. The blocking client, the server endpoint and the window
// endpoint derive from it.
//
// Programs built against those endpoints rely on their layout: on a receiving port (CAmsR3Port)
// the parts lie in the order ADS part, log, port, on a window port (CAmsWndPort) in the order ADS
// part, port, log; the virtual operations added after those of the ADS part are, in this order,
// the port's receive hook (AmsReceive or OnAmsReceive), AdsGetTime(long long&) (new after CAds,
// abstract in the watch server), AdsGetTime() and AdsLogMessage.
#pragma once

#include <cstdint>

#include "ams/ads/AdsEndpoint.h"
#include "ams/ads/AdsLog.h"
#include "ams/ports/AmsR3Port.h"
#include "ams/ports/AmsWndPort.h"

// The parts and the receive hook of each kind of port. The port is built unconnected: each
// endpoint connects once it is complete.
template <class AdsPart, class PortPart>
class CAdsPortParts;

template <class AdsPart>
class CAdsPortParts<AdsPart, CAmsR3Port> : public AdsPart, public CAdsLog, public CAmsR3Port {
 public:
  CAdsPortParts(uint16_t port, const char* name, uint32_t flags)
      : AdsPart(), CAdsLog(), CAmsR3Port(port, 0, name, flags) {}

  void AmsReceive(AmsCmd* frame) override { AdsSplitReceivedFrame(*this, *this, frame); }
};

template <class AdsPart>
class CAdsPortParts<AdsPart, CAmsWndPort> : public AdsPart, public CAmsWndPort, public CAdsLog {
 public:
  CAdsPortParts(uint16_t port, const char* name, uint32_t flags)
      : AdsPart(), CAmsWndPort(port, 0, name, flags), CAdsLog() {}

  void OnAmsReceive(AmsCmd* frame) override { AdsSplitReceivedFrame(*this, *this, frame); }
};

// AdsGetTime(long long&) is a new operation after CAds and overrides the watch server's, so the
// operations here carry no override mark (one without it beside marked ones is an error).
template <class AdsPart, class PortPart>
class CAdsPortEndpoint : public CAdsPortParts<AdsPart, PortPart> {
 public:
  CAdsPortEndpoint(uint16_t port, const char* name, uint32_t flags)
      : CAdsPortParts<AdsPart, PortPart>(port, name, flags) {}

  virtual int AdsGetTime(long long& time) {
    time = AdsCurrentFileTime();
    return 0;
  }
  virtual long long AdsGetTime() {
    long long t;
    AdsGetTime(t);
    return t;
  }
  virtual int AdsLogMessage(CAdsLogMessage& msg) {
    msg.SetDeviceName(this->AdsGetDeviceName());
    msg.SetTimeStamp(AdsGetTime());
    AmsAddr_ logger(this->AmsGetNetId(), 100);
    this->AdsDeviceNotificationReq(logger, 0, msg.GetDataSize(), msg.SyncStream());
    return 0;
  }

  virtual int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                         void* body) {
    return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
  }
  virtual int AdsForward(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                         uint16_t cmd, uint32_t length, void* body) {
    return AdsSendBody(*this, target, &source, invokeId, cmd, AMSCMDSF_ADSCMD, length, body);
  }
  virtual int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                          void* body) {
    return AdsSendBody(*this, target, nullptr, invokeId, cmd, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                       length, body);
  }
};
