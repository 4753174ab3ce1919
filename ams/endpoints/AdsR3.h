// CAdsR3: the ADS server endpoint of the service processes. It joins the symbol and watch server,
// the log reporter and a user-mode AMS port: received frames are split between the port's
// AmsDispatch, the indications and the confirmations; responses, requests and log messages go
// out through the port. The system ADS server, the logger server and the event logger's port
// derive from it.
//
// The port connects from this constructor only after the endpoint is complete; servers whose
// indications use members of their own pass connect 0 and call AmsConnect when ready, and
// disconnect in their own destructor.
#pragma once

#include "ams/ads/AdsPortEndpoint.h"
#include "ams/watch/AdsWatchServer.h"

class CAdsR3 : public CAdsPortEndpoint<CAdsWatchServerR3, CAmsR3Port> {
 public:
  CAdsR3(uint16_t port, int connect, const char* name, uint32_t flags);
  ~CAdsR3() override;

  // Sum writes and sum read-writes (0xF081, 0xF082, 0xF084) answer 1793 here.
  void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override;
};
