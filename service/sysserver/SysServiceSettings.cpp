// Start-up settings of the system service (see SysServiceSettings.h): discovery and redundancy
// values of the System key, the reboot-loop guard, the state of the first start, and the AMS
// NetId generators used when the controller has no NetId.
#include "service/sysserver/SysServiceSettings.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserHostName.h"
#include "service/base/SysAdsCodes.h"
#include "service/network/IpHelper.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {
constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";
constexpr uint32_t kRebootLoopEvent = 45;
constexpr uint32_t kDebugEvent = 2;

// A DWORD value; false when absent or of another type.
bool ReadDword(HKEY key, const char* name, uint32_t& value) {
  // The value is read into a copy, so a failed call leaves the caller's preset untouched; Read
  // depends on this for its defaults.
  uint32_t v = value;
  DWORD type = 0;
  DWORD size = sizeof(v);
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != 0 ||
      type != REG_DWORD || size != sizeof(v))
    return false;
  value = v;
  return true;
}

bool WriteDword(HKEY key, const char* name, uint32_t value) {
  return OsRegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof(value)) == 0;
}

AmsNetId_ MakeNetId(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  AmsNetId_ id;
  id.b[0] = a;
  id.b[1] = b;
  id.b[2] = c;
  id.b[3] = d;
  id.b[4] = 1;
  id.b[5] = 1;
  return id;
}
}  // namespace

CSysServiceSettings::CSysServiceSettings(ISysEventSink& sink) : m_sink(sink) {
  std::random_device device("/dev/urandom");
  m_random.seed(device());
}

// The guard thread uses this object through a reference, and destroying a joinable std::thread
// ends the process, so it is cancelled and joined first.
CSysServiceSettings::~CSysServiceSettings() { StopRebootLoopThread(); }

// Must run before QuerySysStartupState, which takes the guard's parameters from m_rebootLoop. A
// second call in the same process would count as another start.
int32_t CSysServiceSettings::Read(bool& nat, bool& clientOnly) {
  int32_t redundancyMode = 0;
  nat = true;
  clientOnly = false;
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) == 0) {
    uint32_t v = 1;
    // Absent or mistyped values keep the defaults: NAT discovery goes off only for a DWORD other
    // than 1, client-only goes on only for exactly 1.
    if (ReadDword(key, "EnableNatDiscovery", v) && v != 1) nat = false;
    v = 0;
    if (ReadDword(key, "DisableAdsDiscovery", v) && v == 1) clientOnly = true;
    uint32_t mode = 0;
    if (ReadDword(key, "RedundancyMode", mode)) redundancyMode = static_cast<int32_t>(mode);
    uint32_t max = 0;
    if (ReadDword(key, "RebootLoopMax", max)) {
      m_rebootLoop.maximum = max;
      uint32_t counter = 0;
      if (!ReadDword(key, "RebootLoopCounter", counter)) {
        m_sink.LogEvent(1, kRebootLoopEvent, "ReadMorvInitSettings()",
                        "RebootLoopMax configured, but RebootLoopCounter value is missing.",
                        nullptr);
      } else {
        // The count goes up before it is known how this start ends, and only the guard thread sets
        // it back to 0, so a start that dies early stays counted.
        m_rebootLoop.counter = counter + 1;
        if (WriteDword(key, "RebootLoopCounter", m_rebootLoop.counter)) {
          OsRegFlushKey(key);
          uint32_t timeout = 0;
          if (ReadDword(key, "RebootLoopTimeout", timeout))
            m_rebootLoop.timeout = timeout;
          else
            m_sink.LogEvent(1, kRebootLoopEvent, "ReadMorvInitSettings()",
                            "RebootLoopMax configured, but RebootLoopTimeout value is missing.",
                            nullptr);
        }
      }
    }
    key.Close();
  }
  return redundancyMode;
}

