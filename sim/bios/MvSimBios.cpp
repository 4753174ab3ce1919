// The BIOS stand-in behind the driver-device call table.
#include "MvSimBios.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/MvDrvDevice.h"
#include "platform/paldrvif/MvPalDrvBios.h"

namespace {

constexpr uint32_t kNotSupported = 0xC00000BB;
constexpr uint32_t kBadParameter = 0xC000000D;
constexpr uint32_t kBadInput = 0xC0000002;
constexpr uint32_t kBadRequest = 0xC0000010;
constexpr uint32_t kEchoGroup = 0xF0F0;
constexpr size_t kEepromSize = 256 * 1024;
constexpr size_t kRecordSize = 44;

std::mutex g_lock;  // guards the state below (installation, options, record, calls)
bool g_installed = false;
// The table in place before installation. The functions below forward through it without a null
// check, so they may run only while the simulation is installed.
const MvDrvDeviceCalls* g_previous = nullptr;
MvSimBiosOptions g_options;
std::vector<uint8_t> g_record;
std::vector<MvSimBiosCall> g_calls;

// Builds the 44 bytes from zeros, so each text is followed by NUL bytes: the first fills bytes
// 4-15, the second 20-29. The 16-bit year is stored in host byte order.
std::vector<uint8_t> DefaultRecord() {
  std::vector<uint8_t> r(kRecordSize, 0);
  std::memcpy(&r[4], "MV-SIM-C6000", 12);
  std::memcpy(&r[20], "0000123456", 10);
  r[36] = 2;
  r[37] = 1;
  uint16_t year = 2026;
  std::memcpy(&r[40], &year, 2);
  r[42] = 12;
  r[43] = 14;
  return r;
}

// Reports failure as a system call does, with errno set and -1 returned, so it can stand directly
// in a return statement.
int Fail(int err) {
  errno = err;
  return -1;
}

// One DHAPI call: the answer's data into `data` (at most `room` bytes); the result and the
// length the BIOS gives.
uint32_t Answer(const uint8_t* req, uint64_t reqLength, std::vector<uint8_t>& data) {
  TBiosRequestHeader head;
  std::memcpy(&head, req, sizeof(head));
  const uint8_t* in = req + sizeof(head);
  // Cannot wrap, because Call has already refused requests shorter than the header.
  uint64_t inLength = reqLength - sizeof(head);
  switch (head.indexGroup) {
    case MV_BIOS_GROUP_DEVICE_INFO: {
      if (!g_options.deviceInfoFunction) return kNotSupported;
      uint16_t id = 0;
      if (inLength >= 18) std::memcpy(&id, in + 16, 2);
      // The length test comes before the comparison, so the 16 GUID bytes are known to be there;
      // the 2-byte id behind them makes 18. With shorter input, id stays 0.
      if (head.indexOffset != 1 || inLength != 18 ||
          std::memcmp(in, MV_BIOS_DEVICE_INFO_GUID, 16) != 0 || id != MV_EEPROM_DEVICE_INFO_ID)
        return kBadInput;
      data = g_record;
      return 0;
    }
    case MV_BIOS_GROUP_EEPROM: {
      if (inLength < 8) return kBadInput;
      uint32_t where[2];
      std::memcpy(where, in, 8);
      // The sum is taken in 64 bits because a 32-bit one could wrap: 0xFFFFFFFF + 2 would become 1
      // and pass. Address 262140 with length 4 reaches exactly 262144 and is accepted; length 5 is
      // refused.
      if (uint64_t{where[0]} + where[1] > kEepromSize) return kBadParameter;
      // The image is built anew for each request, so a record set in the meantime shows at once.
      // Bytes outside the header and the record read as 0xFF.
      std::vector<uint8_t> image(kEepromSize, 0xFF);
      uint16_t header[4] = {g_options.eepromHeaderVersion, 0, MV_EEPROM_DEVICE_INFO_ID,
                            static_cast<uint16_t>(kRecordSize)};
      std::memcpy(&image[MV_EEPROM_DEVICE_INFO_ADDRESS], header, 8);
      std::memcpy(&image[MV_EEPROM_DEVICE_INFO_ADDRESS + 8], g_record.data(), kRecordSize);
      data.assign(image.begin() + where[0], image.begin() + where[0] + where[1]);
      return 0;
    }
    case kEchoGroup:
      // The offset serves as the size: 300 gives 300 bytes, the last being 299 & 0xFF = 43.
      data.resize(head.indexOffset);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
      return 0;
    default: return kBadRequest;
  }
}

// Fills the response buffer {result, length, 16 zero bytes, data}; data beyond the buffer is
// left out, the length still says how much there was.
int Call(unsigned long ioctl, const uint8_t* req, uint64_t reqLength, uint8_t* resp,
         uint64_t respLength) {
  // Both headers must fit before anything is read or written. A request refused here is not
  // recorded. The caller holds g_lock, which protects g_calls and the state that Answer reads.
  if (reqLength < sizeof(TBiosRequestHeader) || respLength < sizeof(TBiosResponseHeader))
    return Fail(EINVAL);
  MvSimBiosCall call;
  call.ioctl = ioctl;
  call.request.assign(req, req + reqLength);
  call.responseLength = respLength;
  // Recorded before it is answered, so requests that the BIOS refuses appear in the list too.
  g_calls.push_back(call);
  std::vector<uint8_t> data;
  TBiosResponseHeader head{};
  // A BIOS refusal is not a driver failure: the call still returns 0 and the result code travels
  // in the response header.
  head.result = Answer(req, reqLength, data);
  head.length = head.result == 0 ? static_cast<uint32_t>(data.size()) : 0;
  std::memset(resp, 0, respLength);
  std::memcpy(resp, &head, sizeof(head));
  uint64_t room = respLength - sizeof(head);
  // With room for 10 bytes and a 44-byte record, 10 bytes are copied while the header's length
  // stays 44, which lets the caller notice the cut.
  if (head.result == 0)
    std::memcpy(resp + sizeof(head), data.data(), data.size() < room ? data.size() : room);
  return 0;
}

// Only the driver device's exact path is simulated. It gets a real descriptor, so Close can hand
// it to the previous table like any other.
int Open(const char* path, int flags) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (path && std::strcmp(path, MV_PAL_DRV_DEVICE) == 0) {
    if (!g_options.deviceOpens) return Fail(ENOENT);
    return ::open("/dev/null", O_RDWR | O_CLOEXEC);
  }
  return g_previous->open(path, flags);
}

