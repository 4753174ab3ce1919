// The frame split and the body sending shared by the ADS endpoints.
#include "ams/ads/AdsEndpoint.h"

#include <cstring>

#include "ams/ads/AdsResponseBuffer.h"
#include "platform/OsUserTime.h"

void AdsSplitReceivedFrame(CAds& ads, CAmsPort& port, AmsCmd* frame) {
  AmsHead& h = frame->head;
  if (!(h.stateFlags & AMSCMDSF_ADSCMD)) {
    port.AmsDispatch(frame);
    return;
  }
  void* data = reinterpret_cast<uint8_t*>(frame) + sizeof(AmsHead);
  if (!(h.stateFlags & AMSCMDSF_RESPONSE)) {
    ads.AdsDispatchIndication(h.source, h.invokeId, h.cmdId, h.cbData, data);
    return;
  }
  int amsError = static_cast<int>(h.errCode);
  if (CAds::AdsConfirmationDataOk(h.cmdId, amsError, h.cbData, data))
    ads.AdsConfirmation(h.source, h.invokeId, h.cmdId, amsError, h.cbData ? data : nullptr);
}

int AdsSendBody(CAmsPort& port, const AmsAddr_& target, const AmsAddr_* source, uint32_t invokeId,
                uint16_t cmd, uint16_t flags, uint32_t length, const void* body) {
  uint64_t size = sizeof(AmsHead) + uint64_t{length};
  if (size > AMS_MAX_FRAME_SIZE) return ADSERR_DEVICE_INVALIDSIZE;
  // A body built in a response buffer of this port is sent from its own frame.
  AmsCmd* built = length ? CAdsResponseBuffer::FrameOf(port, body, length) : nullptr;
  AmsCmd* frame = built ? built : port.AmsAlloc(static_cast<int>(size));
  if (!frame) return ADSERR_DEVICE_NOMEMORY;
  port.AmsMakeHead(frame->head, cmd, static_cast<int>(length), target, static_cast<int>(invokeId),
                   0, flags);
  if (source) frame->head.source = *source;
  if (length && !built) memcpy(reinterpret_cast<uint8_t*>(frame) + sizeof(AmsHead), body, length);
  int result = 0;
  if (!port.AmsSend(frame)) {
    // A failed send always reports an error, the router channel's when the port names none.
    result = static_cast<int>(port.AmsGetLastError());
    if (result == 0) result = 12;
  }
  if (!built) port.AmsFree(frame);
  return result;
}

long long AdsCurrentFileTime() {
  _SYSTEMTIME st;
  _FILETIME ft = 0;
  OsUserGetSystemTime(&st);
  OsUserSystemTimeToFileTime(&st, &ft);
  return static_cast<long long>(ft);
}
