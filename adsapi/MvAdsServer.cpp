// The ADS server object (see MvAdsServer.h).
#include "adsapi/MvAdsServer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "ams/ads/AdsLog.h"

namespace {
// Answered when the program has set no sink that could take the request.
constexpr uint32_t ERR_NOT_READY = 1799;
// Answered when an asynchronous sink refuses a request, and for notification requests that no
// asynchronous sink accepts.
constexpr uint32_t ERR_NOT_SUPPORTED = 1793;
// 0x71B is 1819; ConnectAs returns it when the program passes neither kind of sink.
constexpr HRESULT HR_WRONG_INTERFACE = static_cast<HRESULT>(0x9811071Bu);

// Exchanges a counted pointer. The new reference is taken first and the old one released last,
// when the slot already holds the new value, so a Release that ends the old sink cannot leave a
// dangling pointer in the slot.
template <class I>
void Swap(I*& slot, I* next) {
  if (slot == next) return;
  if (next) next->AddRef();
  I* old = slot;
  slot = next;
  if (old) old->Release();
}
}  // namespace

// Doubles percent signs so that the text can serve as a format string and prints as written. On
// false the output is unfinished and has no terminator, so it must not be used. size must be at
// least 1, as the terminator is written even for an empty text.
bool MvEscapeLogText(const char* text, char* out, size_t size) {
  size_t n = 0;
  for (const char* p = text; *p; ++p) {
    size_t need = *p == '%' ? 2 : 1;
    // The comparison keeps one byte for the terminator. With size 4, "ab%" fails, since 2 used and
    // 2 needed leave no room for the zero; with size 5 it fits as "ab%%".
    if (n + need >= size) return false;
    out[n++] = *p;
    if (*p == '%') out[n++] = '%';
  }
  out[n] = 0;
  return true;
}

CMvAdsServer::CMvAdsServer() : CAdsWnd(0, 0, "MvAdsServer Object") {}

CMvAdsServer::~CMvAdsServer() {
  // The receive thread ends before the sinks go.
  AmsDisconnect();
  // The optional interfaces were obtained by their own queries and hold their own references, so
  // each pointer is released separately, even if all belong to one sink object.
  if (m_syncSink) m_syncSink->Release();
  if (m_async3) m_async3->Release();
  if (m_async2) m_async2->Release();
  if (m_asyncSink) m_asyncSink->Release();
}

// Returns the base that matches the id without adding a reference. The four server versions share
// one table, which requires that slots are only ever appended.
void* CMvAdsServer::InternalQuery(const _GUID& iid) {
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  if (IsEqualGUID(iid, IID_IMvAdsServer) || IsEqualGUID(iid, IID_IMvAdsServer2) ||
      IsEqualGUID(iid, IID_IMvAdsServer3) || IsEqualGUID(iid, IID_IMvAdsServer4))
    return static_cast<IMvAdsServer4*>(this);
  // Lets the program's asynchronous sink obtain the interface through which it sends its answers.
  if (IsEqualGUID(iid, IID_IMvAdsAsyncRes)) return static_cast<IMvAdsAsyncRes*>(this);
  if (IsEqualGUID(iid, IID_IMvReportLog)) return static_cast<IMvReportLog*>(this);
  if (IsEqualGUID(iid, IID_IMvAdsHelper)) return static_cast<IMvAdsHelper*>(this);
  return nullptr;
}

// ---- IMvAdsServer4 ----

HRESULT CMvAdsServer::ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                                IMvAdsAsyncRes** response, tagVARIANT bufferSize,
                                tagVARIANT queueSize) {
  // Only the conversion of the sizes differs from the int form.
  return ConnectAs(port, syncSink, asyncSink, response, VariantToInt(bufferSize),
                   VariantToInt(queueSize));
}