int Close(int fd) { return g_previous->close(fd); }

// The BIOS requests are recognised by their request code alone, without regard to fd; other codes
// go to the previous table without taking the lock.
int Ioctl(int fd, unsigned long request, void* arg) {
  if (request == MV_DRV_IOC_BIOS_SMALL) {
    if (!arg) return Fail(EFAULT);
    std::lock_guard<std::mutex> lk(g_lock);
    TBiosIoctlSmall rec;
    std::memcpy(&rec, arg, sizeof(rec));
    // Both lengths are checked against the inline size before use, since they bound the read from
    // rec.data and the write into resp.
    if (rec.code != MV_BIOS_REQ_DHAPI || rec.requestLength > MV_BIOS_INLINE_MAX ||
        rec.responseLength > MV_BIOS_INLINE_MAX)
      return Fail(EINVAL);
    uint8_t resp[MV_BIOS_INLINE_MAX];
    int rc = Call(request, rec.data, rec.requestLength, resp, rec.responseLength);
    // Only the data part of the caller's record is changed, and only for the response length
    // offered; on failure the record stays as it was.
    if (rc == 0) std::memcpy(static_cast<TBiosIoctlSmall*>(arg)->data, resp, rec.responseLength);
    return rc;
  }
  if (request == MV_DRV_IOC_BIOS_LARGE) {
    if (!arg) return Fail(EFAULT);
    std::lock_guard<std::mutex> lk(g_lock);
    TBiosIoctlLarge rec;
    std::memcpy(&rec, arg, sizeof(rec));
    if (rec.code != MV_BIOS_REQ_DHAPI || !rec.request || !rec.response) return Fail(EINVAL);
    // Here the record carries addresses, so the response goes straight into the caller's buffer
    // and nothing is copied back into the record.
    return Call(request, reinterpret_cast<const uint8_t*>(rec.request), rec.requestLength,
                reinterpret_cast<uint8_t*>(rec.response), rec.responseLength);
  }
  return g_previous->ioctl(fd, request, arg);
}

ssize_t Pread(int fd, void* buffer, size_t length, off_t offset) {
  return g_previous->pread(fd, buffer, length, offset);
}

ssize_t Write(int fd, const void* data, size_t length) {
  return g_previous->write(fd, data, length);
}

// Filled by position, so the order must match the members of MvDrvDeviceCalls.
const MvDrvDeviceCalls kCalls = {Open, Close, Ioctl, Pread, Write};

}  // namespace

// Starts from the given options, the default record and an empty call list, so a record set
// earlier is lost.
bool MvSimBiosInstall(const MvSimBiosOptions& options) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_installed) return false;
  g_options = options;
  g_record = DefaultRecord();
  g_calls.clear();
  // The old table must be saved before the new one is set: Close, Pread and Write use it without
  // the lock and may be called right after the switch.
  g_previous = &MvDrvGetDeviceCalls();
  MvDrvSetDeviceCalls(&kCalls);
  g_installed = true;
  return true;
}

// Does nothing when not installed. The old table is put back before the pointer is cleared, and no
// call through the simulated table may still be running then.
void MvSimBiosUninstall() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!g_installed) return;
  MvDrvSetDeviceCalls(g_previous);
  g_previous = nullptr;
  g_installed = false;
}

// Reads exactly 44 bytes from record. Call it after installing, which resets the record to the
// default.
void MvSimBiosSetDeviceInfo(const uint8_t* record) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_record.assign(record, record + kRecordSize);
}

std::vector<uint8_t> MvSimBiosDefaultDeviceInfo() { return DefaultRecord(); }

// Returns a copy of all the requests recorded since the last installation, oldest first; the list
// stays readable after uninstalling.
std::vector<MvSimBiosCall> MvSimBiosCalls() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_calls;
}
