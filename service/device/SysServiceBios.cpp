// The device's BIOS interface: one DHAPI call per request on the real-time driver device
// (request 14 with the bytes inline when request and response fit 64 bytes each, else request 20
// by address), the device-information record of the EEPROM, and index group 1100, which passes
// a BIOS call from an ADS client to the BIOS. The device is opened and closed for every call.
#include "service/device/SysServiceBios.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/MvDrvDevice.h"
#include "platform/OsUserBase.h"
#include "platform/paldrvif/MvPalDrvBios.h"
#include "service/base/SysAdsCodes.h"

namespace {

// Carries BIOS calls to the driver device and brings their answers back. VqDeviceIoControl does
// the transport: it puts a header before the input, picks one of two ioctl forms and unpacks the
// answer. QxGetDeviceInfoEx builds on it with two attempts at the same record, and Request unpacks
// a client's call, runs it the same way and sends one answer on every path. Buffers and descriptor
// belong to a single call, so nothing carries over to the next.
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNotEnoughMemory = 14;
constexpr uint32_t kBadLength = 24;
constexpr uint32_t kBadEepromRecord = 0xC0000001;
constexpr uint16_t kEepromVersion1 = 256;
constexpr uint16_t kEepromVersion2 = 128;
constexpr uint32_t kEepromRecordSize = 52;

using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;

// At least one byte is requested, so a null result always means lack of memory. The zero fill
// keeps bytes the driver does not write from being random.
Buffer Allocate(size_t size) {
  return Buffer(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)), &std::free);
}

uint32_t LastDeviceError() {
  uint32_t err = OsUserGetLastError();
  // A failure with no recorded error becomes 1, because 0 would read as success to the caller.
  return err ? err : 1;
}

}  // namespace

uint32_t CSysServiceBios::VqDeviceIoControl(uint32_t biosGroup, uint32_t biosOffset,
                                            const void* input, uint32_t inputLength, void* output,
                                            uint32_t outputSize, uint32_t* outputLength,
                                            const TVqIoctl_Modifier* modifier) {
  // Pointer and length must agree: both empty or both given. A null input with length 4, for
  // example, gives 87.
  if (!outputLength || (input == nullptr) != (inputLength == 0) ||
      (output == nullptr) != (outputSize == 0))
    return kInvalidParameter;
  // The sums are 64-bit, so a length close to the 32-bit limit cannot wrap to a small allocation.
  uint64_t requestLength = uint64_t{sizeof(TBiosRequestHeader)} + inputLength;
  uint64_t responseLength = uint64_t{sizeof(TBiosResponseHeader)} + outputSize;
  Buffer request = Allocate(requestLength);
  Buffer response = Allocate(responseLength);
  if (!request || !response) return kNotEnoughMemory;
  TBiosRequestHeader head{};
  head.indexGroup = biosGroup;
  head.indexOffset = biosOffset;
  if (modifier) head.modifier = *modifier;
  std::memcpy(request.get(), &head, sizeof(head));
  if (inputLength) std::memcpy(request.get() + sizeof(head), input, inputLength);

  int fd = MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR);
  if (fd < 0) return LastDeviceError();
  int rc;
  // Both lengths include their headers, and one that is too long is enough to choose the form by
  // address.
  if (requestLength <= MV_BIOS_INLINE_MAX && responseLength <= MV_BIOS_INLINE_MAX) {
    TBiosIoctlSmall rec{};
    rec.code = MV_BIOS_REQ_DHAPI;
    rec.requestLength = requestLength;
    rec.responseLength = responseLength;
    std::memcpy(rec.data, request.get(), requestLength);
    rc = MvDrvIoctl(fd, MV_DRV_IOC_BIOS_SMALL, &rec);
    // Request and response share the same inline bytes, so the answer is taken out only after the
    // driver succeeded.
    if (rc >= 0) std::memcpy(response.get(), rec.data, responseLength);
  } else {
    TBiosIoctlLarge rec{};
    rec.code = MV_BIOS_REQ_DHAPI;
    // The driver gets plain addresses here, so both buffers must stay alive until the ioctl
    // returns.
    rec.request = reinterpret_cast<uintptr_t>(request.get());
    rec.requestLength = requestLength;
    rec.response = reinterpret_cast<uintptr_t>(response.get());
    rec.responseLength = responseLength;
    rc = MvDrvIoctl(fd, MV_DRV_IOC_BIOS_LARGE, &rec);
  }
  // The error is fetched before the device is closed, since closing could replace it.
  uint32_t failure = rc < 0 ? LastDeviceError() : 0;
  MvDrvClose(fd);
  if (rc < 0) return failure;

  TBiosResponseHeader answer;
  std::memcpy(&answer, response.get(), sizeof(answer));
  *outputLength = answer.length;
  // The answered length is already stored at this point, even when the call fails. With room for
  // 44 bytes and an answer of 52, the caller gets 24, a length of 52 and an untouched output.
  if (answer.result == 0 && answer.length != 0) {
    if (answer.length > outputSize) return kBadLength;
    std::memcpy(output, response.get() + sizeof(answer), answer.length);
  }
  return answer.result;
}

