// The service object's state machine with a recording driver front end: state numbers, the two
// counters of the system-state record, the fall-back of RUN starts, failed starts, the shutdown
// that blocks every later start and stop, the start parameters, and the write-control and
// index-group-230 answers that need no kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ams/RegistryTestRoot.h"
#include "service/SysServ.h"

namespace {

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
  int MvOsShutdown() override { return calls.push_back("shutdown"), 0; }
  int UnloadMvOs(const char*) override { return calls.push_back("unload"), 0; }
  int MvOsSystemLoadExtModules(char* list) override {
    return calls.push_back("extmodules " + std::to_string(strlen(list))), 0;
  }
  int InitUserDbHash(const void*, uint32_t n) override {
    return calls.push_back("hash " + std::to_string(n)), 0;
  }
};

class TestService : public CSysServiceImpl {
 public:
  TestService() : CSysServiceImpl("MvSysSrv") {
    fe = new RecordingFrontEnd;
    SetFrontEnd(fe);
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
    std::lock_guard<std::mutex> g(m);
    answers.push_back(result);
    return 0;
  }
  int AdsWriteRes(const AmsAddr_&, uint32_t, uint32_t result) override {
    std::lock_guard<std::mutex> g(m);
    answers.push_back(result);
    return 0;
  }
  std::vector<uint32_t> Answers() {
    std::lock_guard<std::mutex> g(m);
    return answers;
  }
  pugi::xml_document& Doc() { return m_xmlCurrentConfig; }
  unsigned StartCounter() { return (SysStateRecord().nFlags >> 8) & 0xF; }
  unsigned Changes() { return SysStateRecord().nChangeCounter; }

  RecordingFrontEnd* fe;
  std::vector<unsigned> observed;
  std::vector<uint32_t> answers;
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, held = false;
};

class StateMachine : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    svc = std::make_unique<TestService>();
  }
  void TearDown() override {
    svc.reset();
    RegistryRoot::TearDown();
  }
  std::unique_ptr<TestService> svc;
};

TEST_F(StateMachine, ConfigStartFromInitAndRefusedSecondStart) {
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_INIT);
  EXPECT_EQ(svc->SysStateRecord().nFlags & 0x20, 0x20);
  EXPECT_EQ(svc->SysStateRecord().nPlatform, 1);
  ASSERT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 0);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_CONFIG);
  EXPECT_EQ(svc->fe->prepareTargets, (std::vector<uint32_t>{15}));
  EXPECT_EQ(svc->fe->calls.back(), "complete 15");
  EXPECT_EQ(svc->observed, (std::vector<unsigned>{15}));
  EXPECT_EQ(svc->Changes(), 2u);
  EXPECT_EQ(svc->StartCounter(), 1u);

  // Already running: -1 and neither counter moves.
  EXPECT_EQ(svc->StartSystem(MV_ADSSTATE_RUN), -1);
  EXPECT_EQ(svc->Changes(), 2u);
  EXPECT_EQ(svc->StartCounter(), 1u);

  ASSERT_EQ(svc->StopSystem(), 0);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_STOP);
  EXPECT_EQ(svc->observed, (std::vector<unsigned>{15, 17, 6}));
  EXPECT_EQ(svc->Changes(), 4u);
  // A stop in STOP sends nothing to the kernel.
  size_t n = svc->fe->calls.size();
  EXPECT_EQ(svc->StopSystem(), 0);
  EXPECT_EQ(svc->fe->calls.size(), n);
  EXPECT_EQ(svc->Changes(), 4u);
}

TEST_F(StateMachine, StartCounterRunsOneToFifteen) {
  for (int i = 1; i <= 16; ++i) {
    ASSERT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 0);
    EXPECT_EQ(svc->StartCounter(), i <= 15 ? unsigned(i) : 1u) << i;
    svc->StopSystem();
  }
  // Bits outside 8-11 are untouched.
  EXPECT_EQ(svc->SysStateRecord().nFlags & ~0x0F00u, 0x20u);
}

TEST_F(StateMachine, ConfigStartPrepareFailureKeepsTheState) {
  svc->fe->prepareResult = -5;
  EXPECT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), -5);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_INIT);
  EXPECT_EQ(svc->StartCounter(), 1u);
  EXPECT_TRUE(svc->observed.empty());
}

TEST_F(StateMachine, RunStartThatCannotRunEndsInConfig) {
  // Whether the RUN configuration fails to load or the RUN start prepare fails, the start
  // ends in CONFIG.
  svc->fe->prepareResult = -5;
  svc->fe->failOnly = MV_ADSSTATE_RUN;
  EXPECT_EQ(svc->StartSystem(MV_ADSSTATE_RUN), 0);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_CONFIG);
  EXPECT_EQ(svc->fe->prepareTargets.back(), 15u);
  EXPECT_GE(svc->Changes(), 3u);
  EXPECT_GE(svc->StartCounter(), 1u);
}

