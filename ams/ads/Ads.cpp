// Request packing, indication length checks and dispatch, forwards, responses and confirmation
// decoding of the ADS protocol base.
#include "ams/ads/Ads.h"

#include <cstring>
#include <new>

#include "ams/ads/AdsResponseBuffer.h"

namespace {

// Copies the bytes instead of casting the pointer, since a field in a received body need not be
// aligned. There is no length check: the caller must know that off + 4 bytes are present. The
// value is taken in host byte order.
uint32_t Rd32(const void* body, size_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(body) + off, sizeof(v));
  return v;
}

uint16_t Rd16(const void* body, size_t off) {
  uint16_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(body) + off, sizeof(v));
  return v;
}

// A body of a fixed head followed by length data bytes.
template <typename Send>
int PackWithData(CAds& ads, uint32_t headLen, const void* head, uint32_t length, const void* data,
                 Send send) {
  // Refused before anything is allocated or sent. A null pointer is fine when length is 0, and the
  // body is then the head alone.
  if (length != 0 && data == nullptr) return static_cast<int>(ADSERR_CLIENT_INVALIDPARM);
  // The sum is formed in 64 bits because it can pass the 32-bit range: a head of 16 and a length
  // of 0xFFFFFFF8 would wrap to 8, and the copies below would run far past such a small body.
  uint64_t total = static_cast<uint64_t>(headLen) + length;
  if (total > UINT32_MAX) return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  uint8_t* body = static_cast<uint8_t*>(ads.AdsAlloc(static_cast<uint32_t>(total)));
  if (body == nullptr) return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  std::memcpy(body, head, headLen);
  if (length != 0) std::memcpy(body + headLen, data, length);
  // The body exists only during this call and is freed whatever the result, so send must be
  // finished with the pointer when it returns. Its result is passed on unchanged.
  int r = send(static_cast<uint32_t>(total), body);
  ads.AdsFree(body);
  return r;
}

}  // namespace

// Returns null instead of throwing when memory runs out, which PackWithData reports as
// ADSERR_DEVICE_NOMEMORY. The block is an array of bytes, so it has to be released through
// AdsFree, which uses the matching delete[].
void* CAds::AdsAlloc(uint32_t size) { return new (std::nothrow) uint8_t[size]; }

void CAds::AdsFree(void* p) { delete[] static_cast<uint8_t*>(p); }

// ---- requests ----------------------------------------------------------------------------

int CAds::AdsReadDeviceInfoReq(const AmsAddr_& target, uint32_t invokeId) {
  return AdsRequest(target, invokeId, ADSSRVID_READDEVICEINFO, 0, nullptr);
}

int CAds::AdsWriteControlReq(const AmsAddr_& target, uint32_t invokeId, uint16_t adsState,
                             uint16_t deviceState, uint32_t length, const void* data) {
  // Two 16-bit states and the data length make a head of 8 bytes; the data follows at offset 8,
  // where AdsIndication looks for it on the receiving side.
  AdsWriteControlReqHead h{adsState, deviceState, length};
  return PackWithData(*this, sizeof(h), &h, length, data, [&](uint32_t n, void* b) {
    return AdsRequest(target, invokeId, ADSSRVID_WRITECTRL, n, b);
  });
}

int CAds::AdsReadStateReq(const AmsAddr_& target, uint32_t invokeId) {
  return AdsRequest(target, invokeId, ADSSRVID_READSTATE, 0, nullptr);
}

int CAds::AdsWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                      uint32_t length, const void* data) {
  AdsWriteReqHead h{group, offset, length};
  return PackWithData(*this, sizeof(h), &h, length, data, [&](uint32_t n, void* b) {
    return AdsRequest(target, invokeId, ADSSRVID_WRITE, n, b);
  });
}

int CAds::AdsReadReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                     uint32_t length) {
  // No data follows the three words, so the body is sent straight from the stack and this request
  // cannot fail for lack of memory in PackWithData.
  AdsReadReqBody b{group, offset, length};
  return AdsRequest(target, invokeId, ADSSRVID_READ, sizeof(b), &b);
}

