// Helpers of the port tests: the native router installed behind the driver device, and a port
// that records what it receives and can answer requests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "RouterDevice.h"
#include "ams/ports/AmsR3Port.h"

namespace porttest {

inline AmsNetId_ LocalNetId() {
  AmsNetId_ id;
  id = "5.1.2.3.1.1";
  return id;
}

// Installs the native router for each test and removes it afterwards.
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AmsNetId_ id = LocalNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
  }
  void TearDown() override { MvSimRouterDeviceUninstall(); }
};

// A frame in a byte vector, with the header filled.
inline std::vector<uint8_t> MakeFrame(const AmsAddr_& target, const AmsAddr_& source, uint16_t cmd,
                                      uint16_t flags, uint32_t dataLength, uint8_t fill = 0xA5,
                                      uint32_t invokeId = 0) {
  std::vector<uint8_t> f(sizeof(AmsHead) + dataLength, fill);
  CAmsPort::AmsMakeHead(reinterpret_cast<AmsCmd*>(f.data())->head, cmd,
                        static_cast<int>(dataLength), target, source, static_cast<int>(invokeId), 0,
                        flags);
  return f;
}

inline const AmsHead& Head(const std::vector<uint8_t>& f) {
  return reinterpret_cast<const AmsCmd*>(f.data())->head;
}

// Records every frame it receives; optionally answers requests with their own data (echo), or
// runs a hook on the receive thread first.
class RecordingPort : public CAmsR3Port {
 public:
  explicit RecordingPort(const char* name = "Rec", uint32_t flags = 0)
      : CAmsR3Port(0, 0, name, flags) {}
  ~RecordingPort() override { AmsDisconnect(); }

  // The frame is recorded (and waiters woken) after the port has acted on it.
  void AmsReceive(AmsCmd* frame) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame);
    std::vector<uint8_t> copy(p, p + sizeof(AmsHead) + frame->head.cbData);
    if (onReceive) onReceive(frame);
    if (echo && !(frame->head.stateFlags & (AMSCMDSF_RESPONSE | AMSCMDSF_SYSCMD))) {
      AmsSwitchTarget(frame);
      (void)AmsSend(frame);
    } else if (dispatch) {
      CAmsR3Port::AmsReceive(frame);
    }
    {
      std::lock_guard<std::mutex> lk(m);
      frames.push_back(std::move(copy));
    }
    cv.notify_all();
  }
  void AmsOnSystemStartStop(int start) override { (start ? starts : stops)++; }
  void AmsOnSystemRemoved() override { removed++; }

  // Waits until at least n frames have arrived; false after ms.
  bool WaitFor(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return frames.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> lk(m);
    return frames;
  }
  bool Send(std::vector<uint8_t>& f) { return AmsSend(reinterpret_cast<AmsCmd*>(f.data())); }

  std::function<void(AmsCmd*)> onReceive;
  bool echo = false;
  bool dispatch = true;
  std::atomic<int> starts{0}, stops{0}, removed{0};

 private:
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
};

}  // namespace porttest
