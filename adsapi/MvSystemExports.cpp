// The exported entry points of libMvSystem: the class factory and the creators of the ADS server
// and client objects and of the child-side message queues. They keep no state; every call makes a
// new object whose one reference the caller owns.
#include "adsapi/MvSystemExports.h"

#include <new>

#include "adsapi/MvAdsClient.h"
#include "adsapi/MvAdsServer.h"
#include "adsapi/MvAdsServerMessageQueue.h"
#include "adsapi/MvServerMessageQueueFactory.h"
#include "adsapi/MvUserSrvMsgHandlerImpl.h"

namespace {
// Creates the object that a CLSID selects, or one of a fixed class where the entry point takes no
// CLSID. CreateMvSystemObject, CreateAdsServer and CreateAdsClient go through MvCreateObject with
// an interface id, while the message queue creators allocate the object themselves and return it
// as IMvServerMsgQueue. Null pointers are refused with E_POINTER before an object is made.
// AdsInitialize and AdsShutdown do nothing, and the creators do not depend on them.
constexpr HRESULT HR_NO_INTERFACE_ADS = static_cast<HRESULT>(0x9811071Au);
}

extern "C" {

MV_EXPORT HRESULT CreateMvSystemObject(const _GUID* clsid, const _GUID* iid, void** out) {
  if (clsid == nullptr || iid == nullptr || out == nullptr) return E_POINTER;
  if (IsEqualGUID(*clsid, CLSID_MvAdsServer)) return MvCreateObject<CMvAdsServer>(*iid, out);
  if (IsEqualGUID(*clsid, CLSID_MvAdsClient)) return MvCreateObject<CMvAdsClient>(*iid, out);
  if (IsEqualGUID(*clsid, CLSID_MvServerMsgQueue))
    return MvCreateObject<CMvUserSrvMsgHandlerImpl>(*iid, out);
  if (IsEqualGUID(*clsid, CLSID_MvServerAdsMsgQueue))
    return MvCreateObject<CMvAdsServerMessageQueue>(*iid, out);
  if (IsEqualGUID(*clsid, CLSID_MvServerMessageQueueFactory))
    return MvCreateObject<CMvServerMessageQueueFactory>(*iid, out);
  // An unknown class has its own result here, where CreateMvServerMsgQueueEx answers
  // E_NOINTERFACE. Neither writes to out in that case.
  return HR_NO_INTERFACE_ADS;
}

MV_EXPORT HRESULT CreateAdsServer(IMvAdsServer** out) {
  if (out == nullptr) return E_POINTER;
  // The cast holds because the interface id names the very type that out points to; the two must
  // be changed together.
  return MvCreateObject<CMvAdsServer>(IID_IMvAdsServer, reinterpret_cast<void**>(out));
}

MV_EXPORT HRESULT CreateAdsClient(IMvAdsClient** out) {
  if (out == nullptr) return E_POINTER;
  return MvCreateObject<CMvAdsClient>(IID_IMvAdsClient, reinterpret_cast<void**>(out));
}

MV_EXPORT HRESULT CreateMvServerMsgQueueEx(IMvServerMsgQueue** out, const _GUID* clsid) {
  if (out == nullptr || clsid == nullptr) return E_POINTER;
  if (IsEqualGUID(*clsid, CLSID_MvServerMsgQueue)) {
    auto* p = new (std::nothrow) CComObject<CMvUserSrvMsgHandlerImpl>();
    if (p == nullptr) return MV_E_OUTOFMEMORY;
    IMvServerMsgQueue* q = p;
    // This is the caller's reference. The object comes from a plain new, so no QueryInterface has
    // counted one yet.
    q->AddRef();
    *out = q;
    return S_OK;
  }
  if (IsEqualGUID(*clsid, CLSID_MvServerAdsMsgQueue)) {
    auto* p = new (std::nothrow) CComObject<CMvAdsServerMessageQueue>();
    if (p == nullptr) return MV_E_OUTOFMEMORY;
    IMvServerMsgQueue2* q = p;
    q->AddRef();
    *out = q;
    return S_OK;
  }
  return E_NOINTERFACE;
}

MV_EXPORT HRESULT CreateMvServerMsgQueue(IMvServerMsgQueue** out) {
  // A null out needs no test here, since the called function rejects it.
  return CreateMvServerMsgQueueEx(out, &CLSID_MvServerMsgQueue);
}

MV_EXPORT HRESULT AdsInitialize() { return S_OK; }

MV_EXPORT HRESULT AdsShutdown() { return S_OK; }

}  // extern "C"