int CAds::AdsReadWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                          uint32_t offset, uint32_t readLength, uint32_t writeLength,
                          const void* data) {
  // The head carries both lengths, but only writeLength bytes follow it; readLength is just the
  // amount asked back. With readLength 100 and writeLength 4 the body is 16 + 4 = 20 bytes.
  AdsReadWriteReqHead h{group, offset, readLength, writeLength};
  return PackWithData(*this, sizeof(h), &h, writeLength, data, [&](uint32_t n, void* b) {
    return AdsRequest(target, invokeId, ADSSRVID_READWRITE, n, b);
  });
}

int CAds::AdsAddDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group,
                                      uint32_t offset, AdsNotificationAttrib attrib) {
  AdsAddDeviceNotificationReqBody b{group, offset, attrib};
  return AdsRequest(target, invokeId, ADSSRVID_ADDDEVICENOTE, sizeof(b), &b);
}

int CAds::AdsDelDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t handle) {
  return AdsRequest(target, invokeId, ADSSRVID_DELDEVICENOTE, sizeof(handle), &handle);
}

int CAds::AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                                   const AdsNotificationStream* stream) {
  // The length word is itself the head, so the stream starts at offset 4. A stream of 40 bytes
  // makes a body of 44, and the receiver accepts it because 44 - 4 covers the stated 40.
  return PackWithData(*this, sizeof(length), &length, length, stream, [&](uint32_t n, void* b) {
    return AdsRequest(target, invokeId, ADSSRVID_DEVICENOTE, n, b);
  });
}

// ---- forwards ----------------------------------------------------------------------------

int CAds::AdsReadDeviceInfoFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId) {
  // The forwards build the same bodies as the requests above but go through AdsForward, which is
  // also given the source address. A change to a request's layout must be made in its forward too.
  return AdsForward(target, source, invokeId, ADSSRVID_READDEVICEINFO, 0, nullptr);
}

int CAds::AdsWriteControlFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                             uint16_t adsState, uint16_t deviceState, uint32_t length,
                             const void* data) {
  AdsWriteControlReqHead h{adsState, deviceState, length};
  return PackWithData(*this, sizeof(h), &h, length, data, [&](uint32_t n, void* b) {
    return AdsForward(target, source, invokeId, ADSSRVID_WRITECTRL, n, b);
  });
}

int CAds::AdsReadStateFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId) {
  return AdsForward(target, source, invokeId, ADSSRVID_READSTATE, 0, nullptr);
}

int CAds::AdsWriteFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                      uint32_t group, uint32_t offset, uint32_t length, const void* data) {
  AdsWriteReqHead h{group, offset, length};
  return PackWithData(*this, sizeof(h), &h, length, data, [&](uint32_t n, void* b) {
    return AdsForward(target, source, invokeId, ADSSRVID_WRITE, n, b);
  });
}

int CAds::AdsReadFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                     uint32_t group, uint32_t offset, uint32_t length) {
  AdsReadReqBody b{group, offset, length};
  return AdsForward(target, source, invokeId, ADSSRVID_READ, sizeof(b), &b);
}

int CAds::AdsReadWriteFrw(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                          uint32_t group, uint32_t offset, uint32_t readLength,
                          uint32_t writeLength, const void* data) {
  AdsReadWriteReqHead h{group, offset, readLength, writeLength};
  return PackWithData(*this, sizeof(h), &h, writeLength, data, [&](uint32_t n, void* b) {
    return AdsForward(target, source, invokeId, ADSSRVID_READWRITE, n, b);
  });
}

int CAds::AdsAddDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                      uint32_t invokeId, uint32_t group, uint32_t offset,
                                      AdsNotificationAttrib attrib) {
  AdsAddDeviceNotificationReqBody b{group, offset, attrib};
  return AdsForward(target, source, invokeId, ADSSRVID_ADDDEVICENOTE, sizeof(b), &b);
}

