// Test-side watch server without a port: its clock is set by the test, its hook reveals a memory
// area of the test as index group 0x4020 (bytes) and 0x4021 (bit addresses), and it keeps every
// response and every request (notification streams) it would send, with their targets.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

namespace watchtest {

using symtest::Bytes;

constexpr uint32_t kGroup = 0x4020;
constexpr uint32_t kBitGroup = 0x4021;

struct Answer {
  uint16_t cmd = 0;
  uint32_t result = 0xFFFFFFFF;
  Bytes data;  // the data of Read and ReadWrite answers
  Bytes body;  // the whole response body
};

struct Request {
  AmsAddr_ target;
  uint32_t invokeId;
  uint16_t cmd;
  Bytes body;
};

inline uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

class WatchTestServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[8192] = {};
  long long now = 1000;
  Answer last;
  std::vector<Request> requests;
  std::vector<std::string> reports;

  int AdsGetTime(long long& t) override {
    t = now;
    return 0;
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    if (group == kGroup && offset < sizeof mem) return mem + offset;
    if (group == kBitGroup && offset / 8 < sizeof mem) return mem + offset / 8;
    return nullptr;
  }
  int AdsRequest(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                 void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    requests.push_back({target, invokeId, cmd, Bytes(p, p + length)});
    return 0;
  }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    last = Answer();
    last.cmd = cmd;
    last.body.assign(p, p + length);
    memcpy(&last.result, p, 4);
    if (cmd == ADSSRVID_READ || cmd == ADSSRVID_READWRITE) {
      uint32_t n;
      memcpy(&n, p + 4, 4);
      last.data.assign(p + 8, p + 8 + n);
    }
    return 0;
  }

  // Requests as the port would deliver them.
  Answer Read(uint32_t group, uint32_t offset, uint32_t length) {
    AdsReadInd(src, 1, group, offset, length);
    return last;
  }
  Answer Write(uint32_t group, uint32_t offset, Bytes data) {
    AdsWriteInd(src, 1, group, offset, static_cast<uint32_t>(data.size()),
                data.empty() ? nullptr : data.data());
    return last;
  }
  Answer ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength, Bytes data) {
    AdsReadWriteInd(src, 1, group, offset, readLength, static_cast<uint32_t>(data.size()),
                    data.empty() ? nullptr : data.data());
    return last;
  }
  Answer ReadWrite(uint32_t group, uint32_t readLength, const std::string& path) {
    return ReadWrite(group, 0, readLength, Bytes(path.begin(), path.end()));
  }
  uint32_t Handle(const std::string& path) {
    Answer a = ReadWrite(ADSIGRP_SYM_HNDBYNAME, 4, path);
    return a.result ? 0 : U32(a.data, 0);
  }
  uint32_t Release(uint32_t handle) {
    AdsWriteInd(src, 1, ADSIGRP_SYM_RELEASEHND, handle, 0, nullptr);
    return last.result;
  }
  uint32_t Download(const Bytes& table) { return Write(ADSIGRP_SYM_DOWNLOAD, 0, table).result; }
  // AddDeviceNotification from a client address; the answer is {result, handle}.
  Answer AddNotification(const AmsAddr_& from, uint32_t group, uint32_t offset, uint32_t length,
                         uint32_t mode, uint32_t maxDelay, uint32_t cycle) {
    AdsNotificationAttrib a{};
    a.cbLength = length;
    a.nTransMode = mode;
    a.nMaxDelay = maxDelay;
    a.nCycleTime = cycle;
    AdsAddDeviceNotificationInd(from, 1, group, offset, a);
    return last;
  }

  uint32_t InUse() const { return m_nDynSymbolsInUse; }
  uint32_t Inactive() const { return m_nDynSymbolsInactive; }
  uint32_t StaticHandles() const { return m_nStaticHandles; }

  AmsAddr_ src{"1.2.3.4.1.1", 30000};
};

}  // namespace watchtest
