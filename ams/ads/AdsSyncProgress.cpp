// The sliced wait of the blocking client with a progress callback.
#include "ams/ads/AdsSyncProgress.h"

int CAdsSyncProgress::GetProgressTimeout() { return m_progressSlice; }
void CAdsSyncProgress::SetProgressTimeout(int ms) { m_progressSlice = ms; }
void CAdsSyncProgress::SetProgressCallback(int (*callback)(void*, int), void* context) {
  m_progress = callback;
  m_progressContext = context;
}

int CAdsSyncProgress::SaveWaitForConfirmation(uint32_t invokeId, OS_USER_EVENT_HANDLE event) {
  int32_t timeout = static_cast<int32_t>(m_nTimeout);
  DWORD wait;
  if (m_progressSlice > 0 && m_progress && timeout > 0) {
    int64_t n = (int64_t{timeout} + m_progressSlice - 1) / m_progressSlice;
    wait = OS_WAIT_TIMEOUT;
    for (int64_t i = 0; i < n; ++i) {
      DWORD w = OsUserWaitForEvent(event, static_cast<DWORD>(m_progressSlice));
      if (w != OS_WAIT_TIMEOUT) {
        wait = w;
        break;
      }
      if (m_progress(m_progressContext, static_cast<int>(m_progressSlice * i))) break;
    }
  } else {
    // A time-out of 0 or less makes one wait of 0 ms: the call never succeeds without its
    // confirmation.
    wait = OsUserWaitForEvent(event, timeout > 0 ? static_cast<DWORD>(timeout) : 0);
  }
  return FinishWait(invokeId, wait);
}
