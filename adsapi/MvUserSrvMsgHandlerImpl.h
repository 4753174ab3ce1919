// CMvUserSrvMsgHandlerImpl: the child side of the semaphore-kind user-server channel. Init
// creates the 8-byte shared memory "/mvm_<base>" (word 0 the message id, word 1 the result), then
// the request semaphore "/mvq_<base>" and, last, the response semaphore "/mvs_<base>", for which
// the controller polls. GetMessage waits on the request semaphore; SendResponse writes the result
// and posts the response semaphore. The names stay when the queue goes; the controller removes
// them before its next start.
#pragma once

#include <semaphore.h>

#include <string>

#include "adsapi/MvComObject.h"
#include "adsapi/MvServer.h"

class CMvUserSrvMsgHandlerImpl : public CComObjectRootEx<CComMultiThreadModel>,
                                 public IMvServerMsgQueue,
                                 public IMvServerMessageQueue {
 public:
  CMvUserSrvMsgHandlerImpl() = default;
  ~CMvUserSrvMsgHandlerImpl() override;

  void* InternalQuery(const _GUID& iid);

  HRESULT Init(const char* name) override;
  HRESULT GetMessage(int& id) override;
  HRESULT SendResponse(int result) override;

  HRESULT QueueInit(char* name) override;
  HRESULT QueueGetMessage(MvServerMsgId* id) override;
  HRESULT QueueSendResponse(int result) override;
  HRESULT QueueSetInitParameter(char* name, char* value) override;

 private:
  void Close();

  sem_t* m_req = nullptr;
  sem_t* m_res = nullptr;
  int m_shm = -1;
  std::string m_name;
  volatile uint32_t* m_map = nullptr;
};
