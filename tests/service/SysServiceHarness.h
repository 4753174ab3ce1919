// Test harness of the system ADS server: a concrete service whose service-core operations are
// recording fakes, and which captures the responses it would send (command, result, data)
// instead of handing them to its AMS port. Include it in one source file per test program.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/OsUserEvent.h"
#include "platform/OsUserWait.h"
#include "service/sysserver/SysService.h"

namespace systest {

// Drives the service in-process: request helpers call its indication handlers directly, and
// TestService overrides the operations behind them with fakes that record their arguments and
// return preset results. Responses and log events also wake WaitRecorded, for work that another
// thread finishes later. The helpers return the newest captured response, so they fit only
// requests answered before the handler returns; otherwise they hand back an older one. The mutex m
// guards responses, events and debug; the other records are plain members, to be read once the
// service is no longer writing them.
struct Event {
  uint16_t type;
  uint32_t id;
  std::string t1, t2, t3;
};

// One captured response: the ADS command, its result and the data behind the result (and length)
// fields of the body.
struct Response {
  uint16_t cmd = 0;
  uint32_t result = 0;
  // Filled only for commands 2 and 9, ADS Read and ReadWrite; for other commands look in body.
  std::vector<uint8_t> data;
  std::vector<uint8_t> body;
};

// Building a std::string from null is undefined, and the marker keeps a missing argument distinct
// from an empty one.
inline std::string Str(const char* s) { return s ? s : "(null)"; }

class TestService : public CSysService {
 public:
  TestService() { m_nAdsState = MV_ADSSTATE_CONFIG; }
  ~TestService() override {
    // The shutdown calls belong here, not in the base destructor: by then the fakes, the mutex and
    // the records would be gone, and virtual calls would no longer reach the overrides.
    StopRebootLoopThread();
    UnregisterDevdNotification();
    AmsDisconnect();
  }

  // Responses.
  bool capture = true;
  std::vector<Response> responses;
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override {
    // With capture off the response takes the real path, and nothing is recorded or woken.
    if (!capture) return CSysService::AdsResponse(target, invokeId, cmd, length, body);
    Response r;
    r.cmd = cmd;
    const auto* b = static_cast<const uint8_t*>(body);
    r.body.assign(b, b + length);
    // A body shorter than 4 bytes leaves result at 0, the same value as success; check body.size()
    // where that matters.
    if (length >= 4) std::memcpy(&r.result, b, 4);
    // The data follows a 4-byte result and a 4-byte length, so a 12-byte body gives 4 bytes of
    // data. The length field itself is not compared with what follows.
    if ((cmd == 2 || cmd == 9) && length >= 8) r.data.assign(b + 8, b + length);
    {
      std::lock_guard<std::mutex> lk(m);
      responses.push_back(r);
    }
    // Notified after the lock is released, so a woken waiter can take m at once.
    recorded.notify_all();
    return 0;
  }
  // Waits until `holds()`, called with `m` held, is true: looked at again after each response or
  // event recorded; false after `ms` milliseconds.
  template <class Holds>
  bool WaitRecorded(Holds holds, int ms) {
    std::unique_lock<std::mutex> lk(m);
    // The condition is tested before the first wait, so something already recorded returns
    // immediately. It must read the members directly: calling Last() or Events() from it would
    // lock m a second time and deadlock.
    return recorded.wait_for(lk, std::chrono::milliseconds(ms), holds);
  }
  std::condition_variable recorded;  // a response or an event was recorded
  Response Last() {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_FALSE(responses.empty());
    // With nothing captured, the test is marked failed but goes on with a default Response instead
    // of reading an empty vector.
    return responses.empty() ? Response{} : responses.back();
  }

  // Service-core fakes.
  std::vector<std::string> debug;
  std::vector<Event> events;
  void DebugMsg(const char* format, ...) override {
    va_list a;
    va_start(a, format);
    char buf[1024];
    // Longer messages are cut to 1023 characters. Debug lines do not notify the condition
    // variable.
    std::vsnprintf(buf, sizeof(buf), format, a);
    va_end(a);
    std::lock_guard<std::mutex> lk(m);
    debug.push_back(buf);
  }
  int LogEvent(uint16_t type, uint32_t id, const char* a, const char* b, const char* c) override {
    {
      std::lock_guard<std::mutex> lk(m);
      events.push_back({type, id, Str(a), Str(b), Str(c)});
    }
    recorded.notify_all();
    return 7;
  }
  // Wide-character events are accepted but not recorded, so Events() does not show them.
  int LogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  using CSysService::LogEvent;
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lk(m);
    return events;
  }

  bool postOk = true;
  bool signalOnPost = true;
  std::vector<std::pair<uint32_t, uint16_t>> posts;
  int PostMsg(uint32_t code, uint16_t value, uint32_t, void*) override {
    posts.push_back({code, value});
    // A refused post is still recorded, but the done event stays unset.
    if (!postOk) return 0;
    // Setting the event before returning lets a caller that waits afterwards go on without a
    // second thread. Clear signalOnPost to play a post that is accepted but never completed.
    if (signalOnPost) OsUserSetEvent(m_hStartStopDone);
    return 1;
  }

