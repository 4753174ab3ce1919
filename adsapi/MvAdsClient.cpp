// The ADS client object (see MvAdsClient.h).
#include "adsapi/MvAdsClient.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "adsapi/MvAdsServer.h"
#include "ams/ads/AdsLog.h"

namespace {
// The low word is the ADS error number, 0x748 being 1864, and the set top bit makes the value
// negative, so the hr < 0 tests see a failure.
constexpr HRESULT HR_PORT_NOT_OPEN = static_cast<HRESULT>(0x98110748u);  // ADS error 1864
constexpr HRESULT HR_INVALID_SIZE = static_cast<HRESULT>(0x98110705u);   // ADS error 1797
constexpr HRESULT HR_BAD_TIMEOUT = static_cast<HRESULT>(0x98110747u);    // ADS error 1863

// ConnectTo takes an all-zero net id as "no target given", the same as a null pointer.
bool AllZero(const AmsNetId_& id) {
  for (uint8_t b : id.b)
    if (b) return false;
  return true;
}
}  // namespace

// The nothrow allocation can leave m_sync null. The object still exists then, and ConnectTo,
// EnsureSync and ReportLog turn the null into MV_E_OUTOFMEMORY where they need the blocking half.
CMvAdsClient::CMvAdsClient() : CAdsWnd(0, 0, nullptr), m_sync(new (std::nothrow) CMvAdsSyncHalf) {
  m_target.Clear();
}

CMvAdsClient::~CMvAdsClient() {
  // No answer reaches the sink once the destruction has begun.
  AmsDisconnect();
  // The blocking half delivers its samples through OnAdsDeviceNotification, which calls m_sink, so
  // it has to go before the sink is released.
  delete m_sync;
  if (m_sink) m_sink->Release();
}

// Each cast picks the base subobject whose slots the caller expects. The bases lie at different
// addresses, so returning a plain this would hand out the wrong table. No reference is added here.
void* CMvAdsClient::InternalQuery(const _GUID& iid) {
  // IUnknown is a base several times over, so one fixed base answers for it. COM compares objects
  // by this pointer, and it must be the same on every query.
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  // Three client ids share one pointer, which works only while the older versions' slots keep
  // their places in IMvAdsClient3.
  if (IsEqualGUID(iid, IID_IMvAdsClient) || IsEqualGUID(iid, IID_IMvAdsClient2) ||
      IsEqualGUID(iid, IID_IMvAdsClient3))
    return static_cast<IMvAdsClient3*>(this);
  if (IsEqualGUID(iid, IID_IMvAdsAsync)) return static_cast<IMvAdsAsync*>(this);
  if (IsEqualGUID(iid, IID_IMvAdsSync) || IsEqualGUID(iid, IID_IMvAdsSync2))
    return static_cast<IMvAdsSync2*>(this);
  if (IsEqualGUID(iid, IID_IMvAdsHelper)) return static_cast<IMvAdsHelper*>(this);
  if (IsEqualGUID(iid, IID_IMvReportLog)) return static_cast<IMvReportLog*>(this);
  return nullptr;
}

// ---- connecting ----

bool CMvAdsClient::ConnectPort(CAmsR3Port& port) {
  // m_bufferSize is -1 before ConnectTo and 0 when the caller gave no size, and both lead to the
  // defaults below. A queue size counts only together with a buffer size: 8192 and 0 connect with
  // 8192 and 80, while 0 and 200 connect with 4096 and 80.
  if (m_bufferSize >= 1)
    return port.AmsConnect(0, static_cast<uint32_t>(m_bufferSize),
                           m_queueSize >= 1 ? static_cast<uint32_t>(m_queueSize) : 80u) != 0;
  return port.AmsConnect(0xFFFF, 4096, 80) != 0;
}

// Called directly after a failed connect, before another call can change the last error. When no
// error was recorded it still returns a negative value, since a zero would tell the Ensure
// methods' callers that the port is open.
HRESULT CMvAdsClient::DemandConnectError() {
  uint32_t e = AmsGetLastError();
  return e ? AdsErrorToHResult(e) : HR_PORT_NOT_OPEN;
}

// The flag is set only after a successful connect, so a failed attempt is repeated by the next
// request. The port uses the sizes kept by ConnectTo, or the defaults if ConnectTo was not called.
HRESULT CMvAdsClient::EnsureAsync() {
  if (m_asyncConnected) return S_OK;
  if (!ConnectPort(*this)) return DemandConnectError();
  m_asyncConnected = true;
  return S_OK;
}

