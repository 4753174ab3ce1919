// User-server controllers driving real child processes (tests/adsapi/usersrv_child.cpp) through
// their life cycle: over named semaphores and shared memory, over ADS writes and over ADS state
// changes, the ADS kinds through a local endpoint that this process serves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adsapi/MvUserSrvAdsImpl.h"
#include "adsapi/MvUserSrvIpcNames.h"
#include "adsapi/MvUserSrvQueueImpl.h"
#include "ams/ads/AdsSync.h"
#include "platform/OsUserProcess.h"
#include "tests/ams/FakeEndpoint.h"

namespace {

const std::string kChild = std::string(MV_BINARY_DIR) + "/tests/adsapi/mvtest_usersrv";

std::mutex g_logMutex;
std::vector<std::string> g_log;

void CaptureLog(int priority, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> lk(g_logMutex);
  g_log.push_back(std::to_string(priority) + " " + line);
}

bool Logged(const std::string& text) {
  std::lock_guard<std::mutex> lk(g_logMutex);
  for (auto& l : g_log)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

const tagVARIANT kNone{};

class UserServers : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/mvusrXXXXXX";
    dir_ = mkdtemp(dir);
    MvUserSrvSetLogSink(CaptureLog);
    {
      std::lock_guard<std::mutex> lk(g_logMutex);
      g_log.clear();
    }
  }
  void TearDown() override {
    for (auto& b : bases_) {
      sem_unlink(get_name_req(b).c_str());
      sem_unlink(get_name_res(b).c_str());
      shm_unlink(get_name_shm(b).c_str());
      unlink((dir_ + "/" + b).c_str());
    }
    rmdir(dir_.c_str());
    MvUserSrvSetLogSink(nullptr);
  }
  // A link to the child program whose name selects its behaviour.
  std::string Program(const char* mode) {
    std::string base =
        std::string(mode) + "_" + std::to_string(getpid()) + "_" + std::to_string(bases_.size());
    bases_.push_back(base);
    std::string path = dir_ + "/" + base;
    EXPECT_EQ(symlink(kChild.c_str(), path.c_str()), 0);
    return path;
  }

  std::string dir_;
  std::vector<std::string> bases_;
};

TEST_F(UserServers, SemaphoreKindLifeCycle) {
  std::string path = Program("ok");
  IMvServer* srv = nullptr;
  ASSERT_EQ(CreateMvServer(path.c_str(), nullptr, "unused", &srv, 0, CLSID_MvServer), 0);
  EXPECT_EQ(srv->Init(kNone), 0x10);
  std::string base = MvUserSrvBaseName(path);
  for (const char* prefix : {"/dev/shm/sem.mvq_", "/dev/shm/sem.mvs_", "/dev/shm/mvm_"})
    EXPECT_EQ(access((prefix + base).c_str(), F_OK), 0) << prefix;
  EXPECT_EQ(srv->Start(kNone), 0x20);
  EXPECT_EQ(srv->Shutdown(kNone), 0x30);
  EXPECT_EQ(srv->Stop(kNone), E_FAIL);
  EXPECT_EQ(srv->Reset(kNone), 0);
  EXPECT_EQ(srv->Release(), 0u);  // sends quit and waits for its answer
}

TEST_F(UserServers, CreateRefusals) {
  IMvServer* srv = reinterpret_cast<IMvServer*>(this);
  EXPECT_EQ(
      static_cast<uint32_t>(CreateMvServer(dir_.c_str(), nullptr, "", &srv, 0, CLSID_MvServer)),
      0x9811070Cu);
  EXPECT_EQ(srv, nullptr);
  EXPECT_EQ(CreateMvServer(kChild.c_str(), nullptr, "", &srv, 0, CLSID_MvAdsServer), E_NOINTERFACE);
  EXPECT_EQ(srv, nullptr);
  // The ADS-write kind needs a start parameter to build its command line.
  EXPECT_EQ(CreateMvServer(kChild.c_str(), nullptr, "", &srv, 0, CLSID_MvServerAdsQueue),
            E_INVALIDARG);
}

