// Device-diagnostics bridge: index group 0xF302 reads or writes one diagnostics object, 0xF304
// and 0xF305 read or write several in one request. The objects are served by the outside
// library "libDgxApi.so", loaded on first use. Every request runs on a thread of its own, which
// answers it when the library returns, so that a slow library never holds up port 10000. The
// count of running request threads and an event that is set while none runs let the service
// wait for them; the family's teardown does so before it unloads the library.
#include "service/device/SysServiceDiag.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/OsUserEvent.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserLibrary.h"
#include "platform/OsUserThread.h"
#include "platform/OsUserWait.h"
#include "service/base/SysAdsCodes.h"

namespace {

constexpr uint32_t kEntrySize = 12;
constexpr uint32_t kInfinite = 0xFFFFFFFF;

struct SumEntry {
  uint32_t unused;
  uint32_t address;
  uint32_t length;
};
static_assert(sizeof(SumEntry) == kEntrySize, "sum entry is 12 bytes");

SumEntry EntryAt(const uint8_t* data, uint32_t i) {
  SumEntry e;
  std::memcpy(&e, data + uint64_t{kEntrySize} * i, sizeof(e));
  return e;
}

using Buffer = std::unique_ptr<uint8_t, decltype(&std::free)>;

DWORD DgxThreadEntry(LPVOID arg, void (CSysServiceDiag::*proc)(TAmsReq*)) {
  auto* req = static_cast<TAmsReq*>(arg);
  (static_cast<CSysServiceDiag*>(req->owner)->*proc)(req);
  return 0;
}

// Thread entries: each takes the request record and runs the procedure of its service.
DWORD MV_MSABI _sDgxReadThread(LPVOID arg) {
  return DgxThreadEntry(arg, &CSysServiceDiag::DgxReadThread);
}
DWORD MV_MSABI _sDgxWriteThread(LPVOID arg) {
  return DgxThreadEntry(arg, &CSysServiceDiag::DgxWriteThread);
}
DWORD MV_MSABI _sDgxReadThreadSum(LPVOID arg) {
  return DgxThreadEntry(arg, &CSysServiceDiag::DgxReadSumUpThread);
}
DWORD MV_MSABI _sDgxWriteThreadSum(LPVOID arg) {
  return DgxThreadEntry(arg, &CSysServiceDiag::DgxWriteSumUpThread);
}

}  // namespace

CSysServiceDiag::CSysServiceDiag(ISysAnswer& answer) : m_answer(answer) {
  m_hDgxIdle = OsUserCreateEvent(nullptr, 1, 1, nullptr);
  OsUserInitializeCriticalSection(&m_dgxLoadLock);
}

void CSysServiceDiag::WaitForIdle() {
  // A request thread still running would call into the library and answer through the server.
  // The last one sets the idle event while it still holds the lock: taking the lock once more
  // waits until it has let go, so the lock is not destroyed under its release.
  DgxWaitForThreads(kInfinite);
  OsUserEnterCriticalSection(&m_dgxLoadLock);
  OsUserLeaveCriticalSection(&m_dgxLoadLock);
}

CSysServiceDiag::~CSysServiceDiag() {
  WaitForIdle();
  if (m_hDgxLibrary) OsUserFreeLibrary(m_hDgxLibrary);
  m_hDgxLibrary = nullptr;
  if (m_hDgxIdle) OsUserCloseHandle(m_hDgxIdle);
  m_hDgxIdle = nullptr;
  OsUserDeleteCriticalSection(&m_dgxLoadLock);
}

void* CSysServiceDiag::LoadDGXSupport() {
  OsUserEnterCriticalSection(&m_dgxLoadLock);
  if (!m_hDgxLibrary) {
    m_hDgxLibrary = OsUserLoadLibrary(MV_DGX_LIBRARY);
    if (m_hDgxLibrary) {
      m_pfnDgxOpen = reinterpret_cast<PDGXOpen>(OsUserGetProcAddress(m_hDgxLibrary, "DGXOpen"));
      m_pfnDgxClose = reinterpret_cast<PDGXClose>(OsUserGetProcAddress(m_hDgxLibrary, "DGXClose"));
      m_pfnDgxSyncRead =
          reinterpret_cast<PDGXSyncRead>(OsUserGetProcAddress(m_hDgxLibrary, "DGXSyncRead"));
      m_pfnDgxSyncWrite =
          reinterpret_cast<PDGXSyncWrite>(OsUserGetProcAddress(m_hDgxLibrary, "DGXSyncWrite"));
    }
  }
  void* library = m_hDgxLibrary;
  OsUserLeaveCriticalSection(&m_dgxLoadLock);
  return library;
}

