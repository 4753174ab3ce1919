// CSysServiceHost: the system ADS server as its service families see it. Each family gets the
// narrow interfaces it needs (answers of port 10000, ...) from this object, which forwards them to
// the CSysService that owns it.
#pragma once

#include <cstdint>

#include "service/base/SysAnswer.h"
#include "service/boot/SysServiceBootProject.h"
#include "service/device/SysTargetDesc.h"
#include "service/files/SysServiceFiles.h"
#include "service/network/SysServiceNetwork.h"
#include "service/sysserver/SysServiceSystemInfo.h"
#include "service/sysserver/SysServiceTime.h"
#include "service/sysserver/SysServiceUdpPort.h"

// The declaration is enough because this header only holds a reference. The definition is needed
// where the calls are made, in the .cpp, which leaves SysService.h free to include this header.
class CSysService;

// One object stands behind eight interfaces, and a function that two of them declare alike is
// served by the single override here. It keeps no state of its own beyond the reference, so
// locking and lifetime remain matters of the service. A new function in one of the interfaces
// needs an override here, or the class becomes abstract and cannot be created.
class CSysServiceHost final : public ISysAnswer,
                              public ISysNetworkHost,
                              public ISysFileHost,
                              public ISysTargetHost,
                              public ISysBootProjectHost,
                              public ISysTimeHost,
                              public ISysInfoHost,
                              public ISysUdpPortHost {
 public:
  // Only binds the reference and calls nothing on the service, so it can run while the service is
  // itself still being constructed.
  explicit CSysServiceHost(CSysService& service) : m_service(service) {}
  virtual ~CSysServiceHost() = default;
  // A family keeps talking to one host object, and a copy would be just a second way to the same
  // service. Assignment could not work in any case, as a reference cannot be bound anew.
  CSysServiceHost(const CSysServiceHost&) = delete;
  CSysServiceHost& operator=(const CSysServiceHost&) = delete;

  int AdsReadRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                 const void* data) override;
  int AdsWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result) override;
  int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) override;

  CTcpSocketOwner* GetTcpIpConnection() override;
  uint32_t AddProviderConnection(TAdsSysAddRemote* record, uint32_t length) override;
  uint32_t DeleteProviderConnection(const char* name) override;
  uint32_t GetNetIdFromConnectionProvider(const char* name, AmsNetId_& netId) override;
  CSysAdsClient* GetAdsClient() override;
  AmsAddr_ OwnAddress() override;

  void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                const char* text3) override;
  void VerboseLogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                       const char* text3) override;
  // Takes finished text, not a format with arguments; a caller has to format before the call.
  void DebugMsg(const char* text) override;
  CAmsPort& AnswerPort() override;

  CString DeviceType() override;
  int GetAdsVersion(AdsVersion& version) override;
  AmsNetId_ OwnNetId() override;
  bool IsQxDevice() override;
  const char* GetTargetPlatformName() override;
  // All three values are outputs and are overwritten on each call. They belong together, so take
  // them from one call instead of combining the results of several.
  void GetProject(_GUID& guid, _GUID& version, CString& name) override;
  bool GetSsCertFingerprint(uint32_t size, char* text) override;

  int32_t RedundancyMode() override;

  int32_t GetRtcTimeDiff(int32_t& diff) override;

  uint16_t AdsState() override;
  int ForwardRead(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                  uint32_t offset, uint32_t length) override;
  uint32_t GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) override;
  uint32_t SetEfiVariable(const wchar_t* name, void* data, uint32_t size) override;
  uint32_t ReadBIOSCapabilityFlags(uint64_t& flags) override;
  uint32_t ConfigureHybridCores(uint16_t a, uint16_t b) override;

  int SendUdpNotification(const AmsAddr_& target, uint32_t length,
                          const AdsNotificationStream* stream) override;
  uint32_t NewNotificationHandle() override;

 private:
  // Not owned and never null. The host must not be used after the service is gone.
  CSysService& m_service;
};