// Callers may use m_sync without a null test of their own once this has returned a value that is
// not negative.
HRESULT CMvAdsClient::EnsureSync() {
  if (m_sync == nullptr) return MV_E_OUTOFMEMORY;
  if (m_syncConnected) return S_OK;
  if (!ConnectPort(m_sync->Port())) return DemandConnectError();
  m_syncConnected = true;
  return S_OK;
}

HRESULT CMvAdsClient::ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink,
                                IMvAdsSync** sync, IMvAdsAsync** async, tagVARIANT bufferSize,
                                tagVARIANT queueSize) {
  // The VARIANT form only converts the two sizes; the connecting is done by the int overload.
  return ConnectTo(netId, port, sink, sync, async, VariantToInt(bufferSize),
                   VariantToInt(queueSize));
}

// Connects the wanted ports first, then sets the target, then the sink, and hands out the
// interfaces last, so a failed connect returns with the old target and sink still in place. The
// unsigned comparison of the port also refuses negative numbers, as -1 becomes 0xFFFFFFFF.
HRESULT CMvAdsClient::ConnectTo(const AmsNetId_* netId, int port, IMvAdsAsyncRes* sink,
                                IMvAdsSync** sync, IMvAdsAsync** async, int bufferSize,
                                int queueSize) {
  // A port that no AMS address can carry is refused before anything connects, so that the
  // object stays usable for a corrected call.
  if (static_cast<uint32_t>(port) > 0xFFFFu) return E_INVALIDARG;
  if (m_sync == nullptr) return MV_E_OUTOFMEMORY;
  // The sizes are kept in the object because a port this call leaves closed may be connected later
  // by EnsureAsync or EnsureSync and must then get the same sizes.
  m_queueSize = queueSize < 1 ? 0 : queueSize;
  m_bufferSize = bufferSize < 1 ? 0 : bufferSize;
  // These record what this call connected, as opposed to the members, which also cover earlier
  // calls. The undo step and the choice of the default net id depend on them.
  bool connectedAsync = false, connectedSync = false;
  // The asynchronous port is opened when its interface is wanted, or when neither interface is. A
  // caller that asks only for the blocking interface gets one port, and the other follows with its
  // first asynchronous request.
  if (async != nullptr || sync == nullptr) {
    if (!ConnectPort(*this)) {
      uint32_t e = AmsGetLastError();
      return e ? AdsErrorToHResult(e) : HR_PORT_NOT_OPEN;
    }
    m_asyncConnected = connectedAsync = true;
  }
  if (sync != nullptr) {
    if (!ConnectPort(m_sync->Port())) {
      uint32_t e = AmsGetLastError();
      // 1864 is the number inside HR_PORT_NOT_OPEN, so both failure paths report an unexplained
      // failure as a port that is not open.
      if (e == 0) e = 1864;
      // The asynchronous port opened above is closed again and its flag cleared, so that a later
      // request connects afresh instead of using a closed port.
      if (connectedAsync) {
        AmsDisconnect();
        m_asyncConnected = false;
      }
      return AdsErrorToHResult(e);
    }
    m_syncConnected = connectedSync = true;
  }
  // Without a net id the target is the local system, read from a port connected just now. One of
  // the two branches applies, because a null sync forces the asynchronous connect and a non-null
  // one the blocking connect.
  if (netId != nullptr && !AllZero(*netId))
    m_target.netId = *netId;
  else if (connectedAsync)
    m_target.netId = AmsGetNetId();
  else if (connectedSync)
    m_target.netId = m_sync->Port().AmsGetNetId();
  // The range check at the top guarantees that the cast loses nothing.
  m_target.port = static_cast<uint16_t>(port);
  // The new sink is referenced and stored before the old one is released, so m_sink does not point
  // to a sink whose last reference is gone. The same sink passed again changes no count.
  if (sink != m_sink) {
    if (sink) sink->AddRef();
    IMvAdsAsyncRes* old = m_sink;
    m_sink = sink;
    if (old) old->Release();
  }
  // IUnknown is inherited along several paths, so the query has to go through one named interface.
  // Each pointer handed out carries its own reference, which the caller releases.
  IMvAdsClient3* self = this;
  if (sync) self->QueryInterface(IID_IMvAdsSync, reinterpret_cast<void**>(sync));
  if (async) self->QueryInterface(IID_IMvAdsAsync, reinterpret_cast<void**>(async));
  return S_OK;
}