HRESULT CMvAdsServer::ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                                IMvAdsAsyncRes** response, int bufferSize, int queueSize) {
  uint16_t p = static_cast<uint16_t>(port);
  int ok = 0;
  if (queueSize < 1)
    ok = AmsConnect(p, bufferSize < 1 ? 4096u : static_cast<uint32_t>(bufferSize), 80);
  else if (bufferSize >= 1)
    ok = AmsConnect(p, static_cast<uint32_t>(bufferSize), static_cast<uint32_t>(queueSize));
  if (!ok) {
    uint32_t e = AmsGetLastError();
    if (e != 0) return AdsErrorToHResult(e);
  }
  if (syncSink == nullptr && asyncSink == nullptr) return HR_WRONG_INTERFACE;
  // The sinks are counted, so the program may release its own references after this call. A null
  // syncSink clears an earlier one.
  Swap(m_syncSink, syncSink);
  // The response interface is this same object with an extra reference. A sink that stores it
  // keeps the server alive, so it has to release it before the server can be destroyed.
  if (response)
    static_cast<IMvAdsServer4*>(this)->QueryInterface(IID_IMvAdsAsyncRes,
                                                      reinterpret_cast<void**>(response));
  if (asyncSink == nullptr) return S_OK;
  Swap(m_asyncSink, asyncSink);
  // The optional interfaces belong to one particular sink, so the old ones are dropped and the new
  // sink is asked again. Keeping them would send confirmations to the previous sink.
  if (m_async2) m_async2->Release();
  m_async2 = nullptr;
  // A failed query may leave something in the pointer, and the callbacks test only for null, so it
  // is reset here.
  if (asyncSink->QueryInterface(IID_IMvAdsAsync2, reinterpret_cast<void**>(&m_async2)) < 0)
    m_async2 = nullptr;
  if (m_async3) m_async3->Release();
  m_async3 = nullptr;
  if (asyncSink->QueryInterface(IID_IMvAdsAsync3, reinterpret_cast<void**>(&m_async3)) < 0)
    m_async3 = nullptr;
  return S_OK;
}

HRESULT CMvAdsServer::get_Synchronize(short* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_synchronize ? -1 : 0;
  return S_OK;
}

HRESULT CMvAdsServer::put_Synchronize(short value) {
  // Any nonzero value counts as true, so 1 and -1 act alike and both read back as -1.
  m_synchronize = value != 0;
  return S_OK;
}

// S_FALSE is not negative, so a caller that tests only for errors does not take an unsuccessful
// disconnect for one. The sinks stay referenced until they are replaced or the object ends.
HRESULT CMvAdsServer::Disconnect() { return AmsDisconnect() ? S_OK : S_FALSE; }

// ---- IMvAdsAsyncRes ----

HRESULT CMvAdsServer::WriteRes(AmsAddr_* addr, int invokeId, int result) {
  // The program calls the Res methods to answer a request its asynchronous sink accepted. It must
  // pass the address and invokeId it got there, because the requester finds its pending request by
  // them.
  if (addr == nullptr) return E_POINTER;
  return AdsErrorToHResult(AdsWriteRes(*addr, invokeId, result));
}

HRESULT CMvAdsServer::ReadRes(AmsAddr_* addr, int invokeId, int result, int length, void* data) {
  if (addr == nullptr) return E_POINTER;
  // Refused before anything is sent, so the request is still open and can be answered with a
  // proper length.
  if (length < 0) return E_INVALIDARG;
  return AdsErrorToHResult(AdsReadRes(*addr, invokeId, result, length, data));
}

HRESULT CMvAdsServer::ReadWriteRes(AmsAddr_* addr, int invokeId, int result, int length,
                                   void* data) {
  if (addr == nullptr) return E_POINTER;
  if (length < 0) return E_INVALIDARG;
  return AdsErrorToHResult(AdsReadWriteRes(*addr, invokeId, result, length, data));
}

HRESULT CMvAdsServer::WriteControlRes(AmsAddr_* addr, int invokeId, int result) {
  if (addr == nullptr) return E_POINTER;
  return AdsErrorToHResult(AdsWriteControlRes(*addr, invokeId, result));
}

HRESULT CMvAdsServer::ReadStateRes(AmsAddr_* addr, int invokeId, int result, int adsState,
                                   int deviceState, int length, void* data) {
  // length and data are not sent, since the ADS answer to a state request has fields only for the
  // result and the two states.
  if (addr == nullptr) return E_POINTER;
  return AdsErrorToHResult(AdsReadStateRes(*addr, invokeId, result, static_cast<uint16_t>(adsState),
                                           static_cast<uint16_t>(deviceState)));
}

