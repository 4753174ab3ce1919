// The system service object: construction, the start-up sequence InitSystem, the settling of the
// controller's AMS NetId, the real-time mode, the Unix-socket path, the heap settings, the first
// load of the kernel image and the small forwards to the front end and the firmware helper.
#include "service/daemon/SysServ.h"

#include <mbedtls/md5.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "eventlogger/core/CMvEventLoggerUmBase.h"
#include "platform/OsUserEvent.h"
#include "platform/OsUserHandle.h"
#include "platform/OsUserSysCall.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/registry/MorvRegNetId.h"
#include "sysutil/regpath/MorvRegSystemKey.h"
#include "sysutil/syslog/MvLogSyslog.h"
#include "paldrvinproc/MvPalInProcDrv.h"
#include "service/kernel/MvPeFormat.h"
#include "service/registry/MvRegImport.h"
#include "service/daemon/SysServEntry.h"

namespace {

const char kSystemKey[] = "Software\\Dranholm\\Morvane3\\System";
const char kSocketName[] = "mvsyssrv.ams.sock";

bool IsDirectory(const std::string& p) {
  struct stat st;
  return !p.empty() && OsSys::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaves value untouched unless a REG_DWORD was read, so a caller's default survives a missing
// entry or one of another type.
bool QueryDword(HKEY key, const char* name, DWORD& value) {
  DWORD type = 0, size = sizeof value, v = 0;
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return false;
  value = v;
  return true;
}

std::string NetIdText(const AmsNetId_& id) {
  // The longest text has 23 characters: six numbers of three digits and five dots.
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u.%u.%u", id.b[0], id.b[1], id.b[2], id.b[3], id.b[4],
           id.b[5]);
  return buf;
}

}  // namespace

// The lambdas and the control thread only keep the pointer to this object during construction;
// events flow once the server list or the thread is put to work.
CSysServiceImpl::CSysServiceImpl(const char* name)
    : m_pPalSrv(nullptr),
      m_servers([this](uint16_t type, uint32_t id, const char* a,
                       const char* b) { LogEventA(type, id, a, b); },
                [this](const std::string& text) { LogEvent(1, "%s", text.c_str()); }),
      m_serviceName(name ? name : ""),
      m_controlThread(this),
      m_eventLog(this) {
  m_sysState.nPlatform = 1;  // x64
  m_sysState.nPlatformKind = 3;
  m_sysState.nFlags |= 0x20;
  SetState(MV_ADSSTATE_INIT);
  m_pPalSrv = new CMvPalSrv();
  // Without this factory, Create in the server list would answer each request with "not
  // implemented".
  m_servers.SetFactory(CreateMvServer);
}

CSysServiceImpl::~CSysServiceImpl() {
  // A NetId change requested at run time takes effect here at the latest. The stored request is
  // deleted only after the new id was written; otherwise it stays for CheckAmsNetIdChangeReq at a
  // later start.
  if (m_bNetIdChangePending && ChangeAmsNetIdInternal()) {
    CMvOsRegKey key;
    if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) == 0) {
      OsRegDeleteValueA(key, "RequestedAmsNetId");
      OsRegFlushKey(key);
    }
  }
  // Ended before the TCP thread, the driver and m_pPalSrv go away, so that no message is handled
  // on a half-destroyed service.
  m_controlThread.Stop();
  if (!StopTcpThread() && m_pTcpThread) {
    // The thread still uses this object and its link: wait for it without limit.
    delete m_pTcpThread;
    m_pTcpThread = nullptr;
  }
  if (m_hTcpWaitEvent) OsUserCloseHandle(m_hTcpWaitEvent);
  if (m_bDriverOpen) m_pPalSrv->CloseMvPalDriver();
  delete m_pPalSrv;
  m_pPalSrv = nullptr;
}

