// A raw AMS port for the tests of the event logger's ports: it plays the real-time logger on
// port 131 (or a stranger on another port), sends ADS requests and responses as plain frames,
// and records every frame that reaches it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "RouterDevice.h"
#include "ams/defs/AdsDef.h"
#include "ams/ports/AmsR3Port.h"

namespace MvTest {

inline AmsNetId_ TestNetId() {
  AmsNetId_ id;
  id = "5.1.2.3.1.1";
  return id;
}

// A received frame: header fields and the data.
struct Frame {
  AmsHead head;
  std::vector<uint8_t> data;
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= data.size()) std::memcpy(&v, data.data() + at, 4);
    return v;
  }
  uint16_t U16(size_t at) const {
    uint16_t v = 0;
    if (at + 2 <= data.size()) std::memcpy(&v, data.data() + at, 2);
    return v;
  }
  bool IsResponse() const { return (head.stateFlags & AMSCMDSF_RESPONSE) != 0; }
  // Write and read-write requests: group, offset, length of the written bytes, the bytes.
  std::vector<uint8_t> Written() const {
    size_t at = head.cmdId == ADSSRVID_READWRITE ? 16 : 12;
    if (data.size() < at) return {};
    return std::vector<uint8_t>(data.begin() + static_cast<long>(at), data.end());
  }
};

class AdsPeer : public CAmsR3Port {
 public:
  explicit AdsPeer(uint16_t port, const char* name = "Peer") : CAmsR3Port(port, 0, name, 0) {}
  ~AdsPeer() override { AmsDisconnect(); }
  bool Connect(uint32_t queueSize = 80) { return AmsConnect(0xFFFF, 4096, queueSize) != 0; }

  void AmsReceive(AmsCmd* frame) override {
    if (!(frame->head.stateFlags & AMSCMDSF_ADSCMD)) return;
    Frame f;
    f.head = frame->head;
    f.data.assign(frame->Data(), frame->Data() + frame->head.cbData);
    if (onRequest && !f.IsResponse()) onRequest(f);
    std::lock_guard<std::mutex> lk(m_);
    frames_.push_back(std::move(f));
    cv_.notify_all();
  }

  // Sends an ADS frame with the body given.
  bool SendAds(const AmsAddr_& target, uint16_t cmd, uint16_t flags, uint32_t invokeId,
               const std::vector<uint8_t>& body) {
    std::vector<uint8_t> buf(sizeof(AmsHead) + body.size());
    auto* f = reinterpret_cast<AmsCmd*>(buf.data());
    AmsMakeHead(f->head, cmd, static_cast<int>(body.size()), target, static_cast<int>(invokeId), 0,
                flags);
    if (!body.empty()) std::memcpy(f->Data(), body.data(), body.size());
    return AmsSend(f);
  }
  bool Write(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
             const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> body(12);
    uint32_t n = static_cast<uint32_t>(bytes.size());
    std::memcpy(body.data(), &group, 4);
    std::memcpy(body.data() + 4, &offset, 4);
    std::memcpy(body.data() + 8, &n, 4);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return SendAds(target, ADSSRVID_WRITE, AMSCMDSF_ADSCMD, invokeId, body);
  }
  bool ReadWrite(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                 uint32_t readLength, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> body(16);
    uint32_t n = static_cast<uint32_t>(bytes.size());
    std::memcpy(body.data(), &group, 4);
    std::memcpy(body.data() + 4, &offset, 4);
    std::memcpy(body.data() + 8, &readLength, 4);
    std::memcpy(body.data() + 12, &n, 4);
    body.insert(body.end(), bytes.begin(), bytes.end());
    return SendAds(target, ADSSRVID_READWRITE, AMSCMDSF_ADSCMD, invokeId, body);
  }
  // Answers a write request with the result.
  bool WriteResponse(const Frame& req, uint32_t result) {
    std::vector<uint8_t> body(4);
    std::memcpy(body.data(), &result, 4);
    return SendAds(req.head.source, ADSSRVID_WRITE, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                   req.head.invokeId, body);
  }
  bool ReadWriteResponse(const Frame& req, uint32_t result, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body(8);
    uint32_t n = static_cast<uint32_t>(data.size());
    std::memcpy(body.data(), &result, 4);
    std::memcpy(body.data() + 4, &n, 4);
    body.insert(body.end(), data.begin(), data.end());
    return SendAds(req.head.source, ADSSRVID_READWRITE, AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE,
                   req.head.invokeId, body);
  }

  // Waits until n frames have arrived; the frames so far.
  std::vector<Frame> WaitFrames(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> lk(m_);
    return frames_;
  }
  void ClearFrames() {
    std::lock_guard<std::mutex> lk(m_);
    frames_.clear();
  }

  std::function<void(const Frame&)> onRequest;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

// Installs the native router for each test and removes it afterwards.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AmsNetId_ id = TestNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
  }
  void TearDown() override { MvSimRouterDeviceUninstall(); }
};

}  // namespace MvTest