HRESULT CMvAdsServer::ReadDeviceInfoRes(AmsAddr_* addr, int invokeId, int result, char* name,
                                        AdsVersion* version) {
  if (addr == nullptr) return E_POINTER;
  // A missing version is answered as zeros and a missing name as an empty string, so a sink can
  // send an error result without preparing either.
  AdsVersion v{};
  if (version) v = *version;
  return AdsErrorToHResult(AdsReadDeviceInfoRes(*addr, invokeId, result, name ? name : "", v));
}

HRESULT CMvAdsServer::AddDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result,
                                               int handle) {
  if (addr == nullptr) return E_POINTER;
  // The handle is chosen by the program's sink, and the requester will pass it back to delete the
  // notification.
  return AdsErrorToHResult(AdsAddDeviceNotificationRes(*addr, invokeId, result, handle));
}

HRESULT CMvAdsServer::DelDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result) {
  if (addr == nullptr) return E_POINTER;
  return AdsErrorToHResult(AdsDelDeviceNotificationRes(*addr, invokeId, result));
}

// Despite its place among the answers this sends a request of its own, carrying samples to a
// subscriber. Its outcome arrives in AdsDeviceNotificationCon.
HRESULT CMvAdsServer::DeviceNotificationRes(AmsAddr_* addr, int invokeId, int length,
                                            AdsNotificationStream* stream) {
  if (addr == nullptr || stream == nullptr) return E_POINTER;
  if (length < 0) return E_INVALIDARG;
  return AdsErrorToHResult(AdsDeviceNotificationReq(*addr, invokeId, length, stream));
}

// Samples of blocking notifications exist only on the client side, so the server fills the slot
// and refuses the call.
HRESULT CMvAdsServer::AdsSyncNotificationRes(AmsAddr_*, AdsNotificationHeader2*, unsigned int) {
  return E_NOTIMPL;
}

// ---- IMvReportLog ----

HRESULT CMvAdsServer::ReportLog(int level, char* deviceName, char* text) {
  if (deviceName == nullptr || text == nullptr) return E_POINTER;
  // A name of 20 characters is cut to its first 16, and the explicit zero closes it because
  // strncpy does not in that case.
  strncpy(m_deviceName, deviceName, 16);
  m_deviceName[16] = 0;
  char fmt[CAdsLog::kMaxFormat + 1];
  // An escaped text that does not fit is reported as an error and nothing is logged.
  if (!MvEscapeLogText(text, fmt, sizeof(fmt))) return AdsErrorToHResult(1803);
  return AdsErrorToHResult(AdsReportLog(static_cast<uint32_t>(level), fmt));
}

const char* CMvAdsServer::AdsGetDeviceName() { return m_deviceName; }

// ---- IMvAdsHelper ----

HRESULT CMvAdsServer::GetAmsAddr(AmsAddr_* out) {
  // The server has one port, so the helpers read it directly, without the choice between two ports
  // that the client has to make.
  if (out == nullptr) return E_POINTER;
  *out = AmsGetAddr();
  return S_OK;
}

HRESULT CMvAdsServer::GetPort(int* out) {
  if (out == nullptr) return E_POINTER;
  *out = AmsGetPort();
  return S_OK;
}

HRESULT CMvAdsServer::GetNetId(AmsNetId_* out) {
  if (out == nullptr) return E_POINTER;
  *out = AmsGetNetId();
  return S_OK;
}

HRESULT CMvAdsServer::GetPortType(int* out) {
  if (out == nullptr) return E_POINTER;
  *out = AmsGetPortType();
  return S_OK;
}

// ---- indications ----

void CMvAdsServer::OnAmsReceive(AmsCmd* frame) { CAdsWnd::OnAmsReceive(frame); }

