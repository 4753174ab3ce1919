// CMvEventLoggerUm: the user-mode side of the link to the real-time event logger (AMS port 131
// of the local NetId), on the logger's port 130. It takes the real-time logger's writes (new
// messages, alarm changes and the start of its alarm handling in index group 100; export and
// clear requests of the history in index group 500, answered later with a result write) and
// hands them to the event handler; and it is the proxy through which the rest of the logger
// confirms and clears alarms, sends messages and relays client requests to the real-time logger.
//
// Only the real-time logger's own address may write to groups 100 and 500; every record is
// checked against the bytes that carried it before the handler sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "eventlogger/publishing/IAdsAdapter.h"
#include "eventlogger/base/IMvEventHandler.h"
#include "eventlogger/base/IMvEventLoggerRtProxy.h"
#include "eventlogger/base/MvFormatterInterfaces.h"

namespace MvEventLoggerUm {

class CMvEventLoggerUm : public IAdsAdaptee, public IMvEventLoggerRtProxy {
 public:
  static constexpr uint16_t kPeerPort = 131;
  static constexpr uint32_t kGroupEvents = 100;
  static constexpr uint32_t kGroupHistory = 500;

  // Takes a reference to each argument (the formatter may be null), registers as the adapter's
  // user and gives the handler this proxy.
  CMvEventLoggerUm(IAdsAdapter* adapter, IMvEventHandlerPriv* handler,
                   MvEventLoggerCommon::IMvFormatter* formatter);
  ~CMvEventLoggerUm() override;
  CMvEventLoggerUm(const CMvEventLoggerUm&) = delete;
  CMvEventLoggerUm& operator=(const CMvEventLoggerUm&) = delete;

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  // IAdsAdaptee
  void OnConnect() override;
  void AdsWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data, bool& handled) override;
  void AdsReadWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data,
                       bool& handled) override;
  void AdsWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                   bool& handled) override;
  void AdsReadWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result, uint32_t length,
                       void* data, bool& handled) override;

  // IMvEventLoggerRtProxy
  int32_t ConfirmAllAlarms() override;
  int32_t ConfirmAlarm(MvEventKey* key) override;
  int32_t ClearAllAlarms(bool flag) override;
  int32_t SendMessage(MvEventEntity* event) override;
  int32_t AdsLogMessage(uint16_t port, const AdsLogHeader* message, uint32_t length) override;
  int32_t ReadWrite(ICommandResponse* response, MvEventLoggerCommand command, int32_t format,
                    uint64_t length, const void* data) override;
  int32_t Write(ICommandResponse* response, MvEventLoggerCommand command, int32_t format,
                uint64_t length, const void* data) override;

  // Sends the result record of a history request (index group 500) to the real-time logger.
  void CmdResponse(uint32_t indexGroup, uint16_t command, uint16_t code, uint32_t result,
                   uint64_t length, const void* data);

  AmsAddr_ Peer();

 private:
  uint32_t OnEventWrite(uint16_t command, uint32_t length, const uint8_t* data);
  uint32_t OnHistoryWrite(const AmsAddr_& addr, uint32_t invokeId, uint32_t offset, uint32_t length,
                          const uint8_t* data);
  int32_t SendRecord(const std::vector<uint8_t>& record);
  int32_t Relay(bool readWrite, ICommandResponse* response, MvEventLoggerCommand command,
                int32_t format, uint64_t length, const void* data);
  uint16_t NextKey();

  std::atomic<uint32_t> m_refCount{0};
  std::mutex m_peerLock;  // guards m_peer
  AmsAddr_ m_peer{};
  IAdsAdapter* m_adapter;
  IMvEventHandlerPriv* m_handler;
  MvEventLoggerCommon::IMvFormatter* m_formatter;
  std::mutex m_pendingLock;  // guards m_pending
  std::map<uint16_t, ICommandResponse*> m_pending;
  std::atomic<uint32_t> m_counter{0};
  class CommandResponse;
  // Shared with the answers of history requests still under way; cut when the endpoint goes.
  struct ResponseLink {
    std::mutex lock;  // guards owner
    CMvEventLoggerUm* owner;
  };
  std::shared_ptr<ResponseLink> m_link;
};

}  // namespace MvEventLoggerUm
