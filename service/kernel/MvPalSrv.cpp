// The kernel-image driver front end: loading, initialising and driving the image through the
// driver device's requests.
#include "service/kernel/MvPalSrv.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/MvDrvDevice.h"
#include "service/kernel/MvPeLdr.h"

AmsAddr_ CMvPalSrv::m_ctrlAddr;

CMvPalSrv::CMvPalSrv() : m_control(0u) {}

CMvPalSrv::~CMvPalSrv() {
  while (m_refs > 0) CloseMvPalDriver();
}

bool CMvPalSrv::OpenMvPalDriver(const char*) {
  if (m_refs > 0 && m_fd >= 1) {
    ++m_refs;
    return true;
  }
  int fd = MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR);
  if (fd < 1) {
    if (fd == 0) MvDrvClose(fd);  // a descriptor of 0 counts as failure; it is not kept
    return false;
  }
  m_fd = fd;
  m_refs = 1;
  return true;
}

void CMvPalSrv::CloseMvPalDriver() {
  if (m_refs <= 0) return;
  if (--m_refs == 0) {
    MvDrvClose(m_fd);
    m_fd = -1;
  }
}

int CMvPalSrv::LoadMvOs(const char* path, const AmsAddr_& ctrlAddr, uint64_t heapSize,
                        uint16_t heapFlags) {
  m_ctrlAddr = ctrlAddr;
  m_heapSize = heapSize;
  m_heapFlags = heapFlags;
  m_path = path ? path : "";
  if (!OpenMvPalDriver(path)) return -1;
  int r = LoadMvOsIntoTarget(m_path.c_str());
  if (r != 0) CloseMvPalDriver();
  return r;
}

int CMvPalSrv::LoadMvOsIntoTarget(const char* path) {
  uint32_t status = 0;
  uint32_t size = MvLdrGetExecModuleSize(path, status, nullptr, nullptr, nullptr);
  if (size == 0) return -2;
  IocAllocModuleMem mem{size};
  if (allocate_drv_buffer(m_fd, &mem) < 0) return -3;
  uint64_t address = mem.value;
  ExecModuleDef* module = MvLdrLoadModule(path, status, nullptr, nullptr, nullptr, address);
  if (!module) {
    delete_drv_buffer(m_fd);
    return -4;
  }
  int r = 0;
  uint32_t length = 0;
  uint8_t* bytes = MvLdrGetModuleBaseAndSize(module, &length);
  uint64_t init = 0, entry = 0;
  if (!bytes) {
    r = -5;
  } else if ((init = MvLdrFindProc(module, "MvOsInit")) == 0) {
    r = -6;
  } else {
    entry = MvLdrFindProc(module, "DllMain");
    if (entry == 0) entry = MvLdrGetModuleEntryPoint(module);
    if (entry == 0) r = -7;
  }
  if (r == 0) {
    if (const VS_FIXEDFILEINFO* info = MvLdrGetModuleFixedFileInfo(module))
      std::memcpy(m_version, info, sizeof m_version);
    if (m_heapSize == 0) {
      m_heapSize = MvLdrGetSizeOfHeapReserve(module);
      if (m_heapSize == 0) m_heapSize = kMvOsDefaultHeapSize;
    }
    if (MvDrvWrite(m_fd, bytes, length) < 0) r = -8;
  }
  MvLdrFreeModule(module);
  if (r != 0) {
    delete_drv_buffer(m_fd);
    return r;
  }
  m_moduleMemory = m_imageBase = address;
  m_imageSize = length;
  m_init = init;
  m_entry = entry;
  return 0;
}

int CMvPalSrv::InitMvOs(const char* registryXml, const void*) {
  PalModuleInit rec{};
  rec.version = 2;
  std::memcpy(rec.netId, m_ctrlAddr.netId.b, 6);
  rec.heapFlags = m_heapFlags;
  rec.imageBase = m_imageBase;
  rec.imageSize = m_imageSize;
  rec.dllMainEntry = m_entry;
  rec.mvOsInitEntry = m_init;
  rec.heapSize = m_heapSize;
  // The driver copies the text during the request.
  rec.registryXml = reinterpret_cast<uintptr_t>(registryXml);
  rec.registryXmlLength = registryXml ? std::strlen(registryXml) : 0;
  int r = init_drv_module(m_fd, &rec);
  if (r != 0) return r;
  m_control.OpenRouter(0);
  return 0;
}

int CMvPalSrv::MvOsSystemStartPrepare(PalModuleStartParam* param) {
  int r = drv_start_sys_prep(m_fd, param);
  if (r < 0) {
    // The driver takes the image into its run state whatever the prepare answered, and takes the
    // next prepare only from its stop state: stop the image again, so that the next start (the
    // fall-back of a RUN start into CONFIG, or a later restart) is taken. A driver without an
    // image to stop refuses the two requests as well.
    drv_stop_sys_prep(m_fd);
    drv_stop_sys(m_fd);
  }
  return r;
}
int CMvPalSrv::MvOsSystemLoadExtModules(char* list) { return drv_load_extmod(m_fd, list); }
int CMvPalSrv::MvOsSystemStartInitCmds(int) { return 0; }
int CMvPalSrv::MvOsSystemStartComplete(uint32_t state) { return drv_start_sys_compl(m_fd, state); }
int CMvPalSrv::MvOsSystemStopPrepare() { return drv_stop_sys_prep(m_fd); }
int CMvPalSrv::MvOsSystemStop() { return drv_stop_sys(m_fd); }

int CMvPalSrv::MvOsShutdown() {
  m_control.CloseDrv();
  return shutdown_drv_module(m_fd);
}

int CMvPalSrv::UnloadMvOs(const char*) {
  delete_drv_buffer(m_fd);
  CloseMvPalDriver();
  return 0;
}

void* CMvPalSrv::GetMvOsSysHandle() { return nullptr; }
int CMvPalSrv::LogEvent(int, const char*) { return 0; }

int CMvPalSrv::MvOsSystemDebugPrint(const char* format, ...) {
  // At most 519 characters, the line feed and the terminating zero fill the 521 bytes.
  char text[MV_DRV_DEBUG_TEXT_SIZE] = {};
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(text, MV_DRV_DEBUG_TEXT_SIZE - 1, format, ap);
  va_end(ap);
  size_t len = n < 0 ? 0 : std::strlen(text);
  text[len] = '\n';
  text[len + 1] = 0;
  return drv_debug_print(m_fd, text);
}

int CMvPalSrv::InitUserDbHash(const void* data, uint32_t length) {
  if (!data || length == 0) return -1;
  return static_cast<int>(m_control.IoControl(AMS_ROUTER_USER_DB_HASH, const_cast<void*>(data),
                                              length, nullptr, 0, nullptr, nullptr));
}

int CMvPalSrv::SetHostNetId(const AmsNetId_& netId) {
  AmsNetId_ copy = netId;
  return static_cast<int>(
      m_control.IoControl(AMS_ROUTER_HOST_NETID, copy.b, 6, nullptr, 0, nullptr, nullptr));
}
