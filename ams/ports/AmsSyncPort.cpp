// The blocking-send port: invoke ids, the pending-send map and the matching of responses.
#include "ams/ports/AmsSyncPort.h"

#include <cstring>

#include "platform/OsUserEvent.h"

CAmsSyncPort::CAmsSyncPort(uint16_t port, int connect, const char* name)
    : CAmsR3Port(port, 0, name, AMSPORT_FLAG_SYNC) {
  OsUserInitializeCriticalSection(&m_lock);
  // Connected only now, so that the receive thread never meets a half-built map.
  AmsConnectOnConstruction(connect);
}

CAmsSyncPort::~CAmsSyncPort() {
  AmsDisconnect();  // the receive thread ends before the map goes
  OsUserDeleteCriticalSection(&m_lock);
}

int CAmsSyncPort::AmsSyncSend(AmsCmd* frame, uint32_t timeoutMs, uint32_t size) {
  if (frame == nullptr) return AMSERR_SYNC_SEND_FAILED;
  OS_USER_EVENT_HANDLE event = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return AMSERR_SYNC_FAILED;
  CAmsSyncBuf buf{frame, event,
                  size != 0 ? size : static_cast<uint32_t>(sizeof(AmsHead) + frame->head.cbData),
                  false};

  OsUserEnterCriticalSection(&m_lock);
  uint32_t id = m_invokeId;
  while (m_pending.count(id) != 0) {
    if (++id == m_invokeId) {
      OsUserLeaveCriticalSection(&m_lock);
      OsUserDeleteEvent(event);
      return AMSERR_SYNC_NO_INVOKE_ID;
    }
  }
  m_invokeId = id + 1;
  frame->head.invokeId = id;
  m_pending[id] = &buf;
  // Sent under the lock: no response can be copied over the frame while it is being written.
  bool sent = AmsSend(frame);
  OsUserLeaveCriticalSection(&m_lock);

  int result = AMSERR_SYNC_SEND_FAILED;
  if (sent) {
    DWORD w = OsUserWaitForEvent(event, timeoutMs);
    result = w == OS_WAIT_OBJECT_0  ? 0
             : w == OS_WAIT_TIMEOUT ? AMSERR_SYNC_TIMEOUT
                                    : AMSERR_SYNC_FAILED;
  }
  OsUserEnterCriticalSection(&m_lock);
  m_pending.erase(id);
  // A response copied between the end of the wait and the removal is the answer all the same.
  if (buf.answered) result = 0;
  OsUserLeaveCriticalSection(&m_lock);
  OsUserDeleteEvent(event);
  return result;
}

void CAmsSyncPort::AmsReceive(AmsCmd* frame) {
  uint16_t flags = frame->head.stateFlags;
  if ((flags & AMSCMDSF_SYSCMD) != 0 &&
      (frame->head.cmdId == AMS_SYSCMD_STOP || frame->head.cmdId == AMS_SYSCMD_START)) {
    AmsDispatch(frame);
    return;
  }
  if ((flags & AMSCMDSF_RESPONSE) == 0) return;
  OsUserEnterCriticalSection(&m_lock);
  auto it = m_pending.find(frame->head.invokeId);
  if (it != m_pending.end() && !it->second->answered) {
    CAmsSyncBuf* buf = it->second;
    uint64_t length = sizeof(AmsHead) + static_cast<uint64_t>(frame->head.cbData);
    std::memcpy(buf->frame, frame, length < buf->size ? length : buf->size);
    buf->answered = true;
    OsUserSetEvent(buf->event);
    OsUserLeaveCriticalSection(&m_lock);
    return;
  }
  OsUserLeaveCriticalSection(&m_lock);
  // No send waits for it (late, or a second answer): answered as not handled.
  AmsDispatch(frame);
}
