// CMvPalSrv: the daemon's only door to the real-time kernel image. It opens the driver device,
// loads the image file with the daemon's PE loader into module memory the driver allocates,
// writes the relocated image to the driver, initialises it with the module-init record, turns
// the system's start and stop steps into driver requests, and owns the router link through which
// other parts send router requests.
#pragma once

#include <cstdint>
#include <string>

#include "ams/defs/AmsDef.h"
#include "ams/routerlink/DrvControl.h"
#include "platform/paldrvif/MvPalDrvIf.h"

// Router requests sent by the front end.
constexpr int AMS_ROUTER_USER_DB_HASH = 0x2222C6;
constexpr int AMS_ROUTER_HOST_NETID = 0x2222EE;
// Heap size when neither the settings nor the image name one.
constexpr uint64_t kMvOsDefaultHeapSize = 0x8000000;

class CMvPalSrv {
 public:
  CMvPalSrv();
  virtual ~CMvPalSrv();
  CMvPalSrv(const CMvPalSrv&) = delete;
  CMvPalSrv& operator=(const CMvPalSrv&) = delete;

  virtual int LoadMvOs(const char* path, const AmsAddr_& ctrlAddr, uint64_t heapSize,
                       uint16_t heapFlags);
  virtual int InitMvOs(const char* registryXml, const void* guid);
  virtual int MvOsSystemStartPrepare(PalModuleStartParam* param);
  virtual int MvOsSystemLoadExtModules(char* list);
  virtual int MvOsSystemDebugPrint(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual int MvOsSystemStartInitCmds(int n);
  virtual int MvOsSystemStartComplete(uint32_t state);
  virtual int MvOsSystemStopPrepare();
  virtual int MvOsSystemStop();
  virtual int MvOsShutdown();
  virtual int UnloadMvOs(const char* path);
  virtual void* GetMvOsSysHandle();
  virtual int LogEvent(int type, const char* text);
  virtual int LoadMvOsIntoTarget(const char* path);
  virtual int InitUserDbHash(const void* data, uint32_t length);
  virtual int SetHostNetId(const AmsNetId_& netId);

  // Takes a reference on the driver descriptor, opening the device when there is none.
  bool OpenMvPalDriver(const char* path);
  // Drops a reference; the last one closes the descriptor.
  void CloseMvPalDriver();

  CDrvControl* GetRouterDrvControl() { return &m_control; }
  int GetDescriptor() const { return m_fd; }
  int GetReferenceCount() const { return m_refs; }
  uint64_t GetImageSize() const { return m_imageSize; }
  uint64_t GetHeapSize() const { return m_heapSize; }
  uint64_t GetEntry() const { return m_entry; }
  uint64_t GetInitFunction() const { return m_init; }
  uint64_t GetModuleMemory() const { return m_moduleMemory; }
  // The image's fixed file information (the VS_FIXEDFILEINFO layout); all zero when it has none.
  const uint8_t* GetVersionInfo() const { return m_version; }
  const std::string& GetImagePath() const { return m_path; }

  static AmsAddr_ m_ctrlAddr;

 private:
  int m_fd = -1;
  int m_refs = 0;
  uint64_t m_moduleMemory = 0;
  uint64_t m_imageBase = 0;
  uint64_t m_imageSize = 0;
  uint64_t m_entry = 0;
  uint64_t m_init = 0;
  uint64_t m_heapSize = 0;
  uint16_t m_heapFlags = 0;
  std::string m_path;
  uint8_t m_version[52] = {};
  CDrvControl m_control;
};
