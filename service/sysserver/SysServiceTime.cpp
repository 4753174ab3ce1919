// Time services of port 10000 (index group 400): local and system time as SYSTEMTIME and
// FILETIME, the time zone, the real-time clock difference and the system times of the real-time
// kernel, read from its AMS port 200 with the service's blocking ADS client.
#include "service/sysserver/SysServiceTime.h"

#include <cstring>

#include "platform/OsUserTime.h"
#include "platform/OsUserTimeZone.h"
#include "service/base/SysAdsClient.h"
#include "service/base/SysAdsCodes.h"

namespace {
// The size on the wire: the packed platform zone record takes 108 bytes and the 4-byte id makes
// 112. Reads offer at least this much room and writes bring at least this many bytes.
constexpr uint32_t kTimeZoneRecordSize = 112;

// The record of the wire: the platform's zone record followed by the zone id.
#pragma pack(push, 1)
struct TimeZoneRecord {
  // Without the byte packing the compiler could pad around these fields and move the id away from
  // offset 108, which clients would then misread.
  OS_USER_TIME_ZONE_INFORMATIONA tzi;
  uint32_t id;
};
#pragma pack(pop)
static_assert(sizeof(TimeZoneRecord) == kTimeZoneRecordSize, "time zone record is 112 bytes");

// Sets the same time twice, as Win32 advises for SetLocalTime: the first call may convert with the
// daylight-saving setting of the old time, the second with that of the new one. Only the second
// result decides success.
bool SetLocalTimeTwice(const _SYSTEMTIME& st) {
  OsUserSetLocalTime(&st);
  return OsUserSetLocalTime(&st) != 0;
}
}  // namespace

// Asks the kernel's port for 32 bytes and lays them out as 48: bytes 0-15 unchanged, then two
// SYSTEMTIME values of 16 bytes each. A client failure is returned as the ADS result. The record
// is complete only when 0 is returned, because a failed conversion leaves it untouched or the
// request never gets that far.
uint32_t CSysServiceTime::ReadSystemTimes(uint8_t (&record)[48]) {
  CSysAdsClient* client = m_host.GetAdsClient();
  if (!client) return ADSERR_DEVICE_INVALIDSTATE;
  uint8_t kernel[32] = {};
  AmsAddr_ target(m_host.OwnNetId(), MV_RT_CMD_PORT);
  int rc = client->AdsSyncReadReq(target, 1, 18, sizeof(kernel), kernel);
  if (rc != 0) return static_cast<uint32_t>(rc);
  std::memcpy(record, kernel, 16);
  _FILETIME first, second;
  // The two times change places: the FILETIME at kernel bytes 24-31 fills record bytes 16-31, and
  // the one at 16-23 fills record bytes 32-47.
  std::memcpy(&first, kernel + 24, 8);
  std::memcpy(&second, kernel + 16, 8);
  _SYSTEMTIME a{}, b{};
  if (!OsUserFileTimeToSystemTime2(&first, &a) || !OsUserFileTimeToSystemTime2(&second, &b))
    return ADSERR_CLIENT_W32ERROR;
  std::memcpy(record + 16, &a, 16);
  std::memcpy(record + 32, &b, 16);
  return 0;
}