int CAds::AdsDelDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                      uint32_t invokeId, uint32_t handle) {
  return AdsForward(target, source, invokeId, ADSSRVID_DELDEVICENOTE, sizeof(handle), &handle);
}

int CAds::AdsDeviceNotificationFrw(const AmsAddr_& target, const AmsAddr_& source,
                                   uint32_t invokeId, uint32_t length,
                                   const AdsNotificationStream* stream) {
  return PackWithData(*this, sizeof(length), &length, length, stream, [&](uint32_t n, void* b) {
    return AdsForward(target, source, invokeId, ADSSRVID_DEVICENOTE, n, b);
  });
}

// ---- responses ---------------------------------------------------------------------------

int CAds::AdsReadDeviceInfoRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                               const char* name, AdsVersion version) {
  // Zeroed first, so that a short name is padded and a null name becomes an empty one.
  AdsReadDeviceInfoResBody b{};
  b.result = result;
  b.version = version;
  // At most 15 of the 16 name bytes are copied, which leaves the last one as terminator: a name of
  // 20 characters is cut to its first 15.
  if (name != nullptr) std::memcpy(b.name, name, strnlen(name, sizeof(b.name) - 1));
  return AdsResponse(target, invokeId, ADSSRVID_READDEVICEINFO, sizeof(b), &b);
}

int CAds::AdsWriteControlRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  return AdsResponse(target, invokeId, ADSSRVID_WRITECTRL, sizeof(result), &result);
}

int CAds::AdsReadStateRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                          uint16_t adsState, uint16_t deviceState) {
  AdsReadStateResBody b{result, adsState, deviceState};
  return AdsResponse(target, invokeId, ADSSRVID_READSTATE, sizeof(b), &b);
}

int CAds::AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  return AdsResponse(target, invokeId, ADSSRVID_WRITE, sizeof(result), &result);
}

namespace {

// Read and ReadWrite responses: a body that cannot be built or sent for lack of memory is
// replaced by the short answer {1802, 0}.
int ReadResponse(CAds& ads, const AmsAddr_& target, uint32_t invokeId, uint16_t cmd,
                 uint32_t result, uint32_t length, const void* data) {
  // Checked before the response buffer is looked up, so this error returns without any response
  // having been sent.
  if (length != 0 && data == nullptr) return static_cast<int>(ADSERR_CLIENT_INVALIDPARM);
  AdsReadResHead h{result, length};
  // Data built in a response buffer already has its body around it.
  if (uint8_t* body = length != 0 ? CAdsResponseBuffer::BodyOf(data, length) : nullptr) {
    // The head is written into the space in front of the data, and the whole body goes out without
    // a second allocation or copy. This relies on the buffer keeping room for the 8-byte head
    // directly before the data.
    std::memcpy(body, &h, sizeof(h));
    return ads.AdsResponse(target, invokeId, cmd, static_cast<uint32_t>(sizeof(h)) + length, body);
  }
  int r = PackWithData(ads, sizeof(h), &h, length, data, [&](uint32_t n, void* b) {
    return ads.AdsResponse(target, invokeId, cmd, n, b);
  });
  // The error may come from PackWithData's allocation or from the send itself. The replacement
  // lies on the stack and states length 0, so it needs no allocation here. The caller still
  // receives the first error, even when the short answer goes out.
  if (r == static_cast<int>(ADSERR_DEVICE_NOMEMORY)) {
    AdsReadResHead s{ADSERR_DEVICE_NOMEMORY, 0};
    ads.AdsResponse(target, invokeId, cmd, sizeof(s), &s);
  }
  return r;
}

}  // namespace

int CAds::AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                     const void* data) {
  return ReadResponse(*this, target, invokeId, ADSSRVID_READ, result, length, data);
}

int CAds::AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                          uint32_t length, const void* data) {
  return ReadResponse(*this, target, invokeId, ADSSRVID_READWRITE, result, length, data);
}

