// The semaphore-kind child-side queue (see MvUserSrvMsgHandlerImpl.h).
#include "adsapi/MvUserSrvMsgHandlerImpl.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "adsapi/MvUserSrvIpcNames.h"
#include "platform/OsUserSysCall.h"

namespace {
// Gives a child program its end of a message channel made of two shared 32-bit words and two
// semaphores. Init creates them under names built from the program path. GetMessage waits on the
// request semaphore and reads the message id from word 0; SendResponse puts the result in word 1
// and posts the response semaphore. m_res is opened last, so a non-null m_res means that Init
// completed, and the methods test it for that. The Queue methods forward to these.
constexpr HRESULT HR_EXISTS = static_cast<HRESULT>(0x9811070Fu);
constexpr HRESULT HR_SIZE = static_cast<HRESULT>(0x98110705u);
constexpr HRESULT HR_INVALID_PARAM = static_cast<HRESULT>(0x9811070Bu);
}  // namespace

CMvUserSrvMsgHandlerImpl::~CMvUserSrvMsgHandlerImpl() { Close(); }

void* CMvUserSrvMsgHandlerImpl::InternalQuery(const _GUID& iid) {
  if (IsEqualGUID(iid, IID_IUnknown)) return static_cast<CComObjectRootBase*>(this);
  if (IsEqualGUID(iid, IID_IMvServerMsgQueue)) return static_cast<IMvServerMsgQueue*>(this);
  if (IsEqualGUID(iid, IID_IMvServerMessageQueue)) return static_cast<IMvServerMessageQueue*>(this);
  return nullptr;
}

// Copes with a half-finished Init and with repeated calls, since it skips what is not open and
// resets each field. The names are not unlinked here.
void CMvUserSrvMsgHandlerImpl::Close() {
  if (m_map) munmap(const_cast<uint32_t*>(m_map), 8);
  m_map = nullptr;
  if (m_shm >= 0) OsSys::close(m_shm);
  m_shm = -1;
  if (m_req) sem_close(m_req);
  if (m_res) sem_close(m_res);
  m_req = m_res = nullptr;
}

HRESULT CMvUserSrvMsgHandlerImpl::Init(const char* name) {
  if (name == nullptr) return HR_INVALID_PARAM;
  if (m_res != nullptr) return MV_HR_INVALID_STATE;
  m_name = name;
  std::string shm = get_name_shm(m_name), req = get_name_req(m_name), res = get_name_res(m_name);
  // O_EXCL refuses a name already in use instead of joining another channel. For "/opt/a/prog" the
  // names are "/mvm_prog", "/mvq_prog" and "/mvs_prog".
  m_shm = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0660);
  if (m_shm < 0) return HR_EXISTS;
  // A new shared memory object is empty, and touching a mapping beyond its end would raise SIGBUS.
  if (OsSys::ftruncate(m_shm, 8) != 0) {
    Close();
    return HR_SIZE;
  }
  void* p = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, m_shm, 0);
  if (p == MAP_FAILED) {
    Close();
    return MV_HR_PLATFORM_FAILED;
  }
  m_map = static_cast<volatile uint32_t*>(p);
  m_req = sem_open(req.c_str(), O_CREAT | O_EXCL, 0660, 0);
  if (m_req == SEM_FAILED) {
    // SEM_FAILED is not null, so without this Close would pass it to sem_close.
    m_req = nullptr;
    Close();
    return HR_EXISTS;
  }
  m_res = sem_open(res.c_str(), O_CREAT | O_EXCL, 0660, 0);
  if (m_res == SEM_FAILED) {
    m_res = nullptr;
    Close();
    return HR_EXISTS;
  }
  return S_OK;
}

HRESULT CMvUserSrvMsgHandlerImpl::GetMessage(int& id) {
  if (m_res == nullptr) return MV_HR_INVALID_STATE;
  int rc;
  do {
    rc = sem_wait(m_req);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return E_FAIL;
  id = static_cast<int>(m_map[0]);
  return S_OK;
}

HRESULT CMvUserSrvMsgHandlerImpl::SendResponse(int result) {
  if (m_res == nullptr) return MV_HR_INVALID_STATE;
  // Written before the post, so that the side it wakes finds the result in place.
  m_map[1] = static_cast<uint32_t>(result);
  return sem_post(m_res) == 0 ? S_OK : E_FAIL;
}

HRESULT CMvUserSrvMsgHandlerImpl::QueueInit(char* name) {
  char* copy = MvAllocLengthPrefixedString(name);
  HRESULT hr = Init(copy);
  // The copy can go now, because Init keeps the name in m_name.
  MvFreeLengthPrefixedString(copy);
  return hr;
}

HRESULT CMvUserSrvMsgHandlerImpl::QueueGetMessage(MvServerMsgId* id) {
  if (id == nullptr) return E_POINTER;
  int v = 0;
  HRESULT hr = GetMessage(v);
  // The caller's id stays unchanged when no message was read.
  if (hr >= 0) *id = static_cast<MvServerMsgId>(v);
  return hr;
}

HRESULT CMvUserSrvMsgHandlerImpl::QueueSendResponse(int result) { return SendResponse(result); }

HRESULT CMvUserSrvMsgHandlerImpl::QueueSetInitParameter(char*, char*) { return E_NOTIMPL; }
