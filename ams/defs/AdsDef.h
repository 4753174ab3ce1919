// ADS value types: command ids, result codes, states, transmission modes and the packed records
// that ADS command bodies carry. All layouts are little endian and byte-exact.
#pragma once

#include <cstddef>
#include <cstdint>

// ADS command ids (the AMS command id of an ADS frame).
constexpr uint16_t ADSSRVID_INVALID = 0;
constexpr uint16_t ADSSRVID_READDEVICEINFO = 1;
constexpr uint16_t ADSSRVID_READ = 2;
constexpr uint16_t ADSSRVID_WRITE = 3;
constexpr uint16_t ADSSRVID_READSTATE = 4;
constexpr uint16_t ADSSRVID_WRITECTRL = 5;
constexpr uint16_t ADSSRVID_ADDDEVICENOTE = 6;
constexpr uint16_t ADSSRVID_DELDEVICENOTE = 7;
constexpr uint16_t ADSSRVID_DEVICENOTE = 8;
constexpr uint16_t ADSSRVID_READWRITE = 9;

// ADS result codes used by the protocol base.
constexpr uint32_t ADSERR_NOERR = 0;
constexpr uint32_t ADSERR_DEVICE_ERROR = 1792;
constexpr uint32_t ADSERR_DEVICE_SRVNOTSUPP = 1793;
constexpr uint32_t ADSERR_DEVICE_NOMEMORY = 1802;
constexpr uint32_t ADSERR_DEVICE_INVALIDPARM = 1803;
constexpr uint32_t ADSERR_CLIENT_INVALIDPARM = 1857;

// ADS states (the text table has 20 slots).
enum nAdsState : int32_t {
  ADSSTATE_INVALID = 0,
  ADSSTATE_IDLE = 1,
  ADSSTATE_RESET = 2,
  ADSSTATE_INIT = 3,
  ADSSTATE_START = 4,
  ADSSTATE_RUN = 5,
  ADSSTATE_STOP = 6,
  ADSSTATE_SAVECFG = 7,
  ADSSTATE_LOADCFG = 8,
  ADSSTATE_POWERFAILURE = 9,
  ADSSTATE_POWERGOOD = 10,
  ADSSTATE_ERROR = 11,
  ADSSTATE_SHUTDOWN = 12,
  ADSSTATE_SUSPEND = 13,
  ADSSTATE_RESUME = 14,
  ADSSTATE_CONFIG = 15,
  ADSSTATE_RECONFIG = 16,
  ADSSTATE_MAXSTATES = 20,
};

// Transmission modes of a device notification (the text table has 32 slots).
enum nAdsTransMode : int32_t {
  ADSTRANS_NOTRANS = 0,
  ADSTRANS_CLIENTCYCLE = 1,
  ADSTRANS_CLIENTONCHA = 2,
  ADSTRANS_SERVERCYCLE = 3,
  ADSTRANS_SERVERONCHA = 4,
  ADSTRANS_CLIENT1REQ = 10,
  ADSTRANS_MAXMODES = 32,
};

// ADS data-type id as carried in symbol records and archives (4 bytes).
enum AdsDataTypeId : uint32_t {};

#pragma pack(push, 1)

struct AdsVersion {
  uint8_t version;
  uint8_t revision;
  uint16_t build;
};

struct AdsNotificationAttrib {
  uint32_t cbLength;
  uint32_t nTransMode;  // nAdsTransMode
  uint32_t nMaxDelay;
  uint32_t nCycleTime;
  uint8_t reserved[16];
};

// Start of a notification stream: the stamp count, then the stamps.
struct AdsNotificationStream {
  uint32_t nStamps;
};

// Request and response bodies of the ADS commands.
struct AdsReadReqBody {
  uint32_t indexGroup;
  uint32_t indexOffset;
  uint32_t cbLength;
};
struct AdsWriteReqHead {  // followed by cbLength data bytes
  uint32_t indexGroup;
  uint32_t indexOffset;
  uint32_t cbLength;
};
struct AdsWriteControlReqHead {  // followed by cbLength data bytes
  uint16_t nAdsState;
  uint16_t nDeviceState;
  uint32_t cbLength;
};
struct AdsAddDeviceNotificationReqBody {
  uint32_t indexGroup;
  uint32_t indexOffset;
  AdsNotificationAttrib attrib;
};
struct AdsReadWriteReqHead {  // followed by cbWriteLength data bytes
  uint32_t indexGroup;
  uint32_t indexOffset;
  uint32_t cbReadLength;
  uint32_t cbWriteLength;
};
struct AdsReadDeviceInfoResBody {
  uint32_t result;
  AdsVersion version;
  char name[16];
};
struct AdsReadResHead {  // followed by cbLength data bytes (also ReadWrite)
  uint32_t result;
  uint32_t cbLength;
};
struct AdsReadStateResBody {
  uint32_t result;
  uint16_t nAdsState;
  uint16_t nDeviceState;
};
struct AdsAddDeviceNotificationResBody {
  uint32_t result;
  uint32_t handle;
};

#pragma pack(pop)

static_assert(sizeof(AdsVersion) == 4);
static_assert(sizeof(AdsNotificationAttrib) == 32);
static_assert(sizeof(AdsAddDeviceNotificationReqBody) == 40);
static_assert(sizeof(AdsReadDeviceInfoResBody) == 24);
static_assert(sizeof(AdsReadWriteReqHead) == 16);
static_assert(sizeof(AdsWriteControlReqHead) == 8);

// ADS result codes of the symbol and watch server and of the blocking client.
constexpr uint32_t ADSERR_DEVICE_INVALIDGRP = 1794;
constexpr uint32_t ADSERR_DEVICE_INVALIDOFFSET = 1795;
constexpr uint32_t ADSERR_DEVICE_INVALIDACCESS = 1796;
constexpr uint32_t ADSERR_DEVICE_INVALIDSIZE = 1797;
constexpr uint32_t ADSERR_DEVICE_INVALIDDATA = 1798;
constexpr uint32_t ADSERR_DEVICE_BUSY = 1800;
constexpr uint32_t ADSERR_DEVICE_SYMBOLNOTFOUND = 1808;
constexpr uint32_t ADSERR_DEVICE_SYMBOLVERSIONINVALID = 1809;
constexpr uint32_t ADSERR_DEVICE_NOTIFYHNDINVALID = 1812;
constexpr uint32_t ADSERR_DEVICE_NOMOREHDLS = 1814;
constexpr uint32_t ADSERR_DEVICE_INVALIDWATCHSIZE = 1815;
constexpr uint32_t ADSERR_DEVICE_NOTINIT = 1816;
constexpr uint32_t ADSERR_DEVICE_INVALIDARRAYIDX = 1825;
constexpr uint32_t ADSERR_DEVICE_SYMBOLNOTACTIVE = 1826;
constexpr uint32_t ADSERR_DEVICE_ACCESSDENIED = 1827;
constexpr uint32_t ADSERR_CLIENT_SYNCTIMEOUT = 1861;
constexpr uint32_t ADSERR_CLIENT_W32ERROR = 1862;
constexpr uint32_t ADSERR_CLIENT_NOMORESYM = 1873;
constexpr uint32_t ADSERR_CLIENT_SYNCRESINVALID = 1874;
