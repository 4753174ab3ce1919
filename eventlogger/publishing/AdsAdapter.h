// AdsAdapter: an AMS/ADS port of the event logger (port 130 towards the real-time logger, port
// 132 for clients). It is an ADS server endpoint whose indications and confirmations go to its
// user (IAdsAdaptee) first and to the ADS base when the user leaves them. Outgoing requests and
// responses are held in a queue while the port is disabled, and requests also while the router's
// mailbox is full; enabling the port sends them again in their order. Only the service enables
// and disables the port: the router's system start and stop commands do not reach it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "ams/endpoints/AdsR3.h"
#include "eventlogger/publishing/IAdsAdapter.h"

namespace MvEventLoggerUm {

class AdsAdapter
    : public CAdsR3,
      public MvEventLoggerCommon::MvSingleInterfaceObject<IAdsAdapter, IID_IAdsAdapter> {
 public:
  // The most calls the queue holds; one more is refused with 1282.
  static constexpr size_t kQueueLimit = 1024;
  static constexpr int kMailboxFull = 1282;

  // A call held in the queue; executing it calls the adapter's operation again.
  struct AdsCmd {
    virtual ~AdsCmd() = default;
    virtual void Execute(AdsAdapter* adapter) = 0;
  };

  AdsAdapter(uint16_t port, int connect, const char* name);
  ~AdsAdapter() override;

  bool IsConnected() override;
  bool Connect() override;
  bool Disconnect() override;
  void EnableAmsPort() override;
  void DisableAmsPort() override;
  // The adaptee is not counted; a user that goes away first calls Adapt(nullptr), which waits
  // for the indications and confirmations that other threads run in it (not for one of the
  // calling thread: a user can go away inside its own indication).
  void Adapt(IAdsAdaptee* adaptee) override;
  void* AdsAlloc(uint32_t size) override;
  void AdsFree(void* p) override;

  int AdsReadReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                 uint32_t length) override;
  int AdsWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length, const void* data) override;
  int AdsReadWriteReq(const AmsAddr_& target, uint32_t invokeId, uint32_t group, uint32_t offset,
                      uint32_t readLength, uint32_t writeLength, const void* data) override;
  int AdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId, uint32_t length,
                               const AdsNotificationStream* stream) override;
  int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                 const void* data) override;
  int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) override;
  int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;
  int AdsAddDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                  uint32_t handle) override;
  int AdsDelDeviceNotificationRes(const AmsAddr_& target, uint32_t invokeId,
                                  uint32_t result) override;
  // Every response of the port, the user's and those the ADS base gives itself (device info,
  // state, the add and delete notification answers): one that meets the disabled port is held in
  // the queue and sent once the port is enabled, as it is the only answer its client gets.
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override;

  void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;
  void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override;
  void AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                   uint32_t handle) override;
  void AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, uint32_t length,
                  void* data) override;
  void AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) override;
  void AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result, uint32_t length,
                       void* data) override;
  void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                uint32_t result) override;

  AmsAddr_ GetAmsAddress() override;
  int64_t GetAdsTime() override;

  void AmsDispatch(AmsCmd* frame) override;
  bool AmsPortEnabled() override;

  // Number of calls waiting in the queue.
  size_t QueuedCalls();

 private:
  // Appends a call: 0, or 1282 when the queue is full. A call queued because the port was
  // disabled (`forDisabledPort`) runs at once instead when the port has been enabled since its
  // caller looked: the enable's replay has taken the queue already.
  int Enqueue(std::unique_ptr<AdsCmd> cmd, bool forDisabledPort);
  // Takes the first queued call and executes it outside the lock.
  void DequeueAdsReq();
  // Whether a request with this send result goes to the queue.
  bool QueueRequest(int result);
  // Whether a send failed because the port was disabled after the caller looked.
  bool DisabledMeanwhile(int result);

  // Calls the adaptee, when there is one, as call(adaptee); Adapt waits for the calls that run.
  template <class F>
  void CallAdaptee(F call);

  std::mutex m_adapteeLock;               // guards m_adaptee and m_adapteeCalls
  std::condition_variable m_adapteeIdle;  // a call of the adaptee ended
  IAdsAdaptee* m_adaptee = nullptr;
  long m_adapteeCalls = 0;  // calls of the adaptee that run
  std::atomic<uint32_t> m_connected{0};
  std::shared_mutex m_queueLock;  // guards m_queue; an enable sets m_enabled under it
  std::list<std::unique_ptr<AdsCmd>> m_queue;
  std::atomic<bool> m_enabled{false};
};

}  // namespace MvEventLoggerUm
