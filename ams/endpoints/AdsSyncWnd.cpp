// The blocking client with its private window endpoint.
#include "ams/endpoints/AdsSyncWnd.h"

#include "ams/ads/AdsEndpoint.h"

// Routes frames from both bases to the blocking client, with that client's port passed along for
// the split.
CAdsSyncWnd::CAdsSyncWnd(uint16_t port, int connect, const char* name)
    : CAdsSync(port, connect, name),
      CAdsWnd(0, 0, nullptr),
      m_hEvent(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr)),
      m_bSynchronize(1) {}

CAdsSyncWnd::~CAdsSyncWnd() {
  // Disconnecting comes first, while the event and this class's receive overrides still exist.
  CAdsSync::AmsDisconnect();
  if (m_hEvent) OsUserDeleteEvent(m_hEvent);
}

void CAdsSyncWnd::AmsReceive(AmsCmd* frame) { CAdsSync::AmsReceive(frame); }

void CAdsSyncWnd::OnAmsReceive(AmsCmd* frame) {
  AdsSplitReceivedFrame(static_cast<CAdsSync&>(*this),
                        static_cast<CAmsR3Port&>(static_cast<CAdsSync&>(*this)), frame);
}
