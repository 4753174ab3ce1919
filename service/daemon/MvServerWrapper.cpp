// The user-server wrapper (see MvServerWrapper.h).
#include "service/daemon/MvServerWrapper.h"

namespace {
tagVARIANT Empty() {
  tagVARIANT v{};
  v.vt = VT_EMPTY;
  return v;
}
}  // namespace

CMvServer::~CMvServer() {
  if (server_) server_->Release();
}

HRESULT CMvServer::Init() {
  HRESULT r = server_->Init(Empty());
  // A failure leaves the state as it was, here and in the calls below.
  if (r >= 0) state_ = 1;
  return r;
}

HRESULT CMvServer::Start() {
  if (state_ != 1) return 1;
  HRESULT r = server_->Start(Empty());
  if (r >= 0) state_ = 2;
  return r;
}

HRESULT CMvServer::Shutdown(int) {
  if (state_ != 2) return 1;
  HRESULT r = server_->Shutdown(Empty());
  if (r >= 0) state_ = 1;
  return r;
}

HRESULT CMvServer::Stop() {
  // State 2 is accepted as well as 1, so a server whose Shutdown failed can still be stopped.
  if (state_ == 0) return 1;
  HRESULT r = server_->Stop(Empty());
  if (r >= 0) state_ = 0;
  return r;
}
