// What every ADS endpoint does with its AMS port: the three-way split of a received frame (not
// ADS: the port's AmsDispatch; a request: the indication dispatch; a response that passes the
// length check: the confirmation dispatch) and the sending of a request, forward or response body
// in a frame of the port. The blocking client, the server endpoint and the window endpoint share
// these.
#pragma once

#include <cstdint>

#include "ams/ads/Ads.h"
#include "ams/ports/AmsPort.h"

// Splits a received frame between the port's AmsDispatch and the ADS dispatch of ads.
void AdsSplitReceivedFrame(CAds& ads, CAmsPort& port, AmsCmd* frame);

// Sends one body in a frame of port: flags 0x0004 for requests and forwards, 0x0005 for
// responses; a forward (source not null) carries that source. 0 when sent, else the port's last
// AMS error (1802 when no frame can be had).
int AdsSendBody(CAmsPort& port, const AmsAddr_& target, const AmsAddr_* source, uint32_t invokeId,
                uint16_t cmd, uint16_t flags, uint32_t length, const void* body);

// The current UTC time as a _FILETIME count, millisecond resolution.
long long AdsCurrentFileTime();