TEST_F(UserServers, SemaphoreChildWithoutQueueIsKilled) {
  std::string path = Program("noqueue");
  CMvUserSrvQueueImpl impl(path.c_str());
  impl.m_openLimit = 300;
  ASSERT_EQ(impl.StartProcess(nullptr, nullptr), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(static_cast<uint32_t>(impl.Initialize()), 0x98110719u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(1)), 0x98110712u);
}

TEST_F(UserServers, SemaphoreChildEndingBeforeInitAnswer) {
  std::string path = Program("exitinit");
  CMvUserSrvQueueImpl impl(path.c_str());
  ASSERT_EQ(impl.StartProcess(nullptr, nullptr), 0);
  ASSERT_EQ(impl.Initialize(), 0);
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(1)), 0x9811071Fu);
  EXPECT_TRUE(Logged("Failed to send init message to '" + path + "'! The process has terminated."));
}

// A start answer later than its limit: Start returns the result word as it stands (the init
// answer) with a notice, and the late answer is collected before the next message, whichever it
// is, so that every later answer belongs to its own message.
TEST_F(UserServers, SlowStartIsPendingThenCollected) {
  for (bool withShutdown : {true, false}) {
    SCOPED_TRACE(withShutdown ? "shutdown, then stop" : "stop at once");
    std::string path = Program("slowstart");
    CMvUserSrvQueueImpl impl(path.c_str());
    impl.m_longLimit = 300;
    ASSERT_EQ(impl.StartProcess(nullptr, nullptr), 0);
    ASSERT_EQ(impl.Initialize(), 0);
    EXPECT_EQ(impl.SendMessageToServer(1), 0x10);
    EXPECT_EQ(impl.SendMessageToServer(2), 0x10);
    EXPECT_TRUE(Logged("Server '" + path + "' start message is pending."));
    if (withShutdown) {
      EXPECT_EQ(impl.SendMessageToServer(3), 0x30);
    }
    EXPECT_EQ(impl.SendMessageToServer(4), E_FAIL);
    EXPECT_EQ(impl.SendMessageToServer(3), 0x30);
  }
}

// A late answer that never comes: the child is killed before the next message goes out.
TEST_F(UserServers, StartAnswerNeverCollectedKillsTheChild) {
  std::string path = Program("hangstart");
  CMvUserSrvQueueImpl impl(path.c_str());
  impl.m_longLimit = 200;
  impl.m_shortLimit = 200;
  ASSERT_EQ(impl.StartProcess(nullptr, nullptr), 0);
  ASSERT_EQ(impl.Initialize(), 0);
  EXPECT_EQ(impl.SendMessageToServer(1), 0x10);
  EXPECT_EQ(impl.SendMessageToServer(2), 0x10);
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(3)), 0x98110719u);
  EXPECT_TRUE(Logged("Server '" + path + "' is not responding to start message!"));
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(4)), 0x98110712u);
}

TEST_F(UserServers, SemaphoreChildNotAnsweringStopIsKilled) {
  std::string path = Program("hangstop");
  CMvUserSrvQueueImpl impl(path.c_str());
  impl.m_shortLimit = 300;
  ASSERT_EQ(impl.StartProcess(nullptr, nullptr), 0);
  ASSERT_EQ(impl.Initialize(), 0);
  EXPECT_EQ(impl.SendMessageToServer(1), 0x10);
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(4)), 0x98110719u);
  EXPECT_TRUE(Logged("Server '" + path + "' is not responding to stop message!"));
  // The queue is closed: nothing more reaches the killed child.
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(3)), 0x98110712u);
}

class AdsUserServers : public UserServers {
 protected:
  void SetUp() override {
    UserServers::SetUp();
    ASSERT_TRUE(ep.Installed());
  }
  FakeEndpoint ep{false, EndpointFrames::Router};
};