int CAds::AdsAddDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                      uint32_t handle) {
  AdsAddDeviceNotificationResBody b{result, handle};
  return AdsResponse(target, invokeId, ADSSRVID_ADDDEVICENOTE, sizeof(b), &b);
}

int CAds::AdsDelDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  return AdsResponse(target, invokeId, ADSSRVID_DELDEVICENOTE, sizeof(result), &result);
}

// ---- default indications -----------------------------------------------------------------

void CAds::AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) {
  AdsReadDeviceInfoRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, "NO_NAME_DEVICE",
                       AdsVersion{0, 0, 0});
}

void CAds::AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                              uint16_t deviceState, uint32_t length, void* data) {
  // Only these three states can be set from outside; another request is refused and leaves
  // m_nAdsState as it was. The device state and the data are ignored by this default.
  if (adsState == ADSSTATE_RUN || adsState == ADSSTATE_STOP || adsState == ADSSTATE_CONFIG) {
    m_nAdsState = adsState;
    AdsWriteControlRes(source, invokeId, ADSERR_NOERR);
  } else {
    AdsWriteControlRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP);
  }
}

void CAds::AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId) {
  // Reports the state that AdsWriteControlInd last stored. The device state is answered as 0,
  // because the default does not keep one.
  AdsReadStateRes(source, invokeId, ADSERR_NOERR, static_cast<uint16_t>(m_nAdsState), 0);
}

void CAds::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t,
                       void*) {
  // The defaults answer even what they do not support, so that the requester gets an error instead
  // of waiting for a response. An override takes over that duty and has to send the response
  // itself.
  AdsWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP);
}

void CAds::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t) {
  AdsReadRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
}

void CAds::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t, uint32_t, uint32_t,
                           uint32_t, void*) {
  AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
}

void CAds::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t,
                                       uint32_t, AdsNotificationAttrib) {
  AdsAddDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0);
}

void CAds::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t) {
  AdsDelDeviceNotificationRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP);
}

// Notifications are dropped by default, and no response goes back for them.
void CAds::AdsDeviceNotificationInd(const AmsAddr_&, uint32_t, uint32_t, AdsNotificationStream*) {}

// ---- incoming requests -------------------------------------------------------------------

void* CAds::AdsIndicationData(uint16_t cmd, uint32_t length, void* body, void* out,
                              uint32_t outSize) {
  // A null result means "reject", so a null body is refused for every command, even for those that
  // carry no parameters.
  if (body == nullptr) return nullptr;
  switch (cmd) {
    case ADSSRVID_READ: return length >= 12 ? body : nullptr;
    // The length is tested first because the subtraction is unsigned and would wrap below 12.
    // Subtracting, rather than adding 12 to the stated count, keeps a huge count from overflowing.
    // With length 20 a count of 8 passes and 9 is refused; surplus bytes are tolerated.
    case ADSSRVID_WRITE: return length >= 12 && length - 12 >= Rd32(body, 8) ? body : nullptr;
    case ADSSRVID_WRITECTRL: return length >= 8 && length - 8 >= Rd32(body, 4) ? body : nullptr;
    case ADSSRVID_ADDDEVICENOTE:
      if (length >= sizeof(AdsAddDeviceNotificationReqBody)) return body;
      // A body of at least 24 bytes but shorter than the full structure is still accepted,
      // provided the caller lends a buffer large enough to widen it.
      if (length < 24 || out == nullptr || outSize < sizeof(AdsAddDeviceNotificationReqBody))
        return nullptr;
      // The missing tail reads as zero, so AdsIndication can copy a full attribute block without
      // running past the received bytes. The result then points into the caller's buffer instead
      // of the body.
      std::memset(out, 0, sizeof(AdsAddDeviceNotificationReqBody));
      std::memcpy(out, body, 24);
      return out;
    case ADSSRVID_DELDEVICENOTE: return length >= 4 ? body : nullptr;
    case ADSSRVID_DEVICENOTE: return length >= 4 && length - 4 >= Rd32(body, 0) ? body : nullptr;
    // The write length is the fourth word, at offset 12; the read length at offset 8 is not
    // checked here, since it says nothing about the size of this body.
    case ADSSRVID_READWRITE: return length >= 16 && length - 16 >= Rd32(body, 12) ? body : nullptr;
    // Device info and state requests have no parameters to check. Unknown commands pass as well
    // and are ignored later by AdsIndication, so AdsDispatchIndication returns true for them.
    default: return body;
  }
}

