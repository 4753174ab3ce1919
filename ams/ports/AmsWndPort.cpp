// The window port: every received frame goes to OnAmsReceive.
#include "ams/ports/AmsWndPort.h"

CAmsWndPort::CAmsWndPort(uint16_t port, int connect, const char* name, uint32_t flags)
    : CAmsR3Port(port, 0, name, flags | AMSPORT_FLAG_WND | AMSPORT_FLAG_R3) {
  if (connect) AmsConnect(port, AMS_R3PORT_BUFFER_SIZE, AMS_R3PORT_QUEUE_SIZE);
}

void CAmsWndPort::AmsReceive(AmsCmd* frame) { OnAmsReceive(frame); }

void CAmsWndPort::OnAmsReceive(AmsCmd* frame) { AmsDispatch(frame); }