// The count and the event change together under the lock, so that a request starting while the
// last one ends never leaves the event set.
void CSysServiceDiag::DgxIncThreadcount() {
  OsUserEnterCriticalSection(&m_dgxLoadLock);
  if (InterlockedIncrement(&m_nDgxRunning) == 1 && m_hDgxIdle) OsUserResetEvent(m_hDgxIdle);
  OsUserLeaveCriticalSection(&m_dgxLoadLock);
}

void CSysServiceDiag::DgxDecThreadcount() {
  OsUserEnterCriticalSection(&m_dgxLoadLock);
  if (InterlockedDecrement(&m_nDgxRunning) == 0 && m_hDgxIdle) OsUserSetEvent(m_hDgxIdle);
  OsUserLeaveCriticalSection(&m_dgxLoadLock);
}

uint32_t CSysServiceDiag::DgxWaitForThreads(uint32_t timeoutMs) {
  if (!m_hDgxIdle) return kInfinite;
  return OsUserWaitForSingleObject(m_hDgxIdle, timeoutMs);
}

void CSysServiceDiag::StartRequest(bool write, const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, group = q.group;
  auto answer = [&](uint32_t code) {
    if (group == 0xF302 && write)
      m_answer.AdsWriteRes(source, invokeId, code);
    else if (group == 0xF302)
      m_answer.AdsReadRes(source, invokeId, code, 0, nullptr);
    else
      m_answer.AdsReadWriteRes(source, invokeId, code, 0, nullptr);
  };
  OS_USER_THREAD_START_ROUTINE entry = group == 0xF304   ? _sDgxReadThreadSum
                                       : group == 0xF305 ? _sDgxWriteThreadSum
                                       : write           ? _sDgxWriteThread
                                                         : _sDgxReadThread;
  TAmsReq* req =
      TAmsReq::Create(this, source, invokeId, group, q.offset, q.readLength, q.writeLength, q.data);
  if (!req) {
    answer(ADSERR_DEVICE_NOMEMORY);
    return;
  }
  DgxIncThreadcount();
  HANDLE thread = OsUserCreateThread(nullptr, 0, entry, req, 0, nullptr);
  if (!thread) {
    DgxDecThreadcount();
    TAmsReq::Destroy(req);
    answer(ADSERR_DEVICE_ERROR);
    return;
  }
  OsUserCloseThreadHandle(thread);
}

void CSysServiceDiag::DgxReadThread(TAmsReq* req) {
  const AmsAddr_ source = req->source;
  const uint32_t id = req->invokeId;
  if (!LoadDGXSupport() || !m_pfnDgxOpen || !m_pfnDgxClose || !m_pfnDgxSyncRead) {
    m_answer.AdsReadRes(source, id, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
  } else if (uint32_t rc = m_pfnDgxOpen(); rc != 0) {
    m_answer.AdsReadRes(source, id, rc, 0, nullptr);
  } else {
    // No answer holds more than a frame, so no larger buffer is offered to the library.
    uint32_t size = req->readLength < MV_MAX_ADS_ANSWER ? req->readLength : MV_MAX_ADS_ANSWER;
    Buffer buf(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)), &std::free);
    if (!buf) {
      m_answer.AdsReadRes(source, id, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    } else {
      uint32_t got = 0;
      uint32_t a = req->indexOffset;
      rc = m_pfnDgxSyncRead(DgxIndex(a), DgxSubIndex(a), DgxFlags(a), size, buf.get(), &got);
      if (got > size) got = size;
      if (rc != 0)
        m_answer.AdsReadRes(source, id, rc, 0, nullptr);
      else
        m_answer.AdsReadRes(source, id, 0, got, buf.get());
    }
    m_pfnDgxClose();
  }
  TAmsReq::Destroy(req);
  DgxDecThreadcount();
}

void CSysServiceDiag::DgxWriteThread(TAmsReq* req) {
  uint32_t rc;
  if (!LoadDGXSupport() || !m_pfnDgxOpen || !m_pfnDgxClose || !m_pfnDgxSyncWrite) {
    rc = ADSERR_DEVICE_NOTFOUND;
  } else if ((rc = m_pfnDgxOpen()) == 0) {
    uint32_t a = req->indexOffset;
    rc = m_pfnDgxSyncWrite(DgxIndex(a), DgxSubIndex(a), DgxFlags(a), req->writeLength,
                           req->WriteData());
    m_pfnDgxClose();
  }
  m_answer.AdsWriteRes(req->source, req->invokeId, rc);
  TAmsReq::Destroy(req);
  DgxDecThreadcount();
}