// The indications share one pattern. An asynchronous sink comes first: if it returns a negative
// value, the error is answered here; otherwise the sink owes the answer. Without one the sync sink
// is called and its result sent at once. A sink that has already answered must not return a
// negative value, or the requester gets two answers.
void CMvAdsServer::AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) {
  AmsAddr_ a = source;
  AdsVersion v{};
  if (m_asyncSink) {
    if (m_asyncSink->ReadDeviceInfo(&a, invokeId) < 0)
      AdsReadDeviceInfoRes(source, invokeId, ERR_NOT_SUPPORTED, "", v);
    return;
  }
  // A request without any sink is still answered, so that the requester does not wait for its
  // timeout.
  if (!m_syncSink) {
    AdsReadDeviceInfoRes(source, invokeId, ERR_NOT_READY, "", v);
    return;
  }
  // The sink allocates the name and the server frees it, after the copy in field has been sent.
  char* name = nullptr;
  uint32_t rc = HResultToAdsError(m_syncSink->ReadDeviceInfo(&name, &v));
  char field[16] = {};
  // At most 15 characters are copied into the zeroed 16-byte field, so it stays terminated. On an
  // error the name is sent empty.
  if (rc == 0 && name) strncpy(field, name, 15);
  AdsReadDeviceInfoRes(source, invokeId, rc, field, v);
  MvFreeLengthPrefixedString(name);
}

void CMvAdsServer::AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                                      uint16_t deviceState, uint32_t length, void* data) {
  AmsAddr_ a = source;
  if (m_asyncSink) {
    // From here on the sink may answer during the call or later from another place, as the source
    // and invokeId are all it needs.
    if (m_asyncSink->WriteControl(&a, invokeId, adsState, deviceState, length, data) < 0)
      AdsWriteControlRes(source, invokeId, ERR_NOT_SUPPORTED);
    return;
  }
  uint32_t rc =
      m_syncSink ? HResultToAdsError(m_syncSink->WriteControl(adsState, deviceState, length, data))
                 : ERR_NOT_READY;
  AdsWriteControlRes(source, invokeId, rc);
}

void CMvAdsServer::AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId) {
  AmsAddr_ a = source;
  if (m_asyncSink) {
    if (m_asyncSink->ReadState(&a, invokeId) < 0)
      AdsReadStateRes(source, invokeId, ERR_NOT_SUPPORTED, 0, 0);
    return;
  }
  if (!m_syncSink) {
    AdsReadStateRes(source, invokeId, ERR_NOT_READY, 0, 0);
    return;
  }
  // The sink is offered no room for extra state data, and only the two states are used afterwards.
  int adsState = 0, deviceState = 0, length = 0;
  void* data = nullptr;
  uint32_t rc = HResultToAdsError(m_syncSink->ReadState(&adsState, &deviceState, &length, &data));
  // States are sent as 16-bit values, also when the sink reports an error.
  AdsReadStateRes(source, invokeId, rc, static_cast<uint16_t>(adsState),
                  static_cast<uint16_t>(deviceState));
}

void CMvAdsServer::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                               uint32_t offset, uint32_t length, void* data) {
  AmsAddr_ a = source;
  if (m_asyncSink) {
    if (m_asyncSink->Write(&a, invokeId, group, offset, length, data) < 0)
      AdsWriteRes(source, invokeId, ERR_NOT_SUPPORTED);
    return;
  }
  // The sync sink's result is turned back into an ADS error number, which is what the answer frame
  // carries.
  uint32_t rc = m_syncSink ? HResultToAdsError(m_syncSink->Write(group, offset, length, data))
                           : ERR_NOT_READY;
  AdsWriteRes(source, invokeId, rc);
}

