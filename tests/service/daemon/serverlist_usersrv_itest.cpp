// The daemon's user-server list driving real children (the test program of tests/adsapi) with
// the real controllers: a server whose start answer comes late is still shut down and stopped,
// and every answer the daemon takes belongs to the message it sent.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "adsapi/MvServer.h"
#include "adsapi/MvUserSrvIpcNames.h"
#include "adsapi/MvUserSrvQueueImpl.h"
#include "platform/TempDir.h"
#include "service/daemon/MvServerList.h"

namespace {

const std::string kChild = std::string(MV_BINARY_DIR) + "/tests/adsapi/mvtest_usersrv";

std::mutex g_logMutex;
std::vector<std::string> g_log;

void CaptureLog(int, const char* format, va_list args) {
  char line[512];
  vsnprintf(line, sizeof(line), format, args);
  std::lock_guard<std::mutex> lk(g_logMutex);
  g_log.push_back(line);
}

struct Event {
  uint16_t type;
  uint32_t id;
};

class ServerListChildren : public ::testing::Test {
 protected:
  ServerListChildren()
      : list(
            [this](uint16_t t, uint32_t id, const char*, const char*) {
              events.push_back({t, id});
            },
            [](const std::string&) {}) {
    list.SetFactory(CreateMvServer);
  }
  void SetUp() override {
    MvUserSrvSetLogSink(CaptureLog);
    // Start answers are late after 300 ms; the child's comes after 1500 ms.
    CMvUserSrvQueueImpl::SetDefaultLimits(20000, 300, 20000);
  }
  void TearDown() override {
    list.DestroyServerList();
    CMvUserSrvQueueImpl::SetDefaultLimits(20000, 120000, 20000);
    MvUserSrvSetLogSink(nullptr);
    for (auto& base : bases_) {
      sem_unlink(get_name_req(base).c_str());
      sem_unlink(get_name_res(base).c_str());
      shm_unlink(get_name_shm(base).c_str());
    }
  }
  // A StartMan entry for a link to the child program, whose name selects its behaviour.
  std::string Server(const char* mode) {
    std::string base = std::string(mode) + "_" + std::to_string(getpid()) + "_svc";
    bases_.push_back(base);
    std::string path = dir.path() + "/" + base;
    EXPECT_EQ(symlink(kChild.c_str(), path.c_str()), 0);
    return "<MorvaneServer Enabled='1'><Path>" + path + "</Path></MorvaneServer>";
  }
  bool HasEvent(uint16_t type, uint32_t id) const {
    for (const Event& e : events)
      if (e.type == type && e.id == id) return true;
    return false;
  }

  TempDir dir;
  std::vector<Event> events;
  std::vector<std::string> bases_;
  CMvServerList list;
};

TEST_F(ServerListChildren, ASlowStarterIsShutDownAndEveryAnswerIsItsOwn) {
  dir.Write("StartManConfig.xml",
            "<StartMan><MorvaneServers>" + Server("slowstart") + "</MorvaneServers></StartMan>");
  ASSERT_TRUE(list.BuildServerList(dir.path() + "/"));
  list.CreateServers("");
  ASSERT_EQ(list.Servers().size(), 1u);

  EXPECT_EQ(list.InitServer(), 0x10);
  // The start answer is late: the start goes on and the server counts as started.
  EXPECT_EQ(list.StartServer(), 0x10);
  {
    std::lock_guard<std::mutex> lk(g_logMutex);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_NE(g_log[0].find("start message is pending."), std::string::npos);
  }
  // Shutdown reaches it (after the late start answer was collected), then stop; each call
  // returns the child's answer to that very message.
  EXPECT_EQ(list.ShutdownServer(false), 0x30);
  EXPECT_EQ(list.StopServer(), E_FAIL);
  EXPECT_TRUE(HasEvent(4, 28));
  EXPECT_FALSE(HasEvent(2, 23));
  list.DestroyServerList();  // quit, answered by the child
  std::lock_guard<std::mutex> lk(g_logMutex);
  EXPECT_EQ(g_log.size(), 1u);
}

}  // namespace