bool CAds::AdsDispatchIndication(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd,
                                 uint32_t length, void* body) {
  // Must outlive the AdsIndication call, because data may point to it when a short notification
  // request was widened.
  AdsAddDeviceNotificationReqBody wide;
  void* data = AdsIndicationData(cmd, length, body, &wide, sizeof(wide));
  // On false no handler has run and no response has been sent; it is up to the caller to deal with
  // the malformed request.
  if (data == nullptr) return false;
  AdsIndication(source, invokeId, cmd, data);
  return true;
}

void CAds::AdsIndication(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd, void* body) {
  // Nothing below checks a length: the fields are read at fixed offsets, so the body must first
  // have passed AdsIndicationData, as AdsDispatchIndication ensures. Calling this directly with a
  // short body would read past its end.
  uint8_t* b = static_cast<uint8_t*>(body);
  switch (cmd) {
    case ADSSRVID_READDEVICEINFO: AdsReadDeviceInfoInd(source, invokeId); break;
    case ADSSRVID_READ: AdsReadInd(source, invokeId, Rd32(b, 0), Rd32(b, 4), Rd32(b, 8)); break;
    case ADSSRVID_WRITE:
      // The handler receives a pointer into the request body, not a copy, so the data is valid
      // only as long as that body; a handler that finishes its work later has to copy it.
      AdsWriteInd(source, invokeId, Rd32(b, 0), Rd32(b, 4), Rd32(b, 8), b + 12);
      break;
    case ADSSRVID_READSTATE: AdsReadStateInd(source, invokeId); break;
    case ADSSRVID_WRITECTRL:
      AdsWriteControlInd(source, invokeId, Rd16(b, 0), Rd16(b, 2), Rd32(b, 4), b + 8);
      break;
    case ADSSRVID_ADDDEVICENOTE: {
      AdsNotificationAttrib attrib;
      // The attributes start after group and offset, at byte 8. This copy takes the full
      // structure, which is why shorter bodies are widened beforehand.
      std::memcpy(&attrib, b + 8, sizeof(attrib));
      AdsAddDeviceNotificationInd(source, invokeId, Rd32(b, 0), Rd32(b, 4), attrib);
      break;
    }
    case ADSSRVID_DELDEVICENOTE: AdsDelDeviceNotificationInd(source, invokeId, Rd32(b, 0)); break;
    case ADSSRVID_DEVICENOTE:
      AdsDeviceNotificationInd(source, invokeId, Rd32(b, 0),
                               reinterpret_cast<AdsNotificationStream*>(b + 4));
      break;
    case ADSSRVID_READWRITE:
      AdsReadWriteInd(source, invokeId, Rd32(b, 0), Rd32(b, 4), Rd32(b, 8), Rd32(b, 12), b + 16);
      break;
    default: break;
  }
}

// ---- incoming responses ------------------------------------------------------------------

bool CAds::AdsConfirmationDataOk(uint16_t cmd, int amsError, uint32_t length, const void* body) {
  // With an error set, AdsConfirmation does not touch the body, so a missing or short one is
  // acceptable.
  if (amsError != 0) return true;
  // Commands outside the known range have no case in AdsConfirmation, so there is no layout to
  // check.
  if (cmd < ADSSRVID_READDEVICEINFO || cmd > ADSSRVID_READWRITE) return true;
  if (body == nullptr) return false;
  switch (cmd) {
    case ADSSRVID_READDEVICEINFO: return length >= sizeof(AdsReadDeviceInfoResBody);
    case ADSSRVID_READ:
    // Result and data length take 8 bytes, then the stated data must fit: a body of 12 bytes may
    // state up to 4, while 5 is refused. The order of the two tests keeps the subtraction from
    // wrapping.
    case ADSSRVID_READWRITE: return length >= 8 && length - 8 >= Rd32(body, 4);
    case ADSSRVID_READSTATE:
    case ADSSRVID_ADDDEVICENOTE: return length >= 8;
    // The remaining commands are confirmed by the result word alone.
    default: return length >= 4;
  }
}

