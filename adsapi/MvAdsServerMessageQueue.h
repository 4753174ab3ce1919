// CMvAdsServerMessageQueue: the child side of the ADS-write user-server channel. The program sets
// "Address" (the router address and the controller's AMS port, as given after "-umRuntime=" on
// its command line), then QueueInit opens an AMS port and registers it with the controller by an
// ADS Write of index group 1. Each lifecycle message then arrives as a Write whose index group
// is the message id; it stays unanswered until the program's QueueSendResponse. Only writes from
// the controller's port on this router's NetId are taken as messages.
#pragma once

#include <memory>
#include <string>

#include "adsapi/MvComObject.h"
#include "adsapi/MvServer.h"
#include "ams/ads/AdsSync.h"
#include "platform/OsUserEvent.h"

class CMvAdsServerMessageQueue : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IMvServerMsgQueue2,
                                 public IMvServerMessageQueue {
 public:
  // The queue's AMS port: a blocking client whose Write indications carry the messages.
  class AdsClient : public CAdsSync {
   public:
    explicit AdsClient(CMvAdsServerMessageQueue* queue) : CAdsSync(0, 0, nullptr), m_queue(queue) {}
    ~AdsClient() override { AmsDisconnect(); }
    void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                     uint32_t length, void* data) override;
    void AmsDispatch(AmsCmd* frame) override;
    void SetWaitTime(uint32_t ms) { m_nTimeout = ms; }

   private:
    CMvAdsServerMessageQueue* m_queue;
  };

  CMvAdsServerMessageQueue();
  ~CMvAdsServerMessageQueue() override;

  void* InternalQuery(const _GUID& iid);

  HRESULT Init(const char* name) override;
  HRESULT GetMessage(int& id) override;
  HRESULT SendResponse(int result) override;
  HRESULT SetInitParameter(const char* name, const char* value) override;

  HRESULT QueueInit(char* name) override;
  HRESULT QueueGetMessage(MvServerMsgId* id) override;
  HRESULT QueueSendResponse(int result) override;
  HRESULT QueueSetInitParameter(char* name, char* value) override;

 private:
  void OnWrite(AdsClient& port, const AmsAddr_& source, uint32_t invokeId, uint32_t group);

  std::string m_name;
  uint16_t m_controllerPort = 0;
  bool m_pending = false;
  bool m_taken = false;
  uint32_t m_msgId = 0;
  AmsAddr_ m_sender;
  uint32_t m_invokeId = 0;
  // Guards the pending message: m_pending, m_taken, m_msgId, m_sender and m_invokeId.
  OS_USER_CRITICAL_SECTION m_cs;
  OS_USER_EVENT_HANDLE m_event;
  AdsClient* m_client = nullptr;
};
