// IMvSysServiceLink: what the connection owner of the transports asks of the system service
// object that creates it: its event log, the local NetId of the system port, the AMS control-port
// test, the path of the local Unix socket, the administrator check of remote route requests and
// the event that tells the start-up sequence that the listeners are up. The service object
// implements it; tests implement it with a small stand-in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ams/defs/AmsDef.h"

class IMvSysServiceLink {
 public:
  virtual ~IMvSysServiceLink() = default;
  // The service's event sink (type 1 error, 2 warning, 4 information).
  virtual void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                        const char* text3) = 0;
  // The path of the local Unix socket chosen at start-up; false when there is none.
  virtual bool GetUnixSocketPath(std::string& path) = 0;
  virtual bool IsAdsControlPort(uint16_t port) = 0;
  // The NetId of the system ADS port (all zero while it has none).
  virtual AmsNetId_ GetLocalNetId() = 0;
  // True when one of the groups exists on the system, the user belongs to one of them and the
  // password authenticates the user.
  virtual bool CheckAdministrator(const char* user, const char* password,
                                  const std::vector<std::string>& groups) = 0;
  // A configured directory (kind 3 target, kind 5 boot project), ending in a separator; false
  // when it cannot be read.
  virtual bool ReadRegPath(int kind, std::string& directory) = 0;
  // Signals that the TCP thread has created its listeners (or gave up).
  virtual void SetTcpWaitEvent() = 0;
  // The connection of the local client at this AMS address has ended (its port is gone).
  virtual void LocalClientGone(const AmsAddr_&) {}
};