// The order of the steps matters. The registry must be readable before paths and settings are
// taken from it, and the NetId must be settled before InitMvOs, which hands the current address to
// the kernel image. A bad driver, installation path, socket path or image ends the start with a
// nonzero result; a rejected NetId, a missing event logger or a failed registry import does not.
// Otherwise the result is that of StartSystem.
int CSysServiceImpl::InitSystem(uint32_t flags, AmsNetId_ netId, const char*, int netIdMode,
                                const char* socketDir, bool) {
  // 1. The driver device.
  if (!m_bDriverOpen) {
    // Without the driver device the in-process back end answers its requests.
    MvInProcDrvSelect([](const char* text) { mv_log_syslog(5, "%s", text); });
    if (!m_pPalSrv->OpenMvPalDriver(MvOsSysPath().c_str())) {
      LogEventA(1, 2, "Failed to open MvPal driver.");
      return -1;
    }
    // Lets a repeated call skip the opening and tells the destructor to close the driver.
    m_bDriverOpen = true;
  }
  // 2-4. Registry and installation directory.
  RegistryEnableWriteAccess();
  mv_log_syslog(7, "Morvane System Service: InitSystem ...\n");
  if (!CheckRegistryInstallationPath()) return -1;
  m_bShuttingDown = 0;
  // 6. Real-time mode.
  uint32_t mode = flags & 0xF;
  // The low four bits select the mode, and 0xF leaves the stored one alone: flags 0x12 sets mode
  // 2, 0x1F changes nothing.
  if (mode != 0xF) SetRTimeMode(mode);
  // 7. Unix socket.
  if (!InitUnixSocketPath(socketDir ? socketDir : "")) return kSysErrNotInit;
  // 8. NetId.
  AmsAddr_ addr = AmsGetAddr();
  AmsNetId_ zero{};
  if (netId != zero && !netId.IsValid()) {
    // An id that no router accepts is not written to the registry.
    LogEvent(1, "Invalid AmsNetId %s ignored.", NetIdText(netId).c_str());
    netId = zero;
  }
  // An explicit valid id wins over netIdMode. Without one, mode 0 uses the stored id, mode 1 a
  // random one and mode 2 one derived from the root directory.
  if (netId != zero) {
    addr.netId = netId;
    AmsSetAddr(addr);
    MorvRegWriteLocalMachineId(netId);
  } else if (netIdMode == 0) {
    if (MorvRegReadLocalMachineId(addr.netId)) {
      // Must come before the check for a change request, which compares the requested id with the
      // current address.
      AmsSetAddr(addr);
      CheckAmsNetIdChangeReq();
    } else {
      // No id is stored yet, so one is derived from the MAC address and written.
      InitLocalMachineId();
    }
  } else if (netIdMode == 1) {
    auto table = std::make_unique<bool[]>(65536);
    m_settings.GenerateRandomNetId(addr.netId, table.get());
    MorvRegWriteLocalMachineId(addr.netId);
    AmsSetAddr(addr);
  } else if (netIdMode == 2) {
    GenerateLocalMachineIdFromPath();
  }
  // 9. Device type.
  {
    // One byte is held back because a registry string need not end in NUL. The default is written
    // again on failure, as the query may have altered the buffer.
    char text[1024] = "Unknown Device";
    CMvOsRegKey key;
    DWORD type = 0, size = sizeof text - 1;
    if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, KEY_READ, &key) != 0 ||
        OsRegQueryValueExA(key, "DeviceType", nullptr, &type, reinterpret_cast<BYTE*>(text),
                           &size) != 0)
      snprintf(text, sizeof text, "Unknown Device");
    text[sizeof text - 1] = 0;
    m_sDeviceType = text;
  }
  // 10. The event logger.
  if (!m_pEventLogger && CreateMvEventLogger(&m_pEventLogger) < 0) m_pEventLogger = nullptr;
  // 11. Additional registry files.
  if (int r = ImportAdditionalRegFiles())
    LogEvent(1, "Error %d calling ImportAdditionalRegFiles(). System start continued.", r);
  // 12. Settings.
  ReadMorvInitSettings();
  // 13. The kernel image.
  std::string xml;
  RegistryGetXml(xml);
  if (int r = InitMvOs(xml.c_str(), nullptr)) {
    m_bMvOsFailed = true;
    LogEvent(1, "Error %d calling InitMvOs(). System start aborted.", r);
    return r;
  }
  // 14. Control thread.
  SetState(MV_ADSSTATE_INIT);
  // Started only after the image is initialised, so a failed InitMvOs returns without a thread to
  // end.
  m_controlThread.Start();
  // 15. The first start, in the stored state.
  return StartSystem(QuerySysStartupState());
}

bool CSysServiceImpl::CheckRegistryInstallationPath() {
  std::string path;
  if (!MorvReg::ReadRegPath(path, eMorvRegInstallPath, false)) {
    LogEvent(1, "MvSysSrv: Failed to intialize Morvane registry!\n");
    return false;
  }
  if (!IsDirectory(path)) {
    LogEvent(1, "MvSysSrv: Installation path %s does not exist!\n", path.c_str());
    return false;
  }
  return true;
}