// The value follows the VARIANT_BOOL convention, where true is -1 and not 1.
HRESULT CMvAdsClient::get_Synchronize(short* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_synchronize ? -1 : 0;
  return S_OK;
}

HRESULT CMvAdsClient::put_Synchronize(short value) {
  // Only -1 switches the flag on; 0 and also 1 switch it off. The blocking half keeps its own
  // copy, which is brought into line here.
  m_synchronize = value == -1;
  if (m_sync) m_sync->SetSynchronize(m_synchronize);
  return S_OK;
}

// ---- IMvAdsAsync ----

#define MV_ASYNC_PROLOGUE(addr)            \
  if ((addr) == nullptr) return E_POINTER; \
  if (HRESULT hr_ = EnsureAsync(); hr_ < 0) return hr_

// The return value covers only the sending. The device's answer comes later through AdsWriteCon to
// the sink's WriteRes, with the same invokeId, which the program uses to match the two.
HRESULT CMvAdsClient::Write(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                            int length, void* data) {
  // Tested before the prologue, so a bad argument does not open a port.
  if (length < 0) return E_INVALIDARG;
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsWriteReq(*addr, invokeId, indexGroup, indexOffset, length, data));
}

// Carries no buffer, because the data arrives with the answer in the sink's ReadRes.
HRESULT CMvAdsClient::Read(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                           int length) {
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsReadReq(*addr, invokeId, indexGroup, indexOffset, length));
}

HRESULT CMvAdsClient::ReadWrite(AmsAddr_* addr, int invokeId, int indexGroup, int indexOffset,
                                int readLength, int writeLength, void* writeData) {
  // A write buffer is required even when writeLength is 0.
  if (writeData == nullptr) return E_POINTER;
  if (writeLength < 0) return E_INVALIDARG;
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsReadWriteReq(*addr, invokeId, indexGroup, indexOffset, readLength,
                                           writeLength, writeData));
}

// Both states are cut to 16 bits, the width of the fields in the ADS request, so 0x10005 goes out
// as 5.
HRESULT CMvAdsClient::WriteControl(AmsAddr_* addr, int invokeId, int adsState, int deviceState,
                                   int length, void* data) {
  if (length < 0) return E_INVALIDARG;
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsWriteControlReq(*addr, invokeId, static_cast<uint16_t>(adsState),
                                              static_cast<uint16_t>(deviceState), length, data));
}

HRESULT CMvAdsClient::ReadState(AmsAddr_* addr, int invokeId) {
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsReadStateReq(*addr, invokeId));
}

HRESULT CMvAdsClient::ReadDeviceInfo(AmsAddr_* addr, int invokeId) {
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsReadDeviceInfoReq(*addr, invokeId));
}

// The new handle comes back in the sink's AddDeviceNotificationRes. Samples then arrive as whole
// streams in DeviceNotificationRes, unlike those of the blocking overload, which come one at a
// time.
HRESULT CMvAdsClient::AddDeviceNotification(AmsAddr_* addr, int invokeId, int indexGroup,
                                            int indexOffset, AdsNotificationAttrib* attrib) {
  if (attrib == nullptr) return E_POINTER;
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(
      AdsAddDeviceNotificationReq(*addr, invokeId, indexGroup, indexOffset, *attrib));
}

// The handle is the one delivered by AddDeviceNotificationRes, and the outcome goes to
// DelDeviceNotificationRes.
HRESULT CMvAdsClient::DelDeviceNotification(AmsAddr_* addr, int invokeId, int handle) {
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsDelDeviceNotificationReq(*addr, invokeId, handle));
}

// Sends a notification stream to addr, the opposite direction to AdsDeviceNotificationInd, which
// receives one.
HRESULT CMvAdsClient::DeviceNotification(AmsAddr_* addr, int invokeId, int length,
                                         AdsNotificationStream* stream) {
  if (stream == nullptr) return E_POINTER;
  if (length < 0) return E_INVALIDARG;
  MV_ASYNC_PROLOGUE(addr);
  return AdsErrorToHResult(AdsDeviceNotificationReq(*addr, invokeId, length, stream));
}

#undef MV_ASYNC_PROLOGUE

