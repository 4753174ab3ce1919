// The child-side message queues in this process: the semaphore kind over real named semaphores
// and shared memory, the ADS kind against a controller port on the native router.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>

#include "../ams/PortTestUtil.h"
#include "adsapi/MvAdsServerMessageQueue.h"
#include "adsapi/MvSystemExports.h"
#include "adsapi/MvUserSrvIpcNames.h"
#include "ams/routerlink/AmsRouterLink.h"
#include "ams/routerlink/AmsTcpClientSocket.h"

namespace {

std::string UniqueBase(const char* tag) {
  return std::string(tag) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(static_cast<unsigned>(random()));
}

void Unlink(const std::string& base) {
  sem_unlink(get_name_req(base).c_str());
  sem_unlink(get_name_res(base).c_str());
  shm_unlink(get_name_shm(base).c_str());
}

TEST(SemaphoreQueue, CarriesMessagesOverNamedObjects) {
  std::string base = UniqueBase("semq");
  IMvServerMsgQueue* q = nullptr;
  ASSERT_EQ(CreateMvServerMsgQueue(&q), 0);
  ASSERT_EQ(q->Init(("/some/dir/" + base).c_str()), 0);
  // The names follow the program's base name.
  for (const char* prefix : {"/dev/shm/sem.mvq_", "/dev/shm/sem.mvs_", "/dev/shm/mvm_"})
    EXPECT_EQ(access((prefix + base).c_str(), F_OK), 0) << prefix;

  // Play the controller: message 2, then read the answer.
  int fd = shm_open(get_name_shm(base).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  auto* words =
      static_cast<volatile uint32_t*>(mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  sem_t* req = sem_open(get_name_req(base).c_str(), 0);
  sem_t* res = sem_open(get_name_res(base).c_str(), 0);
  words[0] = 2;
  sem_post(req);
  int id = 0;
  ASSERT_EQ(q->GetMessage(id), 0);
  EXPECT_EQ(id, 2);
  ASSERT_EQ(q->SendResponse(static_cast<int>(0x98110707u)), 0);
  EXPECT_EQ(sem_trywait(res), 0);
  EXPECT_EQ(words[1], 0x98110707u);

  // A second queue of the same name finds the objects in place.
  IMvServerMsgQueue* other = nullptr;
  ASSERT_EQ(CreateMvServerMsgQueue(&other), 0);
  EXPECT_EQ(static_cast<uint32_t>(other->Init(base.c_str())), 0x9811070Fu);
  other->Release();

  munmap(const_cast<uint32_t*>(words), 8);
  close(fd);
  sem_close(req);
  sem_close(res);
  q->Release();
  EXPECT_EQ(access(("/dev/shm/mvm_" + base).c_str(), F_OK), 0);  // names stay
  Unlink(base);
}

TEST(SemaphoreQueue, RefusesUseBeforeInit) {
  IMvServerMsgQueue* q = nullptr;
  ASSERT_EQ(CreateMvServerMsgQueue(&q), 0);
  int id = 0;
  EXPECT_EQ(static_cast<uint32_t>(q->GetMessage(id)), 0x98110712u);
  EXPECT_EQ(static_cast<uint32_t>(q->SendResponse(0)), 0x98110712u);
  EXPECT_EQ(static_cast<uint32_t>(q->Init(nullptr)), 0x9811070Bu);
  q->Release();
}

// The controller's side of the ADS kind: records the child's registration and sends messages.
class Controller : public CAdsSync {
 public:
  Controller() : CAdsSync(0, 1, "ctl") {}
  ~Controller() override { AmsDisconnect(); }
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t, uint32_t,
                   void*) override {
    if (group == 1) child = source;
    registered = true;
    AdsWriteRes(source, invokeId, 0);
  }
  AmsAddr_ child;
  std::atomic<bool> registered{false};
};

class AdsQueue : public porttest::RouterFixture {
 protected:
  void TearDown() override {
    // The "Address" parameter points this process at an endpoint; back to the device.
    MorvAmsSetTcpLoopbackAddress(AF_INET, nullptr, 0);
    g_router.ResetRuntimeCache();
    RouterFixture::TearDown();
  }
  // Sets "Address" to a socket path and the controller's port, then turns the router link of
  // this process back to the native router of the test.
  HRESULT SetAddress(IMvServerMsgQueue2* q, const char* name, uint16_t port) {
    std::string value = "ux:/tmp/none.sock:" + std::to_string(port);
    HRESULT hr = q->SetInitParameter(name, value.c_str());
    MorvAmsSetTcpLoopbackAddress(AF_INET, nullptr, 0);
    g_router.ResetRuntimeCache();
    return hr;
  }
};

TEST_F(AdsQueue, ParameterAndInitRules) {
  IMvServerMsgQueue* raw = nullptr;
  ASSERT_EQ(CreateMvServerMsgQueueEx(&raw, &CLSID_MvServerAdsMsgQueue), 0);
  auto* q = static_cast<IMvServerMsgQueue2*>(raw);
  EXPECT_EQ(static_cast<uint32_t>(q->Init("x")), 0x98110712u);  // no controller port yet
  EXPECT_EQ(q->SetInitParameter("Port", "ux:/a:1"), E_INVALIDARG);
  EXPECT_EQ(q->SetInitParameter("Address", nullptr), E_INVALIDARG);
  EXPECT_EQ(SetAddress(q, "ADDRESS", 851), 0);
  EXPECT_EQ(static_cast<uint32_t>(q->Init(nullptr)), 0x9811070Bu);
  IMvServerMessageQueue* view = nullptr;
  q->QueryInterface(IID_IMvServerMessageQueue, reinterpret_cast<void**>(&view));
  EXPECT_EQ(static_cast<uint32_t>(view->QueueSendResponse(0)), 0x98110712u);
  view->Release();
  q->Release();
}

TEST_F(AdsQueue, MessagesAnsweredByTheProgram) {
  Controller ctl;
  ASSERT_TRUE(ctl.AmsPortConnected());
  IMvServerMsgQueue* raw = nullptr;
  ASSERT_EQ(CreateMvServerMsgQueueEx(&raw, &CLSID_MvServerAdsMsgQueue), 0);
  auto* q = static_cast<IMvServerMsgQueue2*>(raw);
  ASSERT_EQ(SetAddress(q, "Address", ctl.AmsGetPort()), 0);
  ASSERT_EQ(q->Init("child"), 0);
  ASSERT_TRUE(ctl.registered);
  AmsAddr_ child = ctl.child;

  struct {
    HRESULT answer;
    int ads;
  } cases[] = {{0, 0}, {E_FAIL, 1792}, {static_cast<HRESULT>(0x98110707u), 1799}, {S_FALSE, 0}};
  for (auto& c : cases) {
    auto write = std::async(std::launch::async,
                            [&] { return ctl.AdsSyncWriteReq(child, 2, 0, 0, nullptr); });
    int id = 0;
    ASSERT_EQ(q->GetMessage(id), 0);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(static_cast<uint32_t>(q->GetMessage(id)), 0x98110712u);  // taken, not answered
    // A second write while one is pending is refused at once.
    EXPECT_EQ(ctl.AdsSyncWriteReq(child, 3, 0, 0, nullptr), 1800);
    EXPECT_EQ(q->SendResponse(c.answer), 0);
    EXPECT_EQ(write.get(), c.ads);
  }
  // Writes outside the message groups, and messages from another port, are not messages.
  EXPECT_EQ(ctl.AdsSyncWriteReq(child, 6, 0, 0, nullptr), 1793);
  CAdsSync stranger(0, 1, "stranger");
  EXPECT_EQ(stranger.AdsSyncWriteReq(child, 5, 0, 0, nullptr), 1827);
  q->Release();
}

}  // namespace