void CSysServiceImpl::SetRTimeMode(uint32_t mode) {
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), false) != 0) return;
  DWORD cur = 0;
  // An unchanged mode causes no registry write and no flush.
  if (QueryDword(key, "RTimeMode", cur) && cur == mode) return;
  DWORD v = mode;
  if (OsRegSetValueExA(key, "RTimeMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                       sizeof v) != 0)
    LogEvent(1, "Unable to set RTime mode");
  OsRegFlushKey(key);
}

// Settles where the socket goes. An existing directory gets the fixed file name, so "/tmp" gives
// "/tmp/mvsyssrv.ams.sock"; another path is taken as the socket file itself if its parent
// directory exists. With no argument and no default directory the path stays empty, which still
// counts as success.
bool CSysServiceImpl::InitUnixSocketPath(const std::string& dir) {
  m_sUnixSocketPath.clear();
  if (dir.empty()) {
    if (IsDirectory("/var/run/ams/"))
      m_sUnixSocketPath = std::string("/var/run/ams/") + kSocketName;
    return true;
  }
  // A keyword, tested before the directory check: a folder of that name in the working directory
  // has to be given as "./config".
  if (dir == "config") {
    std::string data;
    if (!MorvReg::ReadRegPath(data, eMorvRegDataPath, false)) {
      LogEvent(1, "Failed to read data path for ams socket.");
      return false;
    }
    // Joined without a separator, so the data path has to bring its own at the end.
    m_sUnixSocketPath = data + kSocketName;
    return true;
  }
  if (IsDirectory(dir)) {
    m_sUnixSocketPath = dir + (dir.back() == '/' ? "" : "/") + kSocketName;
    return true;
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // A bare file name has an empty parent, which stands for the working directory.
  if (IsDirectory(parent.empty() ? "." : parent)) {
    m_sUnixSocketPath = dir;
    return true;
  }
  LogEvent(1, "Invalid ams socket path.");
  return false;
}

void CSysServiceImpl::InitLocalMachineId() {
  AmsAddr_ addr = AmsGetAddr();
  addr.netId = m_settings.GenerateAmsNetIdFromMac();
  AmsSetAddr(addr);
  // The address is already in use at this point, even if the write fails; the flush follows only a
  // successful write.
  if (MorvRegWriteLocalMachineId(addr.netId)) OsRegFlushKey(HKEY_LOCAL_MACHINE);
}

// Takes the id from the first three bytes of the MD5 digest of the root directory, so the same
// directory gives the same id at each start. A digest beginning 0a ff 10 gives 199.10.255.16.1.1.
void CSysServiceImpl::GenerateLocalMachineIdFromPath() {
  std::string root;
  RegistryGetRootDir(root);
  unsigned char digest[16] = {};
  mbedtls_md5_ret(reinterpret_cast<const unsigned char*>(root.data()), root.size(), digest);
  AmsAddr_ addr = AmsGetAddr();
  addr.netId.b[0] = 199;
  addr.netId.b[1] = digest[0];
  addr.netId.b[2] = digest[1];
  addr.netId.b[3] = digest[2];
  addr.netId.b[4] = 1;
  addr.netId.b[5] = 1;
  MorvRegWriteLocalMachineId(addr.netId);
  AmsSetAddr(addr);
}

void CSysServiceImpl::CheckAmsNetIdChangeReq() {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) != 0) return;
  AmsNetId_ requested{};
  // The size passed in keeps the query from writing past the id; a shorter value is refused by the
  // check for 6 below.
  DWORD type = 0, size = sizeof requested.b;
  if (OsRegQueryValueExA(key, "RequestedAmsNetId", nullptr, &type, requested.b, &size) != 0 ||
      size != 6)
    return;
  // If the requested id is already in use, only the stored request has to be removed.
  bool done = requested == AmsGetAddr().netId;
  if (!done) {
    m_requestedNetId = requested;
    // Stays set when the change fails, so that the destructor tries once more.
    m_bNetIdChangePending = true;
    done = ChangeAmsNetIdInternal();
    if (done) m_bNetIdChangePending = false;
  }
  if (done) {
    OsRegDeleteValueA(key, "RequestedAmsNetId");
    OsRegFlushKey(key);
  }
}

