// CMvServer: the service's wrapper of one user-server controller (IMvServer). It owns one
// reference of the controller and keeps a small state (0 created, 1 initialised, 2 started) so
// that the life-cycle calls of a system start and stop reach the child only in the right order.
#pragma once

#include <cstdint>

#include "adsapi/MvServer.h"

class CMvServer {
 public:
  // Takes over the caller's reference.
  explicit CMvServer(IMvServer* server) : server_(server) {}
  virtual ~CMvServer();
  CMvServer(const CMvServer&) = delete;
  CMvServer& operator=(const CMvServer&) = delete;

  // In any state; success sets state 1.
  HRESULT Init();
  // Only in state 1 (else 1); success sets state 2.
  HRESULT Start();
  // Only in state 2 (else 1); success sets state 1. The mode is not passed on.
  HRESULT Shutdown(int mode);
  // In state 0 result 1; else success sets state 0.
  HRESULT Stop();
  uint8_t State() const { return state_; }

 private:
  uint8_t state_ = 0;
  IMvServer* server_;
};