uint16_t CSysServiceSettings::QuerySysStartupState() {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) != 0) {
    m_sink.LogEvent(1, kDebugEvent, "CSysService::QuerySysStartupState()",
                    "error opening reg key system.", nullptr);
    return MV_ADSSTATE_CONFIG;
  }
  uint32_t value = MV_ADSSTATE_CONFIG;
  DWORD size = sizeof(value);
  DWORD type = 0;
  if (OsRegQueryValueExA(key, "SysStartupState", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != 0)
    return MV_ADSSTATE_CONFIG;
  // Only RUN and CONFIG are start states; anything else starts in CONFIG.
  uint16_t state = value == MV_ADSSTATE_RUN ? MV_ADSSTATE_RUN : MV_ADSSTATE_CONFIG;
  // A maximum of 0, which is also what stays when RebootLoopMax is absent, switches the guard off.
  if (m_rebootLoop.maximum == 0) return state;
  uint32_t counter = m_rebootLoop.counter;
  // Assigning to a joinable std::thread would end the process, so a later call keeps the first
  // thread. The thread gets its own copy of the parameters.
  if (!m_rebootLoopThread.joinable()) {
    reboot_loop_parameter param = m_rebootLoop;
    m_rebootLoopThread = std::thread([this, param] { DetectUnintendedRebootLoop(param, *this); });
  }
  m_sink.LogEvent(4, kRebootLoopEvent, "Reboot loop detection enabled",
                  "waiting for timeout before mark valid start.", nullptr);
  // With a maximum of 3, three short starts store 3; on the next one Read makes it 4, and 4 > 3
  // forces CONFIG. The guard thread runs in this case too, so a forced start that lasts for the
  // time-out clears the count, and the stored state applies again at the next start.
  if (counter > m_rebootLoop.maximum) {
    m_sink.LogEvent(1, kRebootLoopEvent, "RebootLoopCounter > RebootLoopMax",
                    "unintended reboot loop detected. Forcing config mode!", nullptr);
    return MV_ADSSTATE_CONFIG;
  }
  return state;
}

bool CSysServiceSettings::RebootLoopWait(uint32_t seconds) {
  std::unique_lock<std::mutex> lock(m_rebootLoopMutex);
  // wait_for returns the predicate's value, so true means cancelled and is negated. The predicate
  // also covers spurious wake-ups and a cancel set before the wait began.
  return !m_rebootLoopCv.wait_for(lock, std::chrono::seconds(seconds),
                                  [this] { return m_bRebootLoopCancel; });
}

void CSysServiceSettings::StopRebootLoopThread() {
  {
    // Setting the flag under the mutex keeps the notification from falling between the waiting
    // thread's check and its sleep. The lock must be released before the join, because the thread
    // needs the mutex to leave its wait.
    std::lock_guard<std::mutex> lock(m_rebootLoopMutex);
    m_bRebootLoopCancel = true;
  }
  m_rebootLoopCv.notify_all();
  if (m_rebootLoopThread.joinable()) m_rebootLoopThread.join();
}

void CSysServiceSettings::JoinRebootLoop() {
  if (m_rebootLoopThread.joinable()) m_rebootLoopThread.join();
}

void DetectUnintendedRebootLoop(const reboot_loop_parameter& param, CSysServiceSettings& service) {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) != 0) {
    service.Sink().LogEvent(1, kRebootLoopEvent, "DetectUnintendedRebootLoop()",
                            "error opening reg key system.", nullptr);
    return;
  }
  // A start that ends before the time-out is not marked valid.
  if (param.timeout != 0 && !service.RebootLoopWait(param.timeout)) return;
  if (!WriteDword(key, "RebootLoopCounter", 0)) {
    service.Sink().LogEvent(1, kRebootLoopEvent, "DetectUnintendedRebootLoop()",
                            "error writing reg value RebootLoopCounter.", nullptr);
    return;
  }
  OsRegFlushKey(key);
  service.Sink().LogEvent(4, kRebootLoopEvent, "Timeout elapsed", "system start marked as valid.",
                          nullptr);
}

void CSysServiceSettings::GenerateRandomNetId(AmsNetId_& id, const bool* used) {
  std::uniform_int_distribution<uint32_t> draw(0, 0xFEFE);
  id = RandomNetIdFromDraw(draw(m_random), used);
}

