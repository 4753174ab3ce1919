// The ADS-kind child-side queue (see MvAdsServerMessageQueue.h).
#include "adsapi/MvAdsServerMessageQueue.h"

#include <strings.h>

#include <new>

#include "adsapi/MvUserSrvIpcNames.h"
#include "ams/routerlink/AmsTcpClientSocket.h"

namespace {
// These two use the ADS form of an HRESULT that AdsErrorToHResult builds: 0x70B (1803) or'ed with
// 0x18110000 and with the top bit flipped gives 0x9811070B. The ERR_ values below are plain ADS
// codes, because they go into a response frame rather than back to the program.
constexpr HRESULT HR_INVALID_PARAM = static_cast<HRESULT>(0x9811070Bu);
constexpr HRESULT HR_WAIT_FAILED = static_cast<HRESULT>(0x98110708u);
constexpr uint32_t ERR_BUSY = 1800;
constexpr uint32_t ERR_ACCESS_DENIED = 1827;
}  // namespace

// Groups 1 to 5 are the values of MvServerMsgId; any other group gets the base class's handling.
// An accepted message is not answered here, so the controller's write stays open until
// QueueSendResponse.
void CMvAdsServerMessageQueue::AdsClient::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId,
                                                      uint32_t group, uint32_t offset,
                                                      uint32_t length, void* data) {
  if (group < 1 || group > 5) {
    CAdsSync::AdsWriteInd(source, invokeId, group, offset, length, data);
    return;
  }
  m_queue->OnWrite(*this, source, invokeId, group);
}

void CMvAdsServerMessageQueue::AdsClient::AmsDispatch(AmsCmd* frame) {
  uint16_t cmd = frame->head.cmdId;
  if (cmd == 2 || cmd == 3) return;  // the router's system stop and start notices
  CAdsSync::AmsDispatch(frame);
}

CMvAdsServerMessageQueue::CMvAdsServerMessageQueue()
    : m_event(OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr)) {
  m_sender.Clear();
  OsUserInitializeCriticalSection(&m_cs);
}

CMvAdsServerMessageQueue::~CMvAdsServerMessageQueue() {
  // The port's receive thread ends before the fields it uses.
  delete m_client;
  if (m_event) OsUserDeleteEvent(m_event);
  OsUserDeleteCriticalSection(&m_cs);
}

void* CMvAdsServerMessageQueue::InternalQuery(const _GUID& iid) {
  // IUnknown is reachable through several bases, so the cast picks one fixed path; every query for
  // IUnknown then yields the same pointer.
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  if (IsEqualGUID(iid, IID_IMvServerMsgQueue) || IsEqualGUID(iid, IID_IMvServerMsgQueue2))
    return static_cast<IMvServerMsgQueue2*>(this);
  if (IsEqualGUID(iid, IID_IMvServerMessageQueue)) return static_cast<IMvServerMessageQueue*>(this);
  return nullptr;
}

// Fills the single message slot. It stays occupied from here until QueueSendResponse, so a second
// write arriving meanwhile is refused with 1800 instead of overwriting the sender and invoke id
// still needed for the first answer.
void CMvAdsServerMessageQueue::OnWrite(AdsClient& port, const AmsAddr_& source, uint32_t invokeId,
                                       uint32_t group) {
  // Lifecycle messages come only from the controller that started this program.
  if (m_controllerPort == 0 || source.port != m_controllerPort ||
      source.netId != port.AmsGetNetId()) {
    port.AdsWriteRes(source, invokeId, ERR_ACCESS_DENIED);
    return;
  }
  OsUserEnterCriticalSection(&m_cs);
  if (m_pending) {
    OsUserLeaveCriticalSection(&m_cs);
    port.AdsWriteRes(source, invokeId, ERR_BUSY);
    return;
  }
  m_invokeId = invokeId;
  m_msgId = group;
  m_sender = source;
  m_pending = true;
  m_taken = false;
  // Signalled only after the slot is filled, still under the lock, so a woken QueueGetMessage
  // reads a complete message.
  OsUserSetEvent(m_event);
  OsUserLeaveCriticalSection(&m_cs);
}

