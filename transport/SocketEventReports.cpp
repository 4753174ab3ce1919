// Socket-event reports: suppression per peer and code, and delivery to the logger port.
#include "transport/SocketEventReports.h"

#include <cstdlib>
#include <cstring>

#include "ams/routerlink/TcpSocket.h"

namespace {
// The owner's AMS port is not connected.
constexpr uint32_t ADSERR_DEVICE_NOTINIT_PORT = 1810;
}  // namespace

// The port is kept as a plain pointer and may be null or not yet connected: AdsLogMessage tests it
// anew for each message, so reports can start to flow without telling this object. The lock made
// here guards the suppression list and lives as long as the object.
CSocketEventReports::CSocketEventReports(CAmsPort* port) : m_port(port) {
  OsUserInitializeCriticalSection(&m_listLock);
}

CSocketEventReports::~CSocketEventReports() { OsUserDeleteCriticalSection(&m_listLock); }

uint32_t CSocketEventReports::ReportLog(CTcpSocket* socket, int64_t code, uint32_t level,
                                        uint32_t flags, const char* format, ...) {
  if (m_level < level) return 0;
  va_list args;
  va_start(args, format);
  uint32_t rc = ReportLogV(socket, code, level, flags, format, args);
  va_end(args);
  return rc;
}

uint32_t CSocketEventReports::ReportLog(uint32_t level, uint32_t flags, const char* format, ...) {
  if (m_level < level) return 0;
  va_list args;
  va_start(args, format);
  uint32_t rc = ReportLogV(nullptr, 0, level, flags, format, args);
  va_end(args);
  return rc;
}

// The key is the peer address without its port, so a peer that reconnects from another port is
// still recognised. A report without a connected socket or a readable peer name is let through and
// leaves no entry.
bool CSocketEventReports::Throttle(CTcpSocket* socket, int64_t code) {
  if (!socket || !socket->IsConnected()) return false;
  std::string text;
  unsigned port = 0;
  sockaddr_storage ss{};
  if (!socket->GetPeerName(text, port, ss)) return false;
  Entry e{};
  e.code = code;
  if (ss.ss_family == AF_INET) {
    e.key[10] = 0xFF;
    e.key[11] = 0xFF;
    memcpy(&e.key[12], &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, 4);
  } else if (ss.ss_family == AF_INET6) {
    memcpy(e.key, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, 16);
  }
  OsUserEnterCriticalSection(&m_listLock);
  // The tick is taken under the lock so that entries are appended in time order and pruning may
  // stop at the first young one. The unsigned difference survives the wrap of the counter:
  // 0xFFFFFF00 to 0x00000100 is 512 ms.
  e.tick = m_tick();
  while (!m_list.empty() &&
         static_cast<DWORD>(e.tick - m_list.front().tick) > MV_REPORT_SUPPRESS_MS)
    m_list.pop_front();
  for (const Entry& old : m_list)
    if (old.code == code && memcmp(old.key, e.key, sizeof(e.key)) == 0) {
      OsUserLeaveCriticalSection(&m_listLock);
      // The old entry keeps its tick, so constant repeats cannot suppress a code for ever: first
      // sent at 1000, it is held back up to 21000 and sent again from 21001.
      return true;
    }
  m_list.push_back(e);
  OsUserLeaveCriticalSection(&m_listLock);
  return false;
}

uint32_t CSocketEventReports::ReportLogV(CTcpSocket* socket, int64_t code, uint32_t, uint32_t flags,
                                         const char* format, va_list args) {
  if (Throttle(socket, code)) return 0;
  return static_cast<uint32_t>(AdsReportLogVInternal(flags, format, args));
}

int CSocketEventReports::AdsLogMessage(CAdsLogMessage& message) {
  if (!m_port || !m_port->AmsPortConnected()) return static_cast<int>(ADSERR_DEVICE_NOTINIT_PORT);
  _SYSTEMTIME st{};
  _FILETIME ft = 0;
  OsUserGetSystemTime(&st);
  OsUserSystemTimeToFileTime(&st, &ft);
  message.SetDeviceName(GetDeviceName());
  message.SetTimeStamp(static_cast<long long>(ft));
  uint32_t size = message.GetDataSize();
  const void* stream = message.SyncStream();
  // For a stream of 100 bytes this allocates 136: the 32-byte AMS head, the 4-byte length and the
  // stream. The head itself counts only the 104 bytes that follow it.
  AmsCmd* frame = m_port->AmsAlloc(static_cast<int>(size + 36));
  if (!frame) return static_cast<int>(ADSERR_DEVICE_NOMEMORY);
  AmsAddr_ own = m_port->AmsGetAddr();
  m_port->AmsMakeHead(frame->head, 8, static_cast<int>(size + 4), own.netId, MV_LOGGER_PORT, 0, 0,
                      0x0004);
  memcpy(frame->Data(), &size, 4);
  memcpy(frame->Data() + 4, stream, size);
  // The error is fetched before AmsFree, and the frame is freed here whether or not it was sent.
  int rc = m_port->AmsSend(frame) ? 0 : static_cast<int>(m_port->AmsGetLastError());
  m_port->AmsFree(frame);
  return rc;
}

void CSocketEventReports::ClearReportList() {
  OsUserEnterCriticalSection(&m_listLock);
  m_list.clear();
  OsUserLeaveCriticalSection(&m_listLock);
}

size_t CSocketEventReports::ReportListSize() {
  OsUserEnterCriticalSection(&m_listLock);
  size_t n = m_list.size();
  OsUserLeaveCriticalSection(&m_listLock);
  return n;
}