// Asks the BIOS for the record by GUID and id first, and reads the EEPROM itself only when that
// fails. info must not be null.
uint32_t CSysServiceBios::QxGetDeviceInfoEx(EEPromDeviceInfoEx* info) {
  std::memset(info, 0, sizeof(*info));
  // The input is packed by hand as 16 GUID bytes and a 2-byte id, 18 bytes without padding.
  uint8_t in[18];
  std::memcpy(in, MV_BIOS_DEVICE_INFO_GUID, 16);
  uint16_t id = MV_EEPROM_DEVICE_INFO_ID;
  std::memcpy(in + 16, &id, 2);
  uint32_t got = 0;
  if (VqDeviceIoControl(MV_BIOS_GROUP_DEVICE_INFO, 1, in, sizeof(in), info, sizeof(*info), &got,
                        nullptr) == 0)
    return 0;
  std::memset(info, 0, sizeof(*info));

  // The record straight from the EEPROM, behind its 8-byte header.
  uint32_t where[2] = {MV_EEPROM_DEVICE_INFO_ADDRESS, kEepromRecordSize};
  // The 52 bytes are the 8-byte header and the 44-byte record. Because the array starts zeroed, an
  // empty answer shows version 0 and is rejected below.
  uint8_t raw[kEepromRecordSize] = {};
  uint32_t rc = VqDeviceIoControl(MV_BIOS_GROUP_EEPROM, 0, where, sizeof(where), raw, sizeof(raw),
                                  &got, nullptr);
  if (rc != 0) return rc;
  uint16_t version, recordId, size;
  std::memcpy(&version, raw, 2);
  std::memcpy(&recordId, raw + 4, 2);
  std::memcpy(&size, raw + 6, 2);
  // Version, id and size must all match before anything is copied, so a foreign or blank record
  // leaves info zeroed.
  if ((version != kEepromVersion1 && version != kEepromVersion2) ||
      recordId != MV_EEPROM_DEVICE_INFO_ID || size != sizeof(EEPromDeviceInfoEx))
    return kBadEepromRecord;
  std::memcpy(info, raw + 8, sizeof(*info));
  return 0;
}

// Index group 1100: {BIOS index group, index offset, 16-byte modifier, input}; the read length
// is the size of the output buffer.
void CSysServiceBios::Request(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, readLength = q.readLength, writeLength = q.writeLength;
  void* data = q.data;
  if (q.offset != 0) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
    return;
  }
  // This check must come before the subtraction below, which would wrap for data shorter than the
  // header.
  if (writeLength < sizeof(TBiosRequestHeader) || !data) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  TBiosRequestHeader head;
  std::memcpy(&head, data, sizeof(head));
  // No answer holds more than a frame, so no larger buffer is offered to the BIOS.
  uint32_t size = readLength < MV_MAX_ADS_ANSWER ? readLength : MV_MAX_ADS_ANSWER;
  Buffer out = Allocate(size);
  if (!out) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  uint32_t inputLength = writeLength - static_cast<uint32_t>(sizeof(head));
  const uint8_t* input = static_cast<const uint8_t*>(data) + sizeof(head);
  uint32_t got = 0;
  // Empty input or output is passed as null, because VqDeviceIoControl refuses a pointer with
  // length 0.
  uint32_t rc =
      VqDeviceIoControl(head.indexGroup, head.indexOffset, inputLength ? input : nullptr,
                        inputLength, size ? out.get() : nullptr, size, &got, &head.modifier);
  if (rc != 0) {
    // The result goes to the client unchanged, whether it came from the BIOS or from the system.
    m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr);
    return;
  }
  m_answer.AdsReadWriteRes(source, invokeId, 0, got < size ? got : size, out.get());
}