// Must succeed before QueueInit, which refuses to run while the controller port is 0. The name is
// compared without regard to case, and a failed address leaves the earlier port in place.
HRESULT CMvAdsServerMessageQueue::QueueSetInitParameter(char* name, char* value) {
  if (name == nullptr || value == nullptr || strcasecmp(name, "Address") != 0) return E_INVALIDARG;
  unsigned short port = 0;
  uint32_t rc = MorvAmsSetUmAddress(value, port);
  if (rc == 0) m_controllerPort = port;
  return AdsErrorToHResult(rc);
}

HRESULT CMvAdsServerMessageQueue::QueueInit(char* name) {
  if (name == nullptr) return HR_INVALID_PARAM;
  if (m_controllerPort == 0) return MV_HR_INVALID_STATE;
  m_name = name;
  delete m_client;
  m_client = new (std::nothrow) AdsClient(this);
  if (m_client == nullptr) return MV_E_OUTOFMEMORY;
  if (!m_client->AmsConnect(0xFFFF, 4096, 80)) return MV_HR_PLATFORM_FAILED;
  // Set before the registering write below, so that this blocking request already uses the limit.
  m_client->SetWaitTime(20000);
  AmsAddr_ controller;
  // The controller is addressed on this port's own NetId, the same NetId and port pair that
  // OnWrite demands of a sender.
  controller.netId = m_client->AmsGetNetId();
  controller.port = m_controllerPort;
  return AdsErrorToHResult(m_client->AdsSyncWriteReq(controller, 1, 0, 0, nullptr));
}

// Blocks without limit until a message arrives. A message already fetched must be answered first,
// otherwise the call fails with MV_HR_INVALID_STATE. The lock is released before the wait, since
// OnWrite needs it to deliver.
HRESULT CMvAdsServerMessageQueue::QueueGetMessage(MvServerMsgId* id) {
  if (id == nullptr) return E_POINTER;
  {
    COsUserCsGuard lk(&m_cs);
    if (m_taken) return MV_HR_INVALID_STATE;
  }
  if (OsUserWaitForEvent(m_event, OS_INFINITE) != OS_WAIT_OBJECT_0) return HR_WAIT_FAILED;
  COsUserCsGuard lk(&m_cs);
  m_taken = true;
  *id = static_cast<MvServerMsgId>(m_msgId);
  return S_OK;
}

// Answers the fetched message. The slot is copied and emptied before sending: if it were cleared
// afterwards, a controller reacting quickly to the answer could have its next write refused as
// busy. After a failed send the answer cannot be repeated, as the slot is already empty.
HRESULT CMvAdsServerMessageQueue::QueueSendResponse(int result) {
  AmsAddr_ sender;
  uint32_t invokeId;
  {
    COsUserCsGuard lk(&m_cs);
    if (!m_taken) return MV_HR_INVALID_STATE;
    invokeId = m_invokeId;
    sender = m_sender;
    m_pending = m_taken = false;
    m_msgId = 0;
    m_sender.Clear();
    m_invokeId = 0;
  }
  if (m_client == nullptr) return MV_HR_INVALID_STATE;
  // A lost answer is reported, not hidden.
  return AdsErrorToHResult(m_client->AdsWriteRes(sender, invokeId, HResultToAdsError(result)));
}

// QueueInit takes a writable string, so it gets a temporary copy that is freed here; m_name keeps
// its own. A null name gives a null copy, which QueueInit rejects.
HRESULT CMvAdsServerMessageQueue::Init(const char* name) {
  char* copy = MvAllocLengthPrefixedString(name);
  HRESULT hr = QueueInit(copy);
  MvFreeLengthPrefixedString(copy);
  return hr;
}

// The caller's id is changed only on success.
HRESULT CMvAdsServerMessageQueue::GetMessage(int& id) {
  MvServerMsgId m{};
  HRESULT hr = QueueGetMessage(&m);
  if (hr >= 0) id = m;
  return hr;
}

HRESULT CMvAdsServerMessageQueue::SendResponse(int result) { return QueueSendResponse(result); }

HRESULT CMvAdsServerMessageQueue::SetInitParameter(const char* name, const char* value) {
  char* n = MvAllocLengthPrefixedString(name);
  char* v = MvAllocLengthPrefixedString(value);
  HRESULT hr = QueueSetInitParameter(n, v);
  MvFreeLengthPrefixedString(n);
  MvFreeLengthPrefixedString(v);
  return hr;
}
