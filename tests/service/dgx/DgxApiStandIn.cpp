// A small stand-in of the device-diagnostics library "libDgxApi.so" for the tests: objects kept
// in memory by (index, subindex), the four entry points the system ADS server calls, and a few
// controls of its own for the tests (reset, the result of DGXOpen, the open count, the last call,
// a hold that keeps reads of object 0xFFFF waiting). Built without DGXSyncWrite when
// DGX_NO_WRITE is defined, as a library that lacks an entry point.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uint32_t kNoObject = 0xECA60100;
constexpr uint16_t kHeldIndex = 0xFFFF;

std::mutex g_lock;
std::condition_variable g_cv;
std::map<uint32_t, std::vector<uint8_t>> g_objects;
uint32_t g_openResult = 0;
int g_opens = 0;
bool g_hold = false;
int g_waiting = 0;
uint32_t g_lastCall = 0;  // index << 16 | flags << 8 | subindex

uint32_t Key(uint16_t index, uint8_t sub) { return uint32_t{index} << 8 | sub; }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) uint32_t DGXOpen() {
  std::lock_guard<std::mutex> lk(g_lock);
  if (g_openResult == 0) ++g_opens;
  return g_openResult;
}

__attribute__((visibility("default"))) uint32_t DGXClose() {
  std::lock_guard<std::mutex> lk(g_lock);
  --g_opens;
  return 0;
}

__attribute__((visibility("default"))) uint32_t DGXSyncRead(uint16_t index, uint8_t sub,
                                                            uint8_t flags, uint32_t length,
                                                            void* buffer, uint32_t* lengthRead) {
  std::unique_lock<std::mutex> lk(g_lock);
  g_lastCall = uint32_t{index} << 16 | uint32_t{flags} << 8 | sub;
  if (index == kHeldIndex) {
    ++g_waiting;
    g_cv.notify_all();
    g_cv.wait(lk, [] { return !g_hold; });
    --g_waiting;
  }
  auto it = g_objects.find(Key(index, sub));
  if (it == g_objects.end()) return kNoObject;
  uint32_t n = it->second.size() < length ? static_cast<uint32_t>(it->second.size()) : length;
  std::memcpy(buffer, it->second.data(), n);
  *lengthRead = n;
  return 0;
}

#ifndef DGX_NO_WRITE
__attribute__((visibility("default"))) uint32_t DGXSyncWrite(uint16_t index, uint8_t sub,
                                                             uint8_t flags, uint32_t length,
                                                             const void* data) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_lastCall = uint32_t{index} << 16 | uint32_t{flags} << 8 | sub;
  if (flags == 0xEE) return kNoObject + 1;  // a write the object refuses
  const auto* p = static_cast<const uint8_t*>(data);
  g_objects[Key(index, sub)].assign(p, p + length);
  return 0;
}
#endif

// Controls of the tests.
__attribute__((visibility("default"))) void DgxStandInReset() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_objects.clear();
  g_openResult = 0;
  g_opens = 0;
  g_hold = false;
  g_lastCall = 0;
  g_cv.notify_all();
}

__attribute__((visibility("default"))) void DgxStandInSet(uint16_t index, uint8_t sub,
                                                          const void* data, uint32_t length) {
  std::lock_guard<std::mutex> lk(g_lock);
  const auto* p = static_cast<const uint8_t*>(data);
  g_objects[Key(index, sub)].assign(p, p + length);
}

__attribute__((visibility("default"))) void DgxStandInOpenResult(uint32_t result) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_openResult = result;
}

__attribute__((visibility("default"))) int DgxStandInOpens() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_opens;
}

__attribute__((visibility("default"))) uint32_t DgxStandInLastCall() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_lastCall;
}

// Holds reads of object 0xFFFF until released; waits until one is held.
__attribute__((visibility("default"))) void DgxStandInHold(int hold) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_hold = hold != 0;
  g_cv.notify_all();
}

__attribute__((visibility("default"))) int DgxStandInWaitHeld(int count) {
  std::unique_lock<std::mutex> lk(g_lock);
  return g_cv.wait_for(lk, std::chrono::seconds(10), [&] { return g_waiting >= count; });
}
}
