// CSysServiceDiag: the device-diagnostics family of port 10000 (index groups 0xF302, 0xF304 and
// 0xF305). It owns the outside library "libDgxApi.so", loaded on first use, and the count of its
// running request threads; each request runs on a thread of its own, which answers it through
// the server's ISysAnswer.
#pragma once

#include <cstdint>

#include "platform/OsTypes.h"
#include "platform/OsUserBase.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"
#include "service/base/SysWorkerRequest.h"
#include "service/device/DgxApi.h"

class CSysServiceDiag {
 public:
  explicit CSysServiceDiag(ISysAnswer& answer);
  // Waits for the request threads, then unloads the library.
  ~CSysServiceDiag();
  CSysServiceDiag(const CSysServiceDiag&) = delete;
  CSysServiceDiag& operator=(const CSysServiceDiag&) = delete;

  // Hands a request to a new diagnostics thread, which answers it; answers itself on failure.
  void StartRequest(bool write, const sysdispatch::Request& request);
  // Waits until no request thread runs any more and the last one has let go of this object
  // (the server calls it before the port its answers leave from goes).
  void WaitForIdle();

  void* LoadDGXSupport();
  void DgxIncThreadcount();
  void DgxDecThreadcount();
  // 0 when no request thread runs, 258 after the time-out; 0xFFFFFFFF without an event.
  uint32_t DgxWaitForThreads(uint32_t timeoutMs);
  // The request procedures; each answers, frees the record and counts its thread down.
  void DgxReadThread(TAmsReq* req);
  void DgxWriteThread(TAmsReq* req);
  void DgxReadSumUpThread(TAmsReq* req);
  void DgxWriteSumUpThread(TAmsReq* req);

 protected:
  ISysAnswer& m_answer;
  void* m_hDgxLibrary = nullptr;
  PDGXOpen m_pfnDgxOpen = nullptr;
  PDGXClose m_pfnDgxClose = nullptr;
  PDGXSyncRead m_pfnDgxSyncRead = nullptr;
  PDGXSyncWrite m_pfnDgxSyncWrite = nullptr;
  // Guards the library's handle and entry points while it is loaded or unloaded, and the thread
  // count together with the idle event.
  OS_USER_CRITICAL_SECTION m_dgxLoadLock{};
  volatile ULONG m_nDgxRunning = 0;
  HANDLE m_hDgxIdle = nullptr;
};
