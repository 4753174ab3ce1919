// The forwarding of the families' interfaces to the system ADS server (see SysServiceHost.h).
#include "service/sysserver/SysServiceHost.h"

#include "service/sysserver/SysService.h"

// The families answer through the same functions of the service that the dispatch uses directly,
// so both send from the one port. The return value is passed back unchanged.
int CSysServiceHost::AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                uint32_t length, const void* data) {
  return m_service.AdsReadRes(target, invokeId, result, length, data);
}

int CSysServiceHost::AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) {
  return m_service.AdsWriteRes(target, invokeId, result);
}

int CSysServiceHost::AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                     uint32_t length, const void* data) {
  return m_service.AdsReadWriteRes(target, invokeId, result, length, data);
}

CTcpSocketOwner* CSysServiceHost::GetTcpIpConnection() { return m_service.GetTcpIpConnection(); }

uint32_t CSysServiceHost::AddProviderConnection(TAdsSysAddRemote* record, uint32_t length) {
  return m_service.AddProviderConnection(record, length);
}

uint32_t CSysServiceHost::DeleteProviderConnection(const char* name) {
  return m_service.DeleteProviderConnection(name);
}

// The result code is returned and the NetId comes back through the reference, so the caller has to
// look at the code before using the NetId.
uint32_t CSysServiceHost::GetNetIdFromConnectionProvider(const char* name, AmsNetId_& netId) {
  return m_service.GetNetIdFromConnectionProvider(name, netId);
}

CSysAdsClient* CSysServiceHost::GetAdsClient() { return m_service.GetAdsClient(); }

AmsAddr_ CSysServiceHost::OwnAddress() { return m_service.AmsGetAddr(); }

void CSysServiceHost::LogEvent(uint16_t type, uint32_t eventId, const char* text1,
                               const char* text2, const char* text3) {
  m_service.LogEvent(type, eventId, text1, text2, text3);
}

void CSysServiceHost::VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1,
                                      const char* text2, const char* text3) {
  m_service.VerboseLogEvent(type, eventId, text1, text2, text3);
}

// The text is passed as an argument of "%s" and not as the format itself. A percent sign in it, as
// in "50% done", would otherwise be taken for a conversion and read an argument that is not there.
void CSysServiceHost::DebugMsg(const char* text) { m_service.DebugMsg("%s", text); }

// The service is itself the port and is returned as its base class, by reference. The caller gets
// the live object and not a copy, so it must not use it longer than the service lives.
CAmsPort& CSysServiceHost::AnswerPort() { return m_service; }

CString CSysServiceHost::DeviceType() { return m_service.m_sDeviceType; }

int CSysServiceHost::GetAdsVersion(AdsVersion& version) { return m_service.GetAdsVersion(version); }

AmsNetId_ CSysServiceHost::OwnNetId() { return m_service.AmsGetNetId(); }

bool CSysServiceHost::IsQxDevice() { return m_service.IsQxDevice(); }

const char* CSysServiceHost::GetTargetPlatformName() { return m_service.GetTargetPlatformName(); }

void CSysServiceHost::GetProject(_GUID& guid, _GUID& version, CString& name) {
  // Held to the end of the function, so both GUIDs and the name are taken in one piece and cannot
  // mix two projects.
  std::lock_guard<std::mutex> g(m_service.m_projectLock);
  guid = m_service.m_projectGuid;
  version = m_service.m_projectVersionGuid;
  // A copy of the text, not a share of its buffer, which the next start may reuse.
  name = m_service.m_sProjectName.GetString();
}

bool CSysServiceHost::GetSsCertFingerprint(uint32_t size, char* text) {
  return m_service.GetSsCertFingerprint(size, text);
}

int32_t CSysServiceHost::RedundancyMode() { return m_service.m_nRedundancyMode; }

int32_t CSysServiceHost::GetRtcTimeDiff(int32_t& diff) { return m_service.GetRtcTimeDiff(diff); }

// The state is loaded once from the atomic member and cut to 16 bits. It is a snapshot: it may
// have changed by the time the caller acts on it.
uint16_t CSysServiceHost::AdsState() { return static_cast<uint16_t>(m_service.m_nAdsState.load()); }

// The caller names the source itself; the server's own address is not filled in.
int CSysServiceHost::ForwardRead(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                                 uint32_t group, uint32_t offset, uint32_t length) {
  return m_service.AdsReadFrw(target, source, invokeId, group, offset, length);
}

uint32_t CSysServiceHost::GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) {
  return m_service.GetEfiVariable(name, buffer, size);
}

uint32_t CSysServiceHost::SetEfiVariable(const wchar_t* name, void* data, uint32_t size) {
  return m_service.SetEfiVariable(name, data, size);
}

uint32_t CSysServiceHost::ReadBIOSCapabilityFlags(uint64_t& flags) {
  return m_service.ReadBIOSCapabilityFlags(flags);
}

uint32_t CSysServiceHost::ConfigureHybridCores(uint16_t a, uint16_t b) {
  return m_service.ConfigureHybridCores(a, b);
}

int CSysServiceHost::SendUdpNotification(const AmsAddr_& target, uint32_t length,
                                         const AdsNotificationStream* stream) {
  // The second argument is fixed at 0; the families supply only the target, the length and the
  // stream.
  return m_service.AdsDeviceNotificationReq(target, 0, length, stream);
}

// Discovery subscriptions draw their handles from GetUniqueHandle as well, and
// DelDiscoveryNotification is given nothing but a handle. Both kinds must keep using the same
// source, so that one number does not come to mean two subscriptions.
uint32_t CSysServiceHost::NewNotificationHandle() { return m_service.GetUniqueHandle(); }