// Carries out the change in three places: the stored RUN configuration, the registry and the
// current address. Only the registry write decides the result; a configuration that does not load
// is logged and the change goes on.
bool CSysServiceImpl::ChangeAmsNetIdInternal() {
  AmsNetId_ current{};
  MorvRegReadLocalMachineId(current);
  std::string oldText = NetIdText(current), newText = NetIdText(m_requestedNetId);
  std::filesystem::path file = CSysServiceBootConfig::GetXmlConfigPath(MV_ADSSTATE_RUN);
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    pugi::xml_document& doc = m_bootConfig.Document();
    if (!doc.load_file(file.c_str())) {
      LogEventA(1, 2, "Error loading dom document!");
    } else {
      // If the document has no such element, pugixml ignores the set.
      doc.child("MvBootProject").child("AmsNetId").text().set(newText.c_str());
      doc.save_file(file.c_str(), "\t", pugi::format_indent | pugi::format_skip_control_chars);
    }
    // The edited RUN configuration must not stand in for the configuration of the first start.
    doc.reset();
  }
  // Returning here keeps the current address unchanged when the new id could not be stored.
  if (!MorvRegWriteLocalMachineId(m_requestedNetId)) return false;
  AmsNetId_ now{};
  // Read back so that the event shows the id the registry now holds.
  MorvRegReadLocalMachineId(now);
  LogEventA(4, 41, oldText.c_str(), NetIdText(now).c_str());
  AmsAddr_ addr = AmsGetAddr();
  addr.netId = m_requestedNetId;
  AmsSetAddr(addr);
  return true;
}

// Records a request and leaves the current address alone. The id is applied by the destructor, or
// by CheckAmsNetIdChangeReq at a later start.
uint32_t CSysServiceImpl::ChangeAmsNetId(const AmsAddr_&, AmsNetId_& netId) {
  if (!netId.IsValid()) return ADSERR_DEVICE_INVALIDDATA;
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_ALL_ACCESS, &key) != 0)
    OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr);
  AmsNetId_ current{};
  MorvRegReadLocalMachineId(current);
  if (netId == current) {
    // Asking for the stored id withdraws an earlier request that has not been applied.
    OsRegDeleteValueA(key, "RequestedAmsNetId");
    m_bNetIdChangePending = false;
    return 0;
  }
  // The same request is already recorded, so the registry is not written again.
  if (m_bNetIdChangePending && m_requestedNetId == netId) return 0;
  m_requestedNetId = netId;
  m_bNetIdChangePending = true;
  OsRegSetValueExA(key, "RequestedAmsNetId", 0, REG_BINARY, netId.b, 6);
  OsRegFlushKey(key);
  return 0;
}

// The two switches are only ever turned on here; a missing value or one other than 1 leaves them
// as they are.
int CSysServiceImpl::ReadMorvInitSettings() {
  {
    CMvOsRegKey key;
    if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) == 0) {
      DWORD v = 0;
      if (QueryDword(key, "EnableVerboseLogging", v) && v == 1) m_bVerboseLogging = true;
      if (QueryDword(key, "DisableTcpConnReload", v) && v == 1) m_bDisableTcpConnReload = true;
    }
  }
  m_eventLog.EnableVerboseLogging(m_bVerboseLogging);
  return CSysService::ReadMorvInitSettings();
}

std::string CSysServiceImpl::MvOsSysPath() { return Service::MvOsSysPath(); }

// Returns 0 without the size bit 4 when no usable size is configured. Bits are added to flags, so
// the caller has to start it at a known value, as InitMvOs does with 0.
uint64_t CSysServiceImpl::QueryMvHeapMemSize(uint16_t& flags) {
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return 0;
  uint64_t size = 0;
  DWORD v = 0;
  if (QueryDword(key, "HeapMemSize", v) && v >= 0x400000) {
    size = v;
    flags |= 4;
  }
  // Takes precedence over HeapMemSize when both are valid. The lower limit is the same 4 MB:
  // 0x400000 bytes equals 4 << 20.
  if (QueryDword(key, "HeapMemSizeMB", v) && v >= 4) {
    // Widened before the shift, since 4096 MB would already overflow 32 bits.
    size = static_cast<uint64_t>(v) << 20;
    flags |= 4;
  }
  if (QueryDword(key, "EnableDynamicHeap", v)) {
    // Bit 1 says that the setting exists and bit 2 that it is on, so an explicit 0 differs from a
    // missing value.
    flags |= 1;
    if (v != 0) flags |= 2;
  }
  return size;
}

