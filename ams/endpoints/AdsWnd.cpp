// The window endpoint.
#include "ams/endpoints/AdsWnd.h"

CAdsWnd::CAdsWnd(uint16_t port, int connect, const char* name) : CAdsPortEndpoint(port, name, 1) {
  // Connected only once the endpoint is complete, so no frame meets a half-built object.
  if (connect) AmsConnect(port, AMS_R3PORT_BUFFER_SIZE, AMS_R3PORT_QUEUE_SIZE);
}

CAdsWnd::~CAdsWnd() { AmsDisconnect(); }