  int adsVersionRc = 1799;
  AdsVersion adsVersion{};
  int GetAdsVersion(AdsVersion& v) override {
    // On failure, the default, v stays untouched; a test that wants a version sets adsVersionRc to
    // 0 as well as adsVersion.
    if (adsVersionRc == 0) v = adsVersion;
    return adsVersionRc;
  }

  std::vector<uint32_t> cores;
  std::vector<std::pair<uint16_t, uint16_t>> hybrid;
  uint32_t ConfigureCores(uint32_t n) override {
    cores.push_back(n);
    return 0x55;
  }
  uint32_t ConfigureHybridCores(uint16_t a, uint16_t b) override {
    hybrid.push_back({a, b});
    return 0;
  }
  std::map<std::wstring, std::vector<uint8_t>> efi;
  uint32_t GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) override {
    auto it = efi.find(name);
    if (it == efi.end()) return 1804;
    // Copies at most the stored size: a 4-byte variable read into 16 bytes leaves the last 12 as
    // they were, and the return value is still 0.
    std::memcpy(buffer, it->second.data(), std::min<size_t>(size, it->second.size()));
    return 0;
  }
  uint32_t SetEfiVariable(const wchar_t* name, void* data, uint32_t size) override {
    auto* p = static_cast<uint8_t*>(data);
    // Replaces the whole value. Size 0 keeps an empty entry, which a later read finds, rather than
    // deleting the name.
    efi[name].assign(p, p + size);
    return 0;
  }
  uint32_t ReadBIOSCapabilityFlags(uint64_t& flags) override {
    // All eight bytes differ, so a swapped or cut-off half shows up in a comparison.
    flags = 0x1122334455667788ull;
    return 0;
  }
  uint32_t QueryVBS(TAdsVbsInfo&) override { return 1793; }
  int VerboseLogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {
    return 0;
  }
  int VerboseLogEvent(uint16_t, uint32_t, const wchar_t*, const wchar_t*, const wchar_t*) override {
    return 0;
  }
  std::vector<std::pair<std::vector<uint8_t>, uint32_t>> launches;
  uint32_t launchLength = 0;
  uint32_t LaunchProcess(TAdsWin32LaunchProcess* record, uint32_t flags) override {
    auto* p = reinterpret_cast<uint8_t*>(record);
    // The record's size is not passed in, so the test sets launchLength first, no larger than the
    // real record; at 0 only the flags are kept.
    launches.push_back({std::vector<uint8_t>(p, p + launchLength), flags});
    return 0x77;
  }
  CDrvControl* GetRouterDrvControl() override { return nullptr; }
  CTcpSocketOwner* GetTcpIpConnection() override { return nullptr; }
  const char* GetTargetPlatformName() override { return "x64"; }
  HANDLE GetTcpWaitEvent() override { return nullptr; }

  // Access to state for the tests.
  CSysServiceBios& Bios() { return m_bios; }
  CSysServiceTargetDesc& TargetDesc() { return m_targetDesc; }
  CSysServiceDiag& Diag() { return m_diag; }
  CSysServiceDevd& Devd() { return m_devd; }
  void SetAdsState(uint16_t s) { m_nAdsState = s; }
  void SetShuttingDown() { m_bShuttingDown = 1; }
  // True once the stop of the real-time side is signalled, within `ms` (0: already now).
  bool RtStopSignalled(DWORD ms = 0) { return OsUserWaitForSingleObject(m_hRtStopped, ms) == 0; }
  CSysServiceSettings& Settings() { return m_settings; }
  reboot_loop_parameter RebootLoop() const { return m_settings.RebootLoop(); }
  void JoinRebootLoop() { m_settings.JoinRebootLoop(); }
  bool RebootLoopRunning() const { return m_settings.RebootLoopRunning(); }
  int32_t RedundancyMode() const { return m_nRedundancyMode; }
  void SetUnixSocketPath(const std::string& p) { m_sUnixSocketPath = p; }

  std::mutex m;
};

inline AmsAddr_ Peer() {
  AmsNetId_ id;
  id = "10.1.2.3.1.1";
  return AmsAddr_(id, 32905);
}

template <typename T>
T At(const std::vector<uint8_t>& v, size_t off) {
  // Copied with memcpy because off need not be aligned for T. A read past the end gives a zero
  // value, so check the size where zero is also a valid answer.
  T x{};
  if (off + sizeof(T) <= v.size()) std::memcpy(&x, v.data() + off, sizeof(T));
  return x;
}

// No terminating NUL is added; a request that needs one must carry it in the string.
inline std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Runs one request against the service and returns its response.
inline Response Read(TestService& s, uint32_t group, uint32_t offset, uint32_t length) {
  s.AdsReadInd(Peer(), 1, group, offset, length);
  return s.Last();
}
inline Response Write(TestService& s, uint32_t group, uint32_t offset, std::vector<uint8_t> data) {
  s.AdsWriteInd(Peer(), 2, group, offset, static_cast<uint32_t>(data.size()),
                data.empty() ? nullptr : data.data());
  return s.Last();
}
inline Response ReadWrite(TestService& s, uint32_t group, uint32_t offset, uint32_t readLength,
                          std::vector<uint8_t> data) {
  s.AdsReadWriteInd(Peer(), 3, group, offset, readLength, static_cast<uint32_t>(data.size()),
                    data.empty() ? nullptr : data.data());
  return s.Last();
}

}  // namespace systest
