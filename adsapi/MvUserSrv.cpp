// The controller object, CreateMvServer and the controllers' log writer (see MvUserSrv.h).
#include "adsapi/MvUserSrv.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <new>
#include <string>

#include "adsapi/MvUserSrvAdsControlImpl.h"
#include "adsapi/MvUserSrvAdsImpl.h"
#include "adsapi/MvUserSrvIpcNames.h"
#include "adsapi/MvUserSrvQueueImpl.h"
#include "platform/OsUserSysCall.h"
#include "platform/OsUserSyslog.h"

namespace {
// Starts a child program behind an IMvServer object and turns the lifecycle calls into numbered
// messages for it. CreateMvServer picks the controller class by CLSID, and StartProcess lets that
// class's Create build the channel implementation kept in m_impl. Init, Start, Shutdown and Stop
// go through m_impl and return MV_HR_INVALID_STATE until StartProcess has succeeded. Log lines go
// to an installed sink, or to the system log when there is none.
constexpr HRESULT HR_NOT_FOUND = static_cast<HRESULT>(0x9811070Cu);

std::atomic<MvUserSrvLogSink> g_logSink{nullptr};
}  // namespace

void MvUserSrvSetLogSink(MvUserSrvLogSink sink) { g_logSink = sink; }

void MvUserSrvLog(int priority, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Loaded once, so that the test and the call use the same pointer even if another thread changes
  // the sink in between.
  MvUserSrvLogSink sink = g_logSink.load();
  if (sink)
    sink(priority, format, args);
  else
    OsUserSyslogV(nullptr, priority, format, args);
  va_end(args);
}

const char* MessageIdToString(unsigned id) {
  switch (id) {
    case 1: return "init";
    case 2: return "start";
    case 3: return "shutdown";
    case 4: return "stop";
    case 5: return "quit";
    // An unknown id gives an empty string rather than null, so the result can go straight into a
    // %s.
    default: return "";
  }
}

CMvUserSrvBase::~CMvUserSrvBase() { delete m_impl; }

void* CMvUserSrvBase::InternalQuery(const _GUID& iid) {
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  if (IsEqualGUID(iid, IID_IMvServer)) return static_cast<IMvServer*>(this);
  return nullptr;
}

HRESULT CMvUserSrvBase::Send(unsigned id) {
  if (m_impl == nullptr) return MV_HR_INVALID_STATE;
  return m_impl->SendMessageToServer(id);
}

HRESULT CMvUserSrvBase::Init(tagVARIANT) {
  if (m_impl == nullptr) return MV_HR_INVALID_STATE;
  HRESULT hr = m_impl->Initialize();
  // The init message is not sent when the implementation could not be initialised.
  if (hr < 0) return hr;
  return m_impl->SendMessageToServer(MvServerMsgInit);
}

HRESULT CMvUserSrvBase::Start(tagVARIANT) { return Send(MvServerMsgStart); }
HRESULT CMvUserSrvBase::Shutdown(tagVARIANT) { return Send(MvServerMsgShutdown); }
HRESULT CMvUserSrvBase::Stop(tagVARIANT) { return Send(MvServerMsgStop); }

HRESULT CMvUserSrvBase::StartProcess(const char* path, const char* startParam,
                                     const char* workDir) {
  // A controller starts one child. m_impl is set at the very end, so a failed start leaves it null
  // and may be tried again.
  if (m_impl != nullptr) return MV_HR_INVALID_STATE;
  if (path == nullptr) return HR_NOT_FOUND;
  std::string p = path;
  size_t cut = p.find_last_of("/\\");
  // The text after the last slash or backslash plus "_res": "/opt/a/prog" gives "prog_res". The
  // ADS queue kind uses it as its port name; the other two kinds ignore it.
  std::string name = (cut == std::string::npos ? p : p.substr(cut + 1)) + "_res";
  struct stat st;
  // A missing file or a directory is refused before an implementation is built.
  if (OsSys::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return HR_NOT_FOUND;
  CMvUserSrvImpl* impl = Create(path, name.c_str());
  if (impl == nullptr) return MV_E_OUTOFMEMORY;
  HRESULT hr = impl->StartProcess(startParam, workDir);
  if (hr < 0) {
    delete impl;
    return hr;
  }
  m_impl = impl;
  return S_OK;
}

void CMvUserSrvBase::SetServerPort(unsigned short port) {
  if (m_impl) m_impl->SetServerPort(port);
}

CMvUserSrvImpl* CMvUserSrv::Create(const char* path, const char*) {
  return new (std::nothrow) CMvUserSrvQueueImpl(path);
}

CMvUserSrvImpl* CMvUserSrvAdsQueue::Create(const char* path, const char* name) {
  return new (std::nothrow) CMvUserSrvAdsImpl(path, name);
}

CMvUserSrvImpl* CMvUserSrvAdsControl::Create(const char* path, const char*) {
  return new (std::nothrow) CMvUserSrvAdsControlImpl(path);
}

HRESULT CreateMvServer(const char* path, const char* workDir, const char* startParam,
                       IMvServer** out, unsigned short port, const _GUID& clsid) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CMvUserSrvBase* obj;
  if (IsEqualGUID(clsid, CLSID_MvServerAdsQueue))
    obj = new (std::nothrow) CComObject<CMvUserSrvAdsQueue>();
  else if (IsEqualGUID(clsid, CLSID_MvServerAdsControl))
    obj = new (std::nothrow) CComObject<CMvUserSrvAdsControl>();
  else if (IsEqualGUID(clsid, CLSID_MvServer))
    obj = new (std::nothrow) CComObject<CMvUserSrv>();
  else
    return E_NOINTERFACE;
  if (obj == nullptr) return MV_E_OUTOFMEMORY;
  IMvServer* server = obj;
  HRESULT hr = server->QueryInterface(IID_IMvServer, reinterpret_cast<void**>(out));
  if (hr < 0) {
    // The failed query took no reference, so there is none to release and the object is deleted
    // directly.
    delete obj;
    return hr;
  }
  // StartProcess takes the start parameter before the working directory, the reverse of this
  // function's own order.
  hr = obj->StartProcess(path, startParam, workDir);
  // The port can be passed on only now, because SetServerPort does nothing until StartProcess has
  // set m_impl.
  if (hr >= 0 && port != 0) obj->SetServerPort(port);
  if (hr < 0) {
    *out = nullptr;
    // Drops the reference that QueryInterface took for the caller, after out has been cleared so
    // that no stale pointer is returned.
    server->Release();
  }
  return hr;
}