// ---- IMvAdsSync2 ----

HRESULT CMvAdsClient::Write(int indexGroup, int indexOffset, int length, void* data) {
  // The blocking calls take no address. They go to m_target, so ConnectTo has to set it first;
  // EnsureSync opens the port but chooses no target.
  if (length < 0) return E_INVALIDARG;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  return AdsErrorToHResult(
      m_sync->AdsSyncWriteReq(m_target, indexGroup, indexOffset, length, data));
}

// All or nothing: if 8 bytes are asked for and 4 arrive, the result is HR_INVALID_SIZE, although
// the 4 bytes are already in data. Use ReadEx where a shorter answer is acceptable.
HRESULT CMvAdsClient::Read(int indexGroup, int indexOffset, int length, void* data) {
  if (data == nullptr) return E_POINTER;
  if (length < 0) return E_INVALIDARG;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  uint32_t got = 0;
  int rc = m_sync->AdsSyncReadReq(m_target, indexGroup, indexOffset, length, data, got);
  if (rc != 0) return AdsErrorToHResult(rc);
  return got == static_cast<uint32_t>(length) ? S_OK : HR_INVALID_SIZE;
}

// Accepts a short answer and reports its size. The size is also written when the request fails, so
// the caller must look at the result before using it.
HRESULT CMvAdsClient::ReadEx(int indexGroup, int indexOffset, int length, void* data,
                             int* readLength) {
  if (data == nullptr || readLength == nullptr) return E_POINTER;
  if (length < 0) return E_INVALIDARG;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  uint32_t got = 0;
  int rc = m_sync->AdsSyncReadReq(m_target, indexGroup, indexOffset, length, data, got);
  *readLength = static_cast<int>(got);
  return AdsErrorToHResult(rc);
}

// Like ReadEx, this takes a short answer as success and leaves the comparison of returnedLength
// with readLength to the caller.
HRESULT CMvAdsClient::ReadWrite(int indexGroup, int indexOffset, int readLength, void* readData,
                                int writeLength, void* writeData, int* returnedLength) {
  if (writeData == nullptr || readData == nullptr || returnedLength == nullptr) return E_POINTER;
  if (readLength < 0 || writeLength < 0) return E_INVALIDARG;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  uint32_t got = 0;
  int rc = m_sync->AdsSyncReadWriteReq(m_target, indexGroup, indexOffset, readLength, readData,
                                       writeLength, writeData, got);
  *returnedLength = static_cast<int>(got);
  return AdsErrorToHResult(rc);
}

HRESULT CMvAdsClient::WriteControl(int adsState, int deviceState, int length, void* data) {
  if (length < 0) return E_INVALIDARG;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  return AdsErrorToHResult(m_sync->AdsSyncWriteControlReq(
      m_target, static_cast<uint16_t>(adsState), static_cast<uint16_t>(deviceState), length, data));
}

// On success the caller owns the name and frees it with MvFreeLengthPrefixedString. When the
// connect or the request fails, the name pointer is left as it was.
HRESULT CMvAdsClient::ReadDeviceInfo(char** name, AdsVersion* version) {
  if (name == nullptr || version == nullptr) return E_POINTER;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  char buffer[16] = {};
  int rc = m_sync->AdsSyncReadDeviceInfoReq(m_target, buffer, version);
  if (rc != 0) return AdsErrorToHResult(rc);
  // The device name field has 16 bytes and may be filled to the end, so the last one is forced to
  // zero and at most 15 characters are kept.
  buffer[15] = 0;
  *name = MvAllocLengthPrefixedString(buffer);
  return *name ? S_OK : MV_E_OUTOFMEMORY;
}

// length is an input only, the size of an optional caller buffer; it is not changed, and nothing
// is allocated for data. The outputs are cleared before the connect, so a failed connect leaves
// zeros instead of old states.
HRESULT CMvAdsClient::ReadState(int* adsState, int* deviceState, int* length, void** data) {
  if (adsState == nullptr || deviceState == nullptr || length == nullptr || data == nullptr)
    return E_POINTER;
  if (*length < 0) return E_INVALIDARG;
  *adsState = 0;
  *deviceState = 0;
  // The caller's buffer is cleared, never the caller's pointer.
  if (*data != nullptr && *length > 0) memset(*data, 0, static_cast<size_t>(*length));
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  uint16_t a = 0, d = 0;
  int rc = m_sync->AdsSyncReadStateReq(m_target, &a, &d);
  *adsState = a;
  *deviceState = d;
  return AdsErrorToHResult(rc);
}

