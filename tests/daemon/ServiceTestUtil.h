// A service object for tests: the driver front end records the kernel requests (and fails
// start prepares on demand), ADS answers of write control and write are recorded, and the
// state observer can hold a start in the middle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "service/daemon/SysServ.h"

class RecordingFrontEnd : public CMvPalSrv {
 public:
  std::vector<std::string> calls;
  int prepareResult = 0;
  int prepareFailures = 1000;  // how many of the next start prepares get prepareResult
  uint32_t failOnly = 0;       // non-zero: only start prepares into this state fail
  std::vector<uint32_t> prepareTargets;

  int MvOsSystemStartPrepare(PalModuleStartParam* p) override {
    calls.push_back("prepare");
    prepareTargets.push_back(p->targetState);
    if (failOnly && p->targetState != failOnly) return 0;
    return prepareFailures-- > 0 ? prepareResult : 0;
  }
  int MvOsSystemStartComplete(uint32_t s) override {
    calls.push_back("complete " + std::to_string(s));
    return 0;
  }
  int MvOsSystemStopPrepare() override { return calls.push_back("stopprepare"), 0; }
  int MvOsSystemStop() override { return calls.push_back("stop"), 0; }
  int MvOsShutdown() override {
    if (onShutdown) onShutdown();
    return calls.push_back("shutdown"), 0;
  }
  std::function<void()> onShutdown;
  int UnloadMvOs(const char*) override { return calls.push_back("unload"), 0; }
  // The request carries a record of MV_DRV_EXTMOD_LIST_SIZE bytes, which the driver takes whole.
  int MvOsSystemLoadExtModules(char* list) override {
    extModuleRecord.assign(list, list + MV_DRV_EXTMOD_LIST_SIZE);
    size_t n = strnlen(extModuleRecord.data(), extModuleRecord.size());
    return calls.push_back("extmodules " + std::to_string(n)), 0;
  }
  std::vector<char> extModuleRecord;
  int LoadMvOs(const char* path, const AmsAddr_&, uint64_t heap, uint16_t flags) override {
    calls.push_back(std::string("load ") + path);
    heapSize = heap;
    heapFlags = flags;
    return loadResult;
  }
  int InitMvOs(const char*, const void*) override { return calls.push_back("init"), initResult; }
  int loadResult = 0, initResult = 0;
  uint64_t heapSize = 0;
  uint16_t heapFlags = 0;
  int InitUserDbHash(const void*, uint32_t n) override {
    return calls.push_back("hash " + std::to_string(n)), 0;
  }
};

class TestService : public CSysServiceImpl {
 public:
  TestService() : CSysServiceImpl("MvSysSrv") {
    fe = new RecordingFrontEnd;
    SetFrontEnd(fe);
    // The listeners of the TCP thread take free ports instead of the daemon's fixed ones.
    SetTcpOwnerHook([](CTcpIpConnection* owner) { owner->SetListenPorts(0, 0); });
    SetDiscoveryPort(0);  // nor does the discovery socket take the daemon's port
    RegisterStateChangeCallback([this](unsigned s) {
      std::unique_lock<std::mutex> g(m);
      observed.push_back(s);
      if (hold && s == MV_ADSSTATE_CONFIG) {
        held = true;
        cv.notify_all();
        cv.wait(g, [this] { return !hold; });
      }
    });
  }
  int AdsWriteControlRes(const AmsAddr_&, uint32_t, uint32_t result) override {
    {
      std::lock_guard<std::mutex> g(m);
      answers.push_back(result);
    }
    cv.notify_all();
    return 0;
  }
  // Notifies under the lock: a test that sees the answer may end and destroy this object at once.
  int AdsWriteRes(const AmsAddr_&, uint32_t, uint32_t result) override {
    std::lock_guard<std::mutex> g(m);
    answers.push_back(result);
    cv.notify_all();
    return 0;
  }
  std::vector<uint32_t> Answers() {
    std::lock_guard<std::mutex> g(m);
    return answers;
  }
  // Waits, at most 10 s, until `n` answers have been given.
  bool WaitForAnswers(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return answers.size() >= n; });
  }
  pugi::xml_document& Doc() { return m_bootConfig.Document(); }
  const std::string& SocketPath() const { return m_sUnixSocketPath; }
  unsigned StartCounter() { return (SysStateRecord().nFlags >> 8) & 0xF; }
  unsigned Changes() { return SysStateRecord().nChangeCounter; }

  RecordingFrontEnd* fe;
  std::vector<unsigned> observed;
  std::vector<uint32_t> answers;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, held = false;
};
