// The service object's state machine with a recording driver front end: state numbers, the two
// counters of the system-state record, the fall-back of RUN starts, failed starts, the shutdown
// that blocks every later start and stop, the start parameters, and the write-control and
// index-group-230 answers that need no kernel.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServiceTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsUserHostControl.h"

namespace {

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

// The logger's and the event logger's ports stay connected across stops. A shutdown from STOP
// (after a write-control STOP, or between the stop and the start of a restart) stops nothing
// again, but ends them before the kernel image goes, as the shutdown's stop does: their receive
// threads read from the image's router.
TEST_F(StateMachine, ShutdownFromStopEndsThePortsThatOutliveStopsBeforeTheKernel) {
  ASSERT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 0);
  ASSERT_EQ(svc->StopSystem(), 0);
  ASSERT_NE(svc->GetSysLog(), nullptr);  // kept across the stop
  bool logPortAtShutdown = true;
  svc->fe->onShutdown = [&] { logPortAtShutdown = svc->GetSysLog() != nullptr; };
  size_t stops = std::count(svc->fe->calls.begin(), svc->fe->calls.end(), "stop");
  EXPECT_EQ(svc->ShutdownSystem(), 0);
  EXPECT_FALSE(logPortAtShutdown);
  EXPECT_EQ(std::count(svc->fe->calls.begin(), svc->fe->calls.end(), "stop"), stops);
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

TEST_F(StateMachine, ReconfigAndState19WhileAStartRunsAreBusy) {
  svc->hold = true;
  std::thread starter([this] { svc->StartSystem(MV_ADSSTATE_CONFIG); });
  {
    std::unique_lock<std::mutex> g(svc->m);
    svc->cv.wait(g, [this] { return svc->held; });
  }
  // Both are answered at once on the port's receive thread: a stop that holds the state mutex
  // waits for that thread, so waiting there for the mutex would never end.
  std::thread requests([this] {
    svc->AdsWriteControlInd(AmsAddr_("1.2.3.4.1.1", 33000), 1, 16, 0, 0, nullptr);
    svc->AdsWriteControlInd(AmsAddr_("1.2.3.4.1.1", 33000), 2, 19, 0, 0, nullptr);
  });
  bool answered;
  {
    std::unique_lock<std::mutex> g(svc->m);
    answered =
        svc->cv.wait_for(g, std::chrono::seconds(10), [this] { return svc->answers.size() == 2; });
    svc->hold = false;
  }
  svc->cv.notify_all();
  starter.join();
  requests.join();
  EXPECT_TRUE(answered);
  EXPECT_EQ(svc->answers, (std::vector<uint32_t>{1810, 1810}));
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_CONFIG);
}

TEST_F(StateMachine, LoadDriverRequestLengths) {
  AmsAddr_ peer("1.2.3.4.1.1", 33000);
  std::string big(1025, 'a');
  svc->AdsWriteInd(peer, 1, 230, 0, 0, big.data());
  svc->AdsWriteInd(peer, 2, 230, 0, 1025, big.data());
  EXPECT_EQ(svc->answers, (std::vector<uint32_t>{1797, 1797}));
  // 1024 characters reach the kernel complete, answered by the worker thread.
  svc->AdsWriteInd(peer, 3, 230, 0, 1024, big.data());
  ASSERT_TRUE(svc->WaitForAnswers(3));
  EXPECT_EQ(svc->Answers()[2], 0u);
  EXPECT_EQ(svc->fe->calls.back(), "extmodules 1024");
  // A short name fills the whole record, the rest of it zeros.
  svc->AdsWriteInd(peer, 4, 230, 0, 4, big.data());
  ASSERT_TRUE(svc->WaitForAnswers(4));
  EXPECT_EQ(svc->Answers()[3], 0u);
  std::vector<char> record(MV_DRV_EXTMOD_LIST_SIZE, 0);
  std::fill_n(record.begin(), 4, 'a');
  EXPECT_EQ(svc->fe->extModuleRecord, record);
}

}  // namespace

namespace {

TEST_F(StateMachine, OsRebootRequestShutsDownAndIgnoresLaterRestarts) {
  std::string script = root + "/shutdown.sh", out = root + "/args";
  WriteFile(script, "#!/bin/sh\necho \"$@\" > " + out + "\n");
  chmod(script.c_str(), 0755);
  OsUserSetHostCommand(EOsHostCommand::Reboot, script.c_str());
  ASSERT_EQ(svc->StartSystem(MV_ADSSTATE_CONFIG), 0);
  // Write control 9 with the delay 5 and a non-zero device state asks for a reboot.
  ThreadMsg msg{kMsgOsShutdown, 1, 5, const_cast<char*>("Morvane system shutdown")};
  svc->OnMessage(msg);
  OsUserSetHostCommand(EOsHostCommand::Reboot, nullptr);
  EXPECT_EQ(ReadFile(out), "-r +1\n");
  EXPECT_TRUE(svc->OsShutdownRequested());
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_SHUTDOWN);
  size_t n = svc->fe->calls.size();
  svc->RestartSystem(true);
  msg = ThreadMsg{kMsgStartSystem, MV_ADSSTATE_RUN, 0, nullptr};
  svc->OnMessage(msg);
  EXPECT_EQ(svc->fe->calls.size(), n);
}

}  // namespace
