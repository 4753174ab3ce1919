// CMvServerMessageQueueFactory: creates child-side message queues by kind (0 semaphores and
// shared memory, 1 or 2 ADS). It has no state of its own.
#pragma once

#include "adsapi/MvComObject.h"
#include "adsapi/MvServer.h"

class CMvServerMessageQueueFactory
    : public CComObjectRootEx<CComMultiThreadModel>,
      public CComCoClass<CMvServerMessageQueueFactory, &CLSID_MvServerMessageQueueFactory>,
      public IMvServerMessageQueueFactory {
 public:
  void* InternalQuery(const _GUID& iid);
  HRESULT CreateMessageQueue(MvServerMessageQueueType type, IMvServerMessageQueue** out) override;
};