void CMvAdsServer::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                              uint32_t offset, uint32_t length) {
  AmsAddr_ a = source;
  if (m_asyncSink) {
    if (m_asyncSink->Read(&a, invokeId, group, offset, length) < 0)
      AdsReadRes(source, invokeId, ERR_NOT_SUPPORTED, 0, nullptr);
    return;
  }
  if (!m_syncSink) {
    AdsReadRes(source, invokeId, ERR_NOT_READY, 0, nullptr);
    return;
  }
  // A length that no answer frame can carry is refused before any buffer is lent.
  if (length > kMvAdsServerMaxReadLength) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  // malloc(0) may return null, which would be mistaken for lack of memory, so a read of length 0
  // gets one byte.
  void* buffer = malloc(length ? length : 1);
  if (!buffer) {
    AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  int got = 0;
  uint32_t rc =
      HResultToAdsError(m_syncSink->ReadEx(group, offset, static_cast<int>(length), buffer, &got));
  // The sink's count is not taken on faith: for a read of 8 bytes, 12 becomes 8 and -1 becomes 0.
  // Without the limit the answer would be read from beyond the buffer.
  uint32_t n = got < 0 ? 0 : static_cast<uint32_t>(got);
  if (n > length) n = length;
  AdsReadRes(source, invokeId, rc, n, buffer);
  // The buffer is released only after the answer call, which reads from it.
  free(buffer);
}

void CMvAdsServer::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                   void* data) {
  AmsAddr_ a = source;
  if (m_asyncSink) {
    if (m_asyncSink->ReadWrite(&a, invokeId, group, offset, readLength, writeLength, data) < 0)
      AdsReadWriteRes(source, invokeId, ERR_NOT_SUPPORTED, 0, nullptr);
    return;
  }
  if (!m_syncSink) {
    AdsReadWriteRes(source, invokeId, ERR_NOT_READY, 0, nullptr);
    return;
  }
  // Only readLength decides the size of an allocation here; the write data already lies in the
  // received request.
  if (readLength > kMvAdsServerMaxReadLength) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  void* buffer = malloc(readLength ? readLength : 1);
  if (!buffer) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  int got = 0;
  uint32_t rc =
      HResultToAdsError(m_syncSink->ReadWrite(group, offset, static_cast<int>(readLength), buffer,
                                              static_cast<int>(writeLength), data, &got));
  // The same limits as in AdsReadInd keep the answer within the buffer.
  uint32_t n = got < 0 ? 0 : static_cast<uint32_t>(got);
  if (n > readLength) n = readLength;
  AdsReadWriteRes(source, invokeId, rc, n, buffer);
  free(buffer);
}

// Only an asynchronous sink can take a notification. With a sync sink, with no sink, or after a
// refusal the requester gets 1793 and the handle 0, so "no sink" is not reported as 1799 here.
void CMvAdsServer::AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                               uint32_t group, uint32_t offset,
                                               AdsNotificationAttrib attrib) {
  AmsAddr_ a = source;
  if (m_asyncSink && m_asyncSink->AddDeviceNotification(&a, invokeId, group, offset, &attrib) >= 0)
    return;
  AdsAddDeviceNotificationRes(source, invokeId, ERR_NOT_SUPPORTED, 0);
}

void CMvAdsServer::AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                               uint32_t handle) {
  AmsAddr_ a = source;
  // When the sink accepts, it must confirm the deletion itself through DelDeviceNotificationRes.
  if (m_asyncSink && m_asyncSink->DelDeviceNotification(&a, invokeId, handle) >= 0) return;
  AdsDelDeviceNotificationRes(source, invokeId, ERR_NOT_SUPPORTED);
}

// Passes on samples sent to this server. Notifications are not answered in ADS, so the sink's
// result is ignored, and without a sink they are dropped.
void CMvAdsServer::AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                            uint32_t length, AdsNotificationStream* stream) {
  AmsAddr_ a = source;
  if (m_asyncSink)
    m_asyncSink->DeviceNotification(&a, invokeId, length, stream);
  else if (m_syncSink)
    m_syncSink->DeviceNotification(&a, length, stream);
}

// Confirms a stream that DeviceNotificationRes sent. It reaches only sinks that offered
// IMvAdsAsync2 when ConnectAs asked.
void CMvAdsServer::AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                            uint32_t result) {
  AmsAddr_ a = source;
  if (m_async2) m_async2->DeviceNotificationCon(&a, invokeId, result);
}

void CMvAdsServer::AmsOnSystemStartStop(int start) {
  // Any nonzero start is reduced to 1, which keeps it apart from the 2 that AmsOnSystemRemoved
  // reports through the same slot.
  if (m_async3) m_async3->OnSystemStartStop(start ? 1 : 0);
}

void CMvAdsServer::AmsOnSystemRemoved() {
  if (m_async3) m_async3->OnSystemStartStop(2);
}
