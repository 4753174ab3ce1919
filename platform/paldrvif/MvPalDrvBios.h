// The device's BIOS interface (DHAPI) on the real-time driver device: requests 14 and 20 of group
// 'H' carry one BIOS call, inline in a 128-byte record or by address in a 64-bit record. A BIOS
// call is a 24-byte request header (BIOS index group, index offset, 16-byte modifier) followed by
// its input; the BIOS answers with a 24-byte response header (result, data length) followed by
// its data. The request and response lengths in the driver records include those headers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned long MV_DRV_IOC_BIOS_SMALL = 0xC080480Eul;  // 14, in and out, 128
constexpr unsigned long MV_DRV_IOC_BIOS_LARGE = 0xC0404814ul;  // 20, in and out, 64

// Request code of a DHAPI call in both records.
constexpr uint64_t MV_BIOS_REQ_DHAPI = 1;
// Largest request or response that travels inline in request 14.
constexpr size_t MV_BIOS_INLINE_MAX = 64;

#pragma pack(push, 1)
// Modifier of a BIOS call; zeros when there is none.
struct TVqIoctl_Modifier {
  uint8_t data[16];
};

struct TBiosRequestHeader {
  uint32_t indexGroup;
  uint32_t indexOffset;
  TVqIoctl_Modifier modifier;
};

struct TBiosResponseHeader {
  uint32_t result;
  uint32_t length;
  uint8_t reserved[16];
};

// Request 14: the request bytes go in at `data`, the response bytes come back there.
struct TBiosIoctlSmall {
  uint64_t code;
  uint64_t reserved1;
  uint64_t requestLength;
  uint64_t reserved2;
  uint64_t responseLength;
  uint64_t reserved3[3];
  uint8_t data[MV_BIOS_INLINE_MAX];
};

// Request 20: the request and the response buffer by address.
struct TBiosIoctlLarge {
  uint64_t code;
  uint64_t request;  // address
  uint64_t requestLength;
  uint64_t response;  // address
  uint64_t responseLength;
  uint64_t reserved[3];
};
#pragma pack(pop)

static_assert(sizeof(TBiosRequestHeader) == 24, "BIOS request header is 24 bytes");
static_assert(sizeof(TBiosResponseHeader) == 24, "BIOS response header is 24 bytes");
static_assert(sizeof(TBiosIoctlSmall) == 128, "request 14 record is 128 bytes");
static_assert(sizeof(TBiosIoctlLarge) == 64, "request 20 record is 64 bytes");
static_assert(offsetof(TBiosIoctlSmall, responseLength) == 32, "response length at 32");
static_assert(offsetof(TBiosIoctlSmall, data) == 64, "inline data at 64");

// BIOS functions that the system calls.
constexpr uint32_t MV_BIOS_GROUP_DEVICE_INFO = 0xFD00;  // offset 1: the device-information record
constexpr uint32_t MV_BIOS_GROUP_EEPROM = 0xF000;       // offset 0: raw EEPROM read
// The access GUID of the device-information function, as its 16 bytes.
constexpr uint8_t MV_BIOS_DEVICE_INFO_GUID[16] = {0x6d, 0x76, 0x44, 0x49, 0x6e, 0x66, 0x6f, 0x45,
                                                  0x78, 0x9a, 0x41, 0x0b, 0x8e, 0x2c, 0x51, 0x3d};
// The device-information record in the EEPROM, behind an 8-byte header.
constexpr uint32_t MV_EEPROM_DEVICE_INFO_ADDRESS = 0x2B800;
constexpr uint16_t MV_EEPROM_DEVICE_INFO_ID = 1000;