TEST_F(AdsUserServers, AdsWriteKindLifeCycle) {
  IMvServer* srv = nullptr;
  std::string param = "adsq -umRuntime=" + ep.Address();
  ASSERT_EQ(CreateMvServer(kChild.c_str(), nullptr, param.c_str(), &srv, 0, CLSID_MvServerAdsQueue),
            0);
  EXPECT_EQ(srv->Init(kNone), 0);  // positive answers are success
  EXPECT_EQ(srv->Start(kNone), 0);
  EXPECT_EQ(srv->Shutdown(kNone), 0);
  EXPECT_EQ(static_cast<uint32_t>(srv->Stop(kNone)), 0x98110700u);  // E_FAIL -> 1792
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(srv->Release(), 0u);  // quit, then the child's port goes
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(AdsUserServers, AdsWriteKindStartParameterInQuotes) {
  std::string param = "adsq \"-umRuntime=" + ep.Address() + "\"";
  EXPECT_EQ(CMvUserSrvAdsImpl::BuildCommandLine("/a b/prog", param, 851),
            "'/a b/prog' adsq \"-umRuntime=" + ep.Address() + ":851\"");
  IMvServer* srv = nullptr;
  ASSERT_EQ(CreateMvServer(kChild.c_str(), nullptr, param.c_str(), &srv, 0, CLSID_MvServerAdsQueue),
            0);
  EXPECT_EQ(srv->Init(kNone), 0);
  srv->Release();
}

TEST_F(AdsUserServers, AdsWriteKindChildThatNeverRegisters) {
  CMvUserSrvAdsImpl impl(kChild.c_str(), "prog_res");
  impl.m_registerLimit = 300;
  // "none" is no mode of the child: it ends without registering.
  EXPECT_EQ(static_cast<uint32_t>(impl.StartProcess("none", nullptr)), 0x98110719u);
  EXPECT_EQ(static_cast<uint32_t>(impl.SendMessageToServer(1)), 0x98110712u);
}

// A named semaphore of this test, removed again at the end of the scope.
struct TestSemaphore {
  TestSemaphore() : name("/mvtest-usersrv-" + std::to_string(getpid())) {
    sem_unlink(name.c_str());
    sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  }
  ~TestSemaphore() {
    if (sem != SEM_FAILED) sem_close(sem);
    sem_unlink(name.c_str());
  }
  // True once posted; false after `seconds`.
  bool Wait(int seconds) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += seconds;
    while (sem_timedwait(sem, &until) != 0)
      if (errno != EINTR) return false;
    return true;
  }
  std::string name;
  sem_t* sem;
};

// True once the process `pid` has ended (it need not be reaped); false after `ms`. The descriptor
// is taken before the process is asked to end.
struct ProcessEnd {
  explicit ProcessEnd(pid_t pid) : fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessEnd() {
    if (fd >= 0) close(fd);
  }
  bool Wait(int ms) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && poll(&p, 1, ms) == 1;
  }
  int fd;
};

// While the started child runs, every registration from this router's NetId is taken and the
// newest port is written to; once the child has ended, none is.
TEST_F(AdsUserServers, AdsWriteKindTakesTheNewestRegistrationOfItsRunningChild) {
  CMvUserSrvAdsImpl impl(kChild.c_str(), "prog_res");
  TestSemaphore reinit;
  ASSERT_NE(reinit.sem, SEM_FAILED);
  std::string param = "adsreinit " + reinit.name + " -umRuntime=" + ep.Address();
  ASSERT_EQ(impl.StartProcess(param.c_str(), nullptr), 0);
  const uint16_t first = impl.ChildPort();
  ASSERT_NE(first, 0);
  // The child answers init, then initialises its queue again and registers from a new port.
  EXPECT_EQ(impl.SendMessageToServer(1), 0);
  ASSERT_TRUE(reinit.Wait(10));  // the child's new registration was answered
  EXPECT_NE(impl.ChildPort(), first);
  EXPECT_EQ(impl.SendMessageToServer(2), 0);  // answered from the new port

  // Any port of this router may register while the child runs (declared after the controller,
  // so that it is gone before the controller waits for its child's port to go).
  AmsAddr_ controller = impl.ControllerAddr();
  CAdsSync other(0, 1, "other");
  uint8_t one = 1;
  EXPECT_EQ(other.AdsSyncWriteReq(controller, 1, 0, 1, &one), 1797);  // data: wrong size
  EXPECT_EQ(other.AdsSyncWriteReq(controller, 1, 0, 0, nullptr), 0);
  EXPECT_EQ(impl.ChildPort(), other.AmsGetPort());
  EXPECT_EQ(other.AdsSyncWriteReq(controller, 1, 0, 0, nullptr), 1810);  // the same port again

  // Once the child has ended, no registration is taken.
  ASSERT_GT(impl.ChildPid(), 0);
  ProcessEnd childEnd(impl.ChildPid());
  kill(impl.ChildPid(), SIGTERM);
  ASSERT_TRUE(childEnd.Wait(10000));
  CAdsSync late(0, 1, "late");
  EXPECT_EQ(late.AdsSyncWriteReq(controller, 1, 0, 0, nullptr), 1827);
}

