// The exported entry points of libMvSystem (C linkage, every result an HRESULT).
#pragma once

#include "adsapi/MvAdsInterfaces.h"
#include "adsapi/MvServer.h"

#define MV_EXPORT __attribute__((visibility("default")))

extern "C" {
MV_EXPORT HRESULT CreateMvSystemObject(const _GUID* clsid, const _GUID* iid, void** out);
MV_EXPORT HRESULT CreateAdsServer(IMvAdsServer** out);
MV_EXPORT HRESULT CreateAdsClient(IMvAdsClient** out);
MV_EXPORT HRESULT CreateMvServerMsgQueue(IMvServerMsgQueue** out);
MV_EXPORT HRESULT CreateMvServerMsgQueueEx(IMvServerMsgQueue** out, const _GUID* clsid);
MV_EXPORT HRESULT AdsInitialize();
MV_EXPORT HRESULT AdsShutdown();
}