// Each path sends exactly one read response, either through fail with no data or with the complete
// value. The length checks differ by offset: 1, 5 and 6 accept a larger buffer and still answer
// with the fixed size, while 2, 3 and 7 want the exact length.
void CSysServiceTime::Read(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.readLength;
  auto fail = [&](uint32_t rc) { m_answer.AdsReadRes(source, invokeId, rc, 0, nullptr); };
  switch (offset) {
    case 1: {
      if (length < sizeof(_SYSTEMTIME)) return fail(ADSERR_DEVICE_INVALIDSIZE);
      _SYSTEMTIME st{};
      OsUserGetLocalTime(&st);
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(st), &st);
      return;
    }
    case 2: {
      if (length != 48) return fail(ADSERR_DEVICE_INVALIDPARM);
      uint8_t record[48] = {};
      uint32_t rc = ReadSystemTimes(record);
      if (rc != 0) return fail(rc);
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(record), record);
      return;
    }
    case 3: {
      if (length != 4) return fail(ADSERR_DEVICE_INVALIDPARM);
      int32_t diff = 0;
      int32_t rc = m_host.GetRtcTimeDiff(diff);
      // Only a negative result is a failure; the difference itself travels in diff, so a negative
      // difference is still a valid answer.
      if (rc < 0) return fail(static_cast<uint32_t>(rc));
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(diff), &diff);
      return;
    }
    case 5:
    case 7: {
      // Offset 5 gives local time and takes 8 bytes or more; offset 7 gives system time and takes
      // exactly 8. A length of 12 therefore passes for 5 and fails for 7.
      if (offset == 5 ? length < 8 : length != 8) return fail(ADSERR_DEVICE_INVALIDSIZE);
      _SYSTEMTIME st{};
      if (offset == 5)
        OsUserGetLocalTime(&st);
      else
        OsUserGetSystemTime(&st);
      _FILETIME ft = 0;
      if (!OsUserSystemTimeToFileTime(&st, &ft)) return fail(ADSERR_CLIENT_W32ERROR);
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(ft), &ft);
      return;
    }
    case 6: {
      if (length < kTimeZoneRecordSize) return fail(ADSERR_DEVICE_INVALIDSIZE);
      TimeZoneRecord record{};
      // The id is the return value of the zone query and not a field of the platform record, so it
      // is stored behind it.
      record.id = OsUserGetTimeZoneInformation(&record.tzi);
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(record), &record);
      return;
    }
    default: fail(ADSERR_DEVICE_SRVNOTSUPP); return;
  }
}

// Each case only sets rc and breaks, so the single response at the end answers every request once.
// A new case must not return early, or the client would get no answer.
void CSysServiceTime::Write(const sysdispatch::Request& q) {
  uint32_t offset = q.offset, length = q.writeLength;
  void* data = q.data;
  uint32_t rc = 0;
  switch (offset) {
    case 1: {
      if (length != sizeof(_SYSTEMTIME)) {
        rc = ADSERR_DEVICE_INVALIDPARM;
        break;
      }
      _SYSTEMTIME st;
      // The length is checked first, so the copy stays within the payload; copying also avoids
      // relying on the alignment of data.
      std::memcpy(&st, data, sizeof(st));
      rc = SetLocalTimeTwice(st) ? 0 : ADSERR_CLIENT_W32ERROR;
      break;
    }
    case 5:
    case 7: {
      if (length != sizeof(_FILETIME)) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      _FILETIME ft;
      std::memcpy(&ft, data, sizeof(ft));
      _SYSTEMTIME st{};
      if (!OsUserFileTimeToSystemTime2(&ft, &st)) {
        rc = ADSERR_CLIENT_W32ERROR;
        break;
      }
      // Both offsets share the conversion and differ only in the clock call: 5 takes the value as
      // local time, 7 as system time.
      if (offset == 5)
        rc = SetLocalTimeTwice(st) ? 0 : ADSERR_CLIENT_W32ERROR;
      else
        rc = OsUserSetSystemTime(&st) ? 0 : ADSERR_CLIENT_W32ERROR;
      break;
    }
    case 6: {
      if (length < kTimeZoneRecordSize) {
        rc = ADSERR_DEVICE_INVALIDSIZE;
        break;
      }
      TimeZoneRecord record;
      // Bytes beyond 112 are ignored, and so is the id, since only the zone part is handed to the
      // platform.
      std::memcpy(&record, data, sizeof(record));
      // Each name is taken as at most 31 characters and its NUL.
      record.tzi.StandardName[31] = '\0';
      record.tzi.DaylightName[31] = '\0';
      rc = OsUserSetTimeZoneInformation(&record.tzi) ? 0 : ADSERR_CLIENT_W32ERROR;
      break;
    }
    default: rc = ADSERR_DEVICE_INVALIDOFFSET; break;
  }
  m_answer.AdsWriteRes(q.source, q.invokeId, rc);
}