AmsNetId_ CSysServiceSettings::RandomNetIdFromDraw(uint32_t draw, const bool* used) {
  // The low byte becomes the third octet and the high byte the fourth, and neither may be 255. A
  // draw of 0x12FF moves on to 0x1300, giving 169.254.0.19.1.1. The modulo leaves at most 0xFEFE,
  // so this step cannot leave the range.
  uint32_t v = draw % 0xFEFF;
  if ((v & 0xFF) == 0xFF) ++v;
  if (used && used[v]) {
    uint32_t next = v;
    // At most one pass over all candidates: a full table keeps the first draw.
    for (uint32_t tries = 0; tries < 0x10000; ++tries) {
      // After 0xFEFE comes 0xFEFF, which the low-byte rule turns into 0xFF00, and the range check
      // then wraps it to 0.
      ++next;
      if ((next & 0xFF) == 0xFF) ++next;
      if (next >= 0xFEFF) next = 0;
      if (!used[next]) {
        v = next;
        break;
      }
    }
  }
  return MakeNetId(169, 254, static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8));
}

AmsNetId_ CSysServiceSettings::GenerateAmsNetIdFromHostIp() {
  std::string host;
  if (OsUserGetHostName(host, false)) {
    if (host.size() > 99) host.resize(99);
    uint32_t addr = OsUserGetIpAddrByName(host.c_str());
    if (addr != 0 && addr != htonl(INADDR_LOOPBACK)) {
      uint8_t b[4];
      std::memcpy(b, &addr, 4);
      return MakeNetId(b[0], b[1], b[2], b[3]);
    }
  }
  AmsNetId_ id;
  GenerateRandomNetId(id, nullptr);
  return id;
}

AmsNetId_ CSysServiceSettings::GenerateAmsNetIdFromMac() {
  // This fixed id, 1.2.3.4.1.1, is the result of each failure below; there is no random fallback
  // as in GenerateAmsNetIdFromHostIp.
  const AmsNetId_ none = MakeNetId(1, 2, 3, 4);
  // The size of the list first: none but the loopback asks for 0 bytes.
  uint32_t size = 0;
  if (GetAdaptersInfo(nullptr, &size) != MV_WIN32_BUFFER_OVERFLOW ||
      size < sizeof(_IP_ADAPTER_INFO))
    return none;
  std::vector<_IP_ADAPTER_INFO> adapters;
  try {
    // The byte count is rounded up to whole entries, so one byte more than one entry gives two. If
    // the second call still fails, for instance because the list has grown, the fixed id is
    // returned.
    adapters.resize((size + sizeof(_IP_ADAPTER_INFO) - 1) / sizeof(_IP_ADAPTER_INFO));
  } catch (const std::bad_alloc&) {
    return none;
  }
  size = static_cast<uint32_t>(adapters.size() * sizeof(_IP_ADAPTER_INFO));
  if (GetAdaptersInfo(adapters.data(), &size) != 0) return none;

  const _IP_ADAPTER_INFO* chosen = &adapters[0];
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) == 0) {
    char name[261] = {};
    DWORD type = 0;
    // One byte less than the zeroed buffer, so the name ends in a NUL whatever the registry holds.
    DWORD length = 260;
    if (OsRegQueryValueExA(key, "DefaultAdapter", nullptr, &type, reinterpret_cast<BYTE*>(name),
                           &length) == 0) {
      for (const _IP_ADAPTER_INFO* a = &adapters[0]; a; a = a->Next)
        if (std::strncmp(a->AdapterName, name, 260) == 0) {
          chosen = a;
          break;
        }
    }
  }
  // The last four bytes are used: 02:00:5E:0A:0B:0C gives 94.10.11.12.1.1. With fewer than four,
  // the pointer below would start before the array.
  uint32_t n = chosen->AddressLength;
  if (n < 4 || n > sizeof(chosen->Address)) return none;
  const uint8_t* mac = chosen->Address + n - 4;
  return MakeNetId(mac[0], mac[1], mac[2], mac[3]);
}