// Reads the state of the ADS-state child as a third party.
uint16_t StateOf(uint16_t port) {
  CAdsSync probe(0, 1, "probe");
  AmsAddr_ a;
  a.netId = FakeEndpointNetId();
  a.port = port;
  uint16_t s = 0, d = 0;
  return probe.AdsSyncReadStateReq(a, &s, &d) == 0 ? s : 0;
}

TEST_F(AdsUserServers, AdsStateKindFromIdle) {
  const uint16_t port = 3400;
  std::string param = "adsstate " + std::to_string(port) + " " + ep.Address();
  IMvServer* srv = nullptr;
  ASSERT_EQ(
      CreateMvServer(kChild.c_str(), nullptr, param.c_str(), &srv, port, CLSID_MvServerAdsControl),
      0);
  EXPECT_EQ(StateOf(port), 0);  // nothing runs before init
  ASSERT_EQ(srv->Init(kNone), 0);
  EXPECT_EQ(StateOf(port), ADSSTATE_INIT);
  EXPECT_EQ(srv->Start(kNone), 0);
  EXPECT_EQ(StateOf(port), ADSSTATE_RUN);
  EXPECT_EQ(srv->Shutdown(kNone), 0);
  EXPECT_EQ(StateOf(port), ADSSTATE_STOP);
  EXPECT_EQ(srv->Stop(kNone), 0);  // the server's port is gone afterwards
  EXPECT_EQ(StateOf(port), 0);
  EXPECT_EQ(static_cast<uint32_t>(srv->Init(kNone)), 0x98110712u);
  srv->Release();
}

TEST_F(AdsUserServers, AdsStateKindUpInRun) {
  const uint16_t port = 3401;
  std::string param = "adsrun " + std::to_string(port) + " " + ep.Address();
  IMvServer* srv = nullptr;
  ASSERT_EQ(
      CreateMvServer(kChild.c_str(), nullptr, param.c_str(), &srv, port, CLSID_MvServerAdsControl),
      0);
  ASSERT_EQ(srv->Init(kNone), 0);
  EXPECT_EQ(srv->Start(kNone), 0);
  EXPECT_EQ(srv->Shutdown(kNone), 0);
  EXPECT_EQ(StateOf(port), ADSSTATE_RUN);  // neither INIT, START nor STOP was sent
  EXPECT_EQ(srv->Stop(kNone), 0);
  EXPECT_EQ(StateOf(port), 0);
  srv->Release();
}

// A program outside the project loads libMvSystem, serves ADS from a server object and reads
// it with a client object, synchronously, asynchronously and by notification.
TEST_F(AdsUserServers, LoadedLibraryServesAndReadsAds) {
  std::string line = kChild + " selftest " + ep.Address();
  DWORD exitCode = 1000;
  ASSERT_EQ(OsUserLaunchProcess(line.c_str(), 30000, &exitCode), 0);
  EXPECT_EQ(exitCode, 0u);
}

}  // namespace
