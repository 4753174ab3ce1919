// The TCP thread's owner, published before its start-up, and its stop: a thread that does not end
// within the wait is reported and its object kept (the thread still uses it); a later stop
// completes once the thread has ended.
#include <chrono>
#include <future>

#include "RouteTestSupport.h"
#include "transport/TcpIpConnection.h"

using namespace routetest;

namespace {

class TcpThreadTest : public RouteFixture {};

TEST_F(TcpThreadTest, StopThatTimesOutKeepsTheThreadAndALaterStopEndsIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  CTcpThread thread;
  thread.SetSysSrv(&service);
  thread.onOwnerCreated = [&](CTcpIpConnection* owner) {
    owner->SetListenPorts(0, 0);
    entered.set_value();
    released.wait();  // a start-up that hangs
  };
  ASSERT_TRUE(thread.Start());
  entered.get_future().wait();

  EXPECT_FALSE(thread.Stop(50));
  EXPECT_FALSE(thread.Stop(50));  // still running; the stop message is not posted twice
  release.set_value();
  EXPECT_TRUE(thread.Stop(CTcpThread::kWaitForever));
  EXPECT_EQ(thread.GetTcpIpConnection(), nullptr);
  EXPECT_TRUE(thread.Stop(10));  // nothing left to stop
}

TEST_F(TcpThreadTest, StopOfARunningThreadEndsItWithinTheWait) {
  CTcpThread thread;
  thread.SetSysSrv(&service);
  thread.onOwnerCreated = [](CTcpIpConnection* owner) { owner->SetListenPorts(0, 0); };
  std::promise<void> running;
  thread.onRunning = [&] { running.set_value(); };
  ASSERT_TRUE(thread.Start());
  ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(service.waitEvent);
  EXPECT_NE(thread.GetTcpIpConnection(), nullptr);
  EXPECT_TRUE(thread.Stop(120000));
  EXPECT_EQ(thread.GetTcpIpConnection(), nullptr);
}

// The owner is published before its start-up opens the listeners and sets the wait event: the
// start, which goes on once the event is set, and a client that connects through a listener find
// it (a local client once read the loopback address of a missing owner, 1799).
TEST_F(TcpThreadTest, TheOwnerIsPublishedBeforeItsStartUpSetsTheWaitEvent) {
  CTcpThread thread;
  thread.SetSysSrv(&service);
  thread.onOwnerCreated = [](CTcpIpConnection* owner) { owner->SetListenPorts(0, 0); };
  std::promise<CTcpIpConnection*> atEvent;
  service.onWaitEvent = [&] { atEvent.set_value(thread.GetTcpIpConnection()); };
  ASSERT_TRUE(thread.Start());
  auto published = atEvent.get_future();
  ASSERT_EQ(published.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(published.get(), nullptr);
  EXPECT_TRUE(thread.Stop(120000));
}

}  // namespace