// Registers this object as the receiver, so samples come to OnAdsDeviceNotification and go on to
// the sink with the caller's user value. Without a sink they are dropped there.
HRESULT CMvAdsClient::AddDeviceNotification(int indexGroup, int indexOffset,
                                            AdsNotificationAttrib* attrib, int user, int* handle) {
  if (handle == nullptr || attrib == nullptr) return E_POINTER;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  // Starts at zero because the handle is copied out even when the request fails.
  uint32_t h = 0;
  int rc = m_sync->AdsSyncAddDeviceNotificationReq(m_target, indexGroup, indexOffset, attrib,
                                                   static_cast<CAdsNotificationClient*>(this),
                                                   static_cast<uint32_t>(user), &h);
  *handle = static_cast<int>(h);
  return AdsErrorToHResult(rc);
}

HRESULT CMvAdsClient::DelDeviceNotification(int handle) {
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  return AdsErrorToHResult(m_sync->AdsSyncDelDeviceNotificationReq(m_target, handle));
}

// The server object calls this slot on a program's sync sink when a notification arrives. A client
// has nobody to pass it to, so it accepts the call and does nothing.
HRESULT CMvAdsClient::DeviceNotification(AmsAddr_*, int, AdsNotificationStream*) { return S_OK; }

// Zero and negative times are refused before a port is opened, which also keeps the unsigned
// conversion in SetWaitTime from turning -1 into a huge wait.
HRESULT CMvAdsClient::SetTimeout(int milliseconds) {
  if (milliseconds < 1) return HR_BAD_TIMEOUT;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  m_sync->SetWaitTime(milliseconds);
  return S_OK;
}

// Like the other blocking calls, this connects the port if needed, so it can fail with a connect
// error.
HRESULT CMvAdsClient::GetTimeout(int* milliseconds) {
  if (milliseconds == nullptr) return E_POINTER;
  if (HRESULT hr = EnsureSync(); hr < 0) return hr;
  *milliseconds = m_sync->GetWaitTime();
  return S_OK;
}

// ---- IMvAdsHelper ----

#define MV_HELPER(out, expr)              \
  if ((out) == nullptr) return E_POINTER; \
  if (m_asyncConnected) {                 \
    CAmsR3Port& port_ = *this;            \
    *(out) = port_.expr;                  \
  } else if (m_syncConnected && m_sync) { \
    *(out) = m_sync->Port().expr;         \
  } else {                                \
    return HR_PORT_NOT_OPEN;              \
  }                                       \
  return S_OK

// The four helpers describe a port that is already open and do not connect one. With both ports
// open they report the asynchronous one; the blocking port's address shows only while it is the
// sole open port.
HRESULT CMvAdsClient::GetAmsAddr(AmsAddr_* out) { MV_HELPER(out, AmsGetAddr()); }
HRESULT CMvAdsClient::GetPort(int* out) { MV_HELPER(out, AmsGetPort()); }
HRESULT CMvAdsClient::GetNetId(AmsNetId_* out) { MV_HELPER(out, AmsGetNetId()); }
HRESULT CMvAdsClient::GetPortType(int* out) { MV_HELPER(out, AmsGetPortType()); }

#undef MV_HELPER

// ---- IMvReportLog ----

HRESULT CMvAdsClient::ReportLog(int level, char* deviceName, char* text) {
  if (deviceName == nullptr || text == nullptr) return E_POINTER;
  // strncpy writes no terminator when the name has 16 characters or more, hence the seventeenth
  // byte and the explicit zero. The name is stored before logging because AdsGetDeviceName returns
  // it.
  strncpy(m_deviceName, deviceName, 16);
  m_deviceName[16] = 0;
  char fmt[CAdsLog::kMaxFormat + 1];
  // The text is passed on as a format string, so percent signs are doubled first: "50%" becomes
  // "50%%" and is not read as a conversion. A text too long for the buffer is refused, not cut.
  if (!MvEscapeLogText(text, fmt, sizeof(fmt))) return AdsErrorToHResult(1803);
  uint32_t flags = static_cast<uint32_t>(level);
  // Logging does not connect a port. It uses the asynchronous half if that is connected and the
  // blocking half otherwise; the qualified names bypass virtual dispatch.
  if (m_asyncConnected) return AdsErrorToHResult(CAdsWnd::AdsReportLog(flags, fmt));
  if (m_sync == nullptr) return MV_E_OUTOFMEMORY;
  return AdsErrorToHResult(m_sync->CAdsSync::AdsReportLog(flags, fmt));
}