int CSysServiceImpl::InitMvOs(const char* registryXml, const void* guid) {
  uint16_t flags = 0;
  uint64_t size = QueryMvHeapMemSize(flags);
  // Uses the address in force now, so the NetId has to be settled before this call.
  int r = m_pPalSrv->LoadMvOs(MvOsSysPath().c_str(), AmsGetAddr(), size, flags);
  if (r < 0) {
    LogEvent(1, "LoadMvOs failed with error %d.\n", r);
    return r;
  }
  r = m_pPalSrv->InitMvOs(registryXml, guid);
  if (r != 0) {
    // Any failed initialisation leaves no half-loaded image behind.
    LogEvent(1, "InitMvOs failed\n");
    m_pPalSrv->UnloadMvOs(nullptr);
  }
  return r;
}

int CSysServiceImpl::GetAdsVersion(AdsVersion& v) {
  if (!m_pPalSrv) return ADSERR_DEVICE_NOTREADY;
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, m_pPalSrv->GetVersionInfo(), sizeof info);
  // With dwProductVersionMS 0x00030001 and dwProductVersionLS 0x00640000 the result is version 3,
  // revision 1, build 100. The low half of LS is not reported.
  v.version = static_cast<uint8_t>((info.dwProductVersionMS >> 16) & 0xFF);
  v.revision = static_cast<uint8_t>(info.dwProductVersionMS & 0xFF);
  v.build = static_cast<uint16_t>(info.dwProductVersionLS >> 16);
  return 0;
}

void CSysServiceImpl::GetProductVersion(uint32_t (*out)[2]) {
  if (!m_pPalSrv || !out) return;
  VS_FIXEDFILEINFO info;
  std::memcpy(&info, m_pPalSrv->GetVersionInfo(), sizeof info);
  (*out)[0] = info.dwProductVersionMS;
  (*out)[1] = info.dwProductVersionLS;
}

void CSysServiceImpl::KernelPrint(const char* format, ...) {
  if (!m_pPalSrv) return;
  // Longer text is cut to 520 characters.
  char text[521];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  text[sizeof text - 1] = 0;
  // The finished text is passed as an argument, so a percent sign in it is not read as a format
  // again.
  m_pPalSrv->MvOsSystemDebugPrint("%s", text);
}

void CSysServiceImpl::SetRedundancyMode(int mode) { CSysService::SetRedundancyMode(mode); }

uint32_t CSysServiceImpl::ConfigureHybridCores(uint16_t a, uint16_t b) {
  return static_cast<uint32_t>(m_efiVars.SetCoreIsolation(a, b));
}
uint32_t CSysServiceImpl::GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) {
  return static_cast<uint32_t>(m_efiVars.GetEfiVariable(name, buffer, size));
}
uint32_t CSysServiceImpl::SetEfiVariable(const wchar_t* name, void* data, uint32_t size) {
  return static_cast<uint32_t>(m_efiVars.SetEfiVariable(name, data, size));
}
uint32_t CSysServiceImpl::ReadBIOSCapabilityFlags(uint64_t& flags) {
  return static_cast<uint32_t>(m_efiVars.GetBIOSCapabilityFlags(flags));
}
// Reports "not supported" and leaves the caller's structure untouched.
uint32_t CSysServiceImpl::QueryVBS(TAdsVbsInfo&) { return ADSERR_DEVICE_SRVNOTSUPP; }

CDrvControl* CSysServiceImpl::GetRouterDrvControl() {
  return m_pPalSrv ? m_pPalSrv->GetRouterDrvControl() : nullptr;
}

CTcpSocketOwner* CSysServiceImpl::GetTcpIpConnection() { return TcpOwner(); }

bool CSysServiceImpl::CLink::ReadRegPath(int kind, std::string& directory) {
  // The kind is cast unchecked, so the caller must pass a value of EMorvRegPathType.
  return MorvReg::ReadRegPath(directory, static_cast<EMorvRegPathType>(kind), false);
}

void CSysServiceImpl::CLink::SetTcpWaitEvent() {
  // The event may not exist; then there is nothing to signal.
  if (s_->m_hTcpWaitEvent) OsUserSetEvent(s_->m_hTcpWaitEvent);
}
