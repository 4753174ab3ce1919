// The queue factory (see MvServerMessageQueueFactory.h).
#include "adsapi/MvServerMessageQueueFactory.h"

#include <new>

#include "adsapi/MvAdsServerMessageQueue.h"
#include "adsapi/MvUserSrvMsgHandlerImpl.h"

// Turns a queue kind into a new child-side queue object and hands it out as IMvServerMessageQueue,
// with one reference that the caller owns. An unknown kind is refused before anything is
// allocated, and out is written on success alone.
void* CMvServerMessageQueueFactory::InternalQuery(const _GUID& iid) {
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  if (IsEqualGUID(iid, IID_IMvServerMessageQueueFactory))
    return static_cast<IMvServerMessageQueueFactory*>(this);
  return nullptr;
}

HRESULT CMvServerMessageQueueFactory::CreateMessageQueue(MvServerMessageQueueType type,
                                                         IMvServerMessageQueue** out) {
  if (out == nullptr) return E_POINTER;
  IMvServerMessageQueue* q = nullptr;
  if (type == MvServerMessageQueueAds || type == MvServerMessageQueueAds2) {
    auto* p = new (std::nothrow) CComObject<CMvAdsServerMessageQueue>();
    q = p;
  } else if (type == MvServerMessageQueueSemaphore) {
    auto* p = new (std::nothrow) CComObject<CMvUserSrvMsgHandlerImpl>();
    q = p;
  } else {
    return E_INVALIDARG;
  }
  // A failed allocation stays null when converted to the interface pointer, so this one test
  // covers both branches.
  if (q == nullptr) return E_OUTOFMEMORY;
  q->AddRef();
  *out = q;
  return S_OK;
}