void CAds::AdsConfirmation(const AmsAddr_& source, uint32_t invokeId, uint16_t cmd, int amsError,
                           void* body) {
  uint8_t* b = static_cast<uint8_t*>(body);
  // A transport error is passed to the handler in place of the device's result, with zero values
  // and null pointers for the rest. Read and device info handlers must therefore accept null data
  // or a null name.
  if (amsError != 0) {
    uint32_t err = static_cast<uint32_t>(amsError);
    switch (cmd) {
      case ADSSRVID_READDEVICEINFO:
        AdsReadDeviceInfoCon(source, invokeId, err, nullptr, AdsVersion{0, 0, 0});
        break;
      case ADSSRVID_READ: AdsReadCon(source, invokeId, err, 0, nullptr); break;
      case ADSSRVID_WRITE: AdsWriteCon(source, invokeId, err); break;
      case ADSSRVID_READSTATE: AdsReadStateCon(source, invokeId, err, 0, 0); break;
      case ADSSRVID_WRITECTRL: AdsWriteControlCon(source, invokeId, err); break;
      case ADSSRVID_ADDDEVICENOTE: AdsAddDeviceNotificationCon(source, invokeId, err, 0); break;
      case ADSSRVID_DELDEVICENOTE: AdsDelDeviceNotificationCon(source, invokeId, err); break;
      case ADSSRVID_DEVICENOTE: AdsDeviceNotificationCon(source, invokeId, err); break;
      case ADSSRVID_READWRITE: AdsReadWriteCon(source, invokeId, err, 0, nullptr); break;
      default: break;
    }
    return;
  }
  // From here the body is read without length checks, so the caller must have had
  // AdsConfirmationDataOk accept it first.
  switch (cmd) {
    case ADSSRVID_READDEVICEINFO: {
      // The name field may be filled to all 16 bytes without a terminator.
      char name[17];
      std::memcpy(name, b + 8, 16);
      name[16] = 0;
      AdsVersion version;
      // The version occupies the 4 bytes between the result word and the name, and is copied
      // because the body may be unaligned.
      std::memcpy(&version, b + 4, sizeof(version));
      AdsReadDeviceInfoCon(source, invokeId, Rd32(b, 0), name, version);
      break;
    }
    // The first word is the device's own result, and a failure there is delivered through the same
    // call as a success. The data pointer refers into the body, so a handler that needs the bytes
    // afterwards must copy them.
    case ADSSRVID_READ: AdsReadCon(source, invokeId, Rd32(b, 0), Rd32(b, 4), b + 8); break;
    case ADSSRVID_WRITE: AdsWriteCon(source, invokeId, Rd32(b, 0)); break;
    case ADSSRVID_READSTATE:
      AdsReadStateCon(source, invokeId, Rd32(b, 0), Rd16(b, 4), Rd16(b, 6));
      break;
    case ADSSRVID_WRITECTRL: AdsWriteControlCon(source, invokeId, Rd32(b, 0)); break;
    case ADSSRVID_ADDDEVICENOTE:
      AdsAddDeviceNotificationCon(source, invokeId, Rd32(b, 0), Rd32(b, 4));
      break;
    case ADSSRVID_DELDEVICENOTE: AdsDelDeviceNotificationCon(source, invokeId, Rd32(b, 0)); break;
    case ADSSRVID_DEVICENOTE: AdsDeviceNotificationCon(source, invokeId, Rd32(b, 0)); break;
    case ADSSRVID_READWRITE:
      AdsReadWriteCon(source, invokeId, Rd32(b, 0), Rd32(b, 4), b + 8);
      break;
    default: break;
  }
}