// Sum read: the index offset is the number of 12-byte entries that the write data holds; the
// answer is one {result, length read} record per entry followed by the data read, back to back.
void CSysServiceDiag::DgxReadSumUpThread(TAmsReq* req) {
  const AmsAddr_ source = req->source;
  const uint32_t id = req->invokeId;
  const uint64_t n = req->indexOffset;
  const uint8_t* data = req->WriteData();
  uint64_t need = 0;
  bool sizeOk = req->writeLength > 0 && req->writeLength % kEntrySize == 0 &&
                kEntrySize * n <= req->writeLength;
  if (sizeOk) {
    need = 8 * n;
    for (uint32_t i = 0; i < n; ++i) need += EntryAt(data, i).length;
    // The whole answer must fit the read length, and a frame.
    sizeOk = need <= req->readLength && need <= MV_MAX_ADS_ANSWER;
  }
  if (!sizeOk) {
    m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
  } else if (!LoadDGXSupport() || !m_pfnDgxOpen || !m_pfnDgxClose || !m_pfnDgxSyncRead) {
    m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
  } else if (uint32_t rc = m_pfnDgxOpen(); rc != 0) {
    m_answer.AdsReadWriteRes(source, id, rc, 0, nullptr);
  } else {
    Buffer buf(static_cast<uint8_t*>(std::calloc(need ? need : 1, 1)), &std::free);
    if (!buf) {
      m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    } else {
      uint64_t pos = 8 * n;
      for (uint32_t i = 0; i < n; ++i) {
        SumEntry e = EntryAt(data, i);
        uint32_t got = 0;
        uint32_t r = m_pfnDgxSyncRead(DgxIndex(e.address), DgxSubIndex(e.address),
                                      DgxFlags(e.address), e.length, buf.get() + pos, &got);
        if (got > e.length) got = e.length;
        std::memcpy(buf.get() + 8 * i, &r, 4);
        std::memcpy(buf.get() + 8 * i + 4, &got, 4);
        pos += got;
      }
      m_answer.AdsReadWriteRes(source, id, 0, static_cast<uint32_t>(pos), buf.get());
    }
    m_pfnDgxClose();
  }
  TAmsReq::Destroy(req);
  DgxDecThreadcount();
}

// Sum write: the write data is the n entries followed by the data of each, back to back; the
// answer is one 32-bit result per entry.
void CSysServiceDiag::DgxWriteSumUpThread(TAmsReq* req) {
  const AmsAddr_ source = req->source;
  const uint32_t id = req->invokeId;
  const uint64_t n = req->indexOffset;
  const uint8_t* data = req->WriteData();
  bool sizeOk = req->writeLength > 0 && kEntrySize * n <= req->writeLength && req->readLength > 0 &&
                4 * n <= req->readLength;
  if (sizeOk) {
    uint64_t need = kEntrySize * n;
    for (uint32_t i = 0; i < n; ++i) need += EntryAt(data, i).length;
    sizeOk = need <= req->writeLength;
  }
  if (!sizeOk) {
    m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
  } else if (!LoadDGXSupport() || !m_pfnDgxOpen || !m_pfnDgxClose || !m_pfnDgxSyncWrite) {
    m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
  } else if (uint32_t rc = m_pfnDgxOpen(); rc != 0) {
    m_answer.AdsReadWriteRes(source, id, rc, 0, nullptr);
  } else {
    Buffer results(static_cast<uint8_t*>(std::calloc(n ? 4 * n : 1, 1)), &std::free);
    if (!results) {
      m_answer.AdsReadWriteRes(source, id, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    } else {
      uint64_t pos = kEntrySize * n;
      for (uint32_t i = 0; i < n; ++i) {
        SumEntry e = EntryAt(data, i);
        uint32_t r = m_pfnDgxSyncWrite(DgxIndex(e.address), DgxSubIndex(e.address),
                                       DgxFlags(e.address), e.length, data + pos);
        std::memcpy(results.get() + 4 * i, &r, 4);
        pos += e.length;
      }
      m_answer.AdsReadWriteRes(source, id, 0, static_cast<uint32_t>(4 * n), results.get());
    }
    m_pfnDgxClose();
  }
  TAmsReq::Destroy(req);
  DgxDecThreadcount();
}
