// CAdsSyncProgress: the blocking ADS client whose wait for a confirmation is cut into slices,
// with a progress callback after every slice that timed out; a non-zero answer of the callback
// ends the wait as a time-out (1861).
#pragma once

#include "ams/ads/AdsSync.h"

class CAdsSyncProgress : public CAdsSync {
 public:
  using CAdsSync::CAdsSync;

  virtual int GetProgressTimeout();
  virtual void SetProgressTimeout(int ms);
  virtual void SetProgressCallback(int (*callback)(void* context, int elapsedMs), void* context);

  int SaveWaitForConfirmation(uint32_t invokeId, OS_USER_EVENT_HANDLE event) override;

 private:
  int (*m_progress)(void*, int) = nullptr;
  void* m_progressContext = nullptr;
  int m_progressSlice = 0;
};