// Points into the object, so the text changes with the next ReportLog and ends with the object.
const char* CMvAdsClient::AdsGetDeviceName() { return m_deviceName; }

// ---- answers ----

void CMvAdsClient::AdsReadDeviceInfoCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                        char* name, AdsVersion version) {
  // An answer without a sink is dropped before the name is allocated.
  if (!m_sink) return;
  AmsAddr_ a = source;
  // The sink interface takes names as length-prefixed strings, so the plain one is converted. The
  // copy is freed as soon as the sink returns, and a sink that wants to keep it must copy it.
  char* copy = MvAllocLengthPrefixedString(name ? name : "");
  m_sink->ReadDeviceInfoRes(&a, invokeId, result, copy, &version);
  MvFreeLengthPrefixedString(copy);
}

void CMvAdsClient::AdsWriteControlCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {
  // The sink takes a non-const address, so it gets a local copy that it may change without
  // touching the port's own. The other answers do the same.
  AmsAddr_ a = source;
  if (m_sink) m_sink->WriteControlRes(&a, invokeId, result);
}

void CMvAdsClient::AdsReadStateCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                   uint16_t adsState, uint16_t deviceState) {
  AmsAddr_ a = source;
  // The answer carries only the two states, so the sink's extra data is reported as empty.
  if (m_sink) m_sink->ReadStateRes(&a, invokeId, result, adsState, deviceState, 0, nullptr);
}

void CMvAdsClient::AdsWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result) {
  AmsAddr_ a = source;
  if (m_sink) m_sink->WriteRes(&a, invokeId, result);
}

void CMvAdsClient::AdsReadCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                              uint32_t length, void* data) {
  AmsAddr_ a = source;
  // The data pointer is passed on as received, without a copy, and the sink's return value is
  // ignored.
  if (m_sink) m_sink->ReadRes(&a, invokeId, result, length, data);
}

void CMvAdsClient::AdsReadWriteCon(const AmsAddr_& source, uint32_t invokeId, uint32_t result,
                                   uint32_t length, void* data) {
  AmsAddr_ a = source;
  if (m_sink) m_sink->ReadWriteRes(&a, invokeId, result, length, data);
}

void CMvAdsClient::AdsAddDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                               uint32_t result, uint32_t handle) {
  AmsAddr_ a = source;
  if (m_sink) m_sink->AddDeviceNotificationRes(&a, invokeId, result, handle);
}

void CMvAdsClient::AdsDelDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                               uint32_t result) {
  AmsAddr_ a = source;
  if (m_sink) m_sink->DelDeviceNotificationRes(&a, invokeId, result);
}

void CMvAdsClient::AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                            uint32_t length, AdsNotificationStream* stream) {
  AmsAddr_ a = source;
  // The whole stream goes to the sink unparsed, and taking it apart into samples is left to the
  // program.
  if (m_sink) m_sink->DeviceNotificationRes(&a, invokeId, length, stream);
}

// Receives one sample of a notification that the blocking AddDeviceNotification registered, and
// rebuilds it in the layout of AdsNotificationHeader2 that the sink expects.
void CMvAdsClient::OnAdsDeviceNotification(const AmsAddr_* source, AdsNotificationHeader* sample,
                                           uint32_t user) {
  if (!m_sink || !sample) return;
  uint32_t size = sample->cbSampleSize;
  // 16 is the size of the header fields before data, so an 8-byte sample takes 24 bytes. The size
  // is widened before the addition, so in a 64-bit build the sum cannot wrap.
  auto* rec = static_cast<AdsNotificationHeader2*>(malloc(static_cast<size_t>(size) + 16));
  if (!rec) return;
  rec->nTimeStamp = sample->nTimeStamp;
  rec->hNotification = sample->hNotification;
  rec->cbSampleSize = size;
  memcpy(rec->data, sample->data, size);
  AmsAddr_ a = *source;
  m_sink->AdsSyncNotificationRes(&a, rec, user);
  // The record lives only for the duration of the call, so the sink has to copy what it wants to
  // keep.
  free(rec);
}