TEST_F(StateMachine, PositivePrepareResultFailsThroughErrorIntoStop) {
  svc->fe->prepareResult = 7;
  svc->fe->prepareFailures = 1;
  EXPECT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 7);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_STOP);
  EXPECT_EQ(svc->observed, (std::vector<unsigned>{17, 6}));
  EXPECT_EQ(svc->fe->calls.back(), "stop");
}

TEST_F(StateMachine, ShutdownOnceAndNothingAfterIt) {
  ASSERT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 0);
  EXPECT_EQ(svc->ShutdownSystem(), 0);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_SHUTDOWN);
  EXPECT_EQ(svc->ShutdownSystem(), 0);
  size_t n = svc->fe->calls.size();
  EXPECT_EQ(std::count(svc->fe->calls.begin(), svc->fe->calls.end(), "shutdown"), 1);
  // The kernel image is unloaded: signals and requests do not drive it again.
  EXPECT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), -1);
  EXPECT_EQ(svc->StopSystem(), 0);
  svc->RestartSystem(true);
  svc->ReconfigSystem(true);
  EXPECT_EQ(svc->fe->calls.size(), n);
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_SHUTDOWN);
}

TEST_F(StateMachine, ShutdownFromInitSkipsTheStop) {
  EXPECT_EQ(svc->ShutdownSystem(), 0);
  EXPECT_EQ(svc->fe->calls, (std::vector<std::string>{"shutdown", "unload"}));
  EXPECT_TRUE(svc->observed.empty());
}

TEST_F(StateMachine, StartParametersFromTheBootProject) {
  ASSERT_TRUE(svc->Doc().load_string(
      "<MvBootProject><System><AffinityMask>#x3</AffinityMask>"
      "<MvComSrvAffinity>6</MvComSrvAffinity><UserDbHash>0a0B</UserDbHash>"
      "<RtParam><P0 Desc='a'>#x10</P0><P1>5</P1><P2 Desc='c'>42</P2></RtParam></System>"
      "</MvBootProject>"));
  PalModuleStartParam p;
  EXPECT_TRUE(svc->SetupStartParam(p, MV_ADSSTATE_RUN));
  EXPECT_EQ(p.version, 2u);
  EXPECT_EQ(p.targetState, 5u);
  EXPECT_GE(p.processorCount, 1u);
  EXPECT_EQ(p.affinityMask, 3u);
  EXPECT_EQ(p.comSrvAffinityMask, 6u);
  EXPECT_EQ(p.rtParamCount, 3u);  // 1 + index of the last value read
  EXPECT_EQ(p.rtParams[0], 16u);
  EXPECT_EQ(p.rtParams[1], 0u);  // without "Desc"
  EXPECT_EQ(p.rtParams[2], 42u);

  svc->Doc().load_string("<MvBootProject><System/></MvBootProject>");
  EXPECT_FALSE(svc->SetupStartParam(p, MV_ADSSTATE_CONFIG));
  EXPECT_EQ(p.affinityMask, 1u);
  EXPECT_EQ(p.comSrvAffinityMask, 1u);
  EXPECT_EQ(p.rtParamCount, 0u);
}

TEST_F(StateMachine, WriteControlAnswersThatNeedNoKernel) {
  AmsAddr_ peer("1.2.3.4.1.1", 33000);
  svc->AdsWriteControlInd(peer, 1, 4, 0, 0, nullptr);
  svc->AdsWriteControlInd(peer, 2, 19, 0, 0, nullptr);
  EXPECT_EQ(svc->answers, (std::vector<uint32_t>{1793, 0}));
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_WC19);
}

TEST_F(StateMachine, ReconfigWhileAStartRunsIsBusy) {
  svc->hold = true;
  std::thread starter([this] { svc->StartSystem(MV_ADSSTATE_CONFIG); });
  {
    std::unique_lock<std::mutex> g(svc->m);
    svc->cv.wait(g, [this] { return svc->held; });
  }
  svc->AdsWriteControlInd(AmsAddr_("1.2.3.4.1.1", 33000), 1, 16, 0, 0, nullptr);
  {
    std::lock_guard<std::mutex> g(svc->m);
    svc->hold = false;
  }
  svc->cv.notify_all();
  starter.join();
  EXPECT_EQ(svc->answers, (std::vector<uint32_t>{1810}));
}

TEST_F(StateMachine, LoadDriverRequestLengths) {
  AmsAddr_ peer("1.2.3.4.1.1", 33000);
  std::string big(1025, 'a');
  svc->AdsWriteInd(peer, 1, 230, 0, 0, big.data());
  svc->AdsWriteInd(peer, 2, 230, 0, 1025, big.data());
  EXPECT_EQ(svc->answers, (std::vector<uint32_t>{1797, 1797}));
  // 1024 characters reach the kernel complete, answered by the worker thread.
  svc->AdsWriteInd(peer, 3, 230, 0, 1024, big.data());
  for (int i = 0; i < 500 && svc->Answers().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(svc->Answers().size(), 3u);
  EXPECT_EQ(svc->Answers()[2], 0u);
  EXPECT_EQ(svc->fe->calls.back(), "extmodules 1024");
}

}  // namespace
