// CMvAdsServer: lets a program become an ADS server on an AMS port of its own without deriving
// from the ADS classes. Every request arriving at the port goes to the program's asynchronous
// sink (which answers later through IMvAdsAsyncRes) if one is installed, else to its synchronous
// sink (answered at once), else it is refused with 1799. Sinks are called on the port's receive
// thread.
#pragma once

#include "adsapi/MvAdsInterfaces.h"
#include "adsapi/MvComObject.h"
#include "ams/endpoints/AdsWnd.h"

class CMvAdsServer : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CMvAdsServer, &CLSID_MvAdsServer>,
                     public IMvAdsServer4,
                     public IMvAdsAsyncRes,
                     public IMvReportLog,
                     public IMvAdsHelper,
                     public CAdsWnd {
 public:
  CMvAdsServer();
  ~CMvAdsServer() override;

  void* InternalQuery(const _GUID& iid);

  // IMvAdsServer4
  HRESULT ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                    IMvAdsAsyncRes** response, tagVARIANT bufferSize,
                    tagVARIANT queueSize) override;
  HRESULT get_Synchronize(short* value) override;
  HRESULT put_Synchronize(short value) override;
  HRESULT Disconnect() override;
  HRESULT ConnectAs(int port, IMvAdsSync* syncSink, IMvAdsAsync* asyncSink,
                    IMvAdsAsyncRes** response, int bufferSize, int queueSize) override;

  // IMvAdsAsyncRes
  HRESULT WriteRes(AmsAddr_* addr, int invokeId, int result) override;
  HRESULT ReadRes(AmsAddr_* addr, int invokeId, int result, int length, void* data) override;
  HRESULT ReadWriteRes(AmsAddr_* addr, int invokeId, int result, int length, void* data) override;
  HRESULT WriteControlRes(AmsAddr_* addr, int invokeId, int result) override;
  HRESULT ReadStateRes(AmsAddr_* addr, int invokeId, int result, int adsState, int deviceState,
                       int length, void* data) override;
  HRESULT ReadDeviceInfoRes(AmsAddr_* addr, int invokeId, int result, char* name,
                            AdsVersion* version) override;
  HRESULT AddDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result, int handle) override;
  HRESULT DelDeviceNotificationRes(AmsAddr_* addr, int invokeId, int result) override;
  HRESULT DeviceNotificationRes(AmsAddr_* addr, int invokeId, int length,
                                AdsNotificationStream* stream) override;
  HRESULT AdsSyncNotificationRes(AmsAddr_* addr, AdsNotificationHeader2* sample,
                                 unsigned int user) override;

  // IMvReportLog
  HRESULT ReportLog(int level, char* deviceName, char* text) override;

  // IMvAdsHelper
  HRESULT GetAmsAddr(AmsAddr_* out) override;
  HRESULT GetPort(int* out) override;
  HRESULT GetNetId(AmsNetId_* out) override;
  HRESULT GetPortType(int* out) override;

  // The endpoint's indications, confirmation, hooks and device name.
  void AdsReadDeviceInfoInd(const AmsAddr_& source, uint32_t invokeId) override;
  void AdsWriteControlInd(const AmsAddr_& source, uint32_t invokeId, uint16_t adsState,
                          uint16_t deviceState, uint32_t length, void* data) override;
  void AdsReadStateInd(const AmsAddr_& source, uint32_t invokeId) override;
  void AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                   uint32_t length, void* data) override;
  void AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override;
  void AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                       uint32_t readLength, uint32_t writeLength, void* data) override;
  void AdsAddDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, AdsNotificationAttrib attrib) override;
  void AdsDelDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId,
                                   uint32_t handle) override;
  void AdsDeviceNotificationInd(const AmsAddr_& source, uint32_t invokeId, uint32_t length,
                                AdsNotificationStream* stream) override;
  void AdsDeviceNotificationCon(const AmsAddr_& source, uint32_t invokeId,
                                uint32_t result) override;
  void AmsOnSystemStartStop(int start) override;
  void AmsOnSystemRemoved() override;
  const char* AdsGetDeviceName() override;
  void OnAmsReceive(AmsCmd* frame) override;

 private:
  IMvAdsAsync* m_asyncSink = nullptr;
  IMvAdsAsync2* m_async2 = nullptr;
  IMvAdsAsync3* m_async3 = nullptr;
  IMvAdsSync* m_syncSink = nullptr;
  bool m_synchronize = false;
  char m_deviceName[17] = {};
};

// Largest read length that a synchronous sink is lent a buffer for: what fits into one frame.
constexpr uint32_t kMvAdsServerMaxReadLength = AMS_MAX_FRAME_SIZE - sizeof(AmsHead) - 8;

// A ReportLog text as a format without conversions: every '%' doubled. False when it does not
// fit into `size` characters with its NUL.
bool MvEscapeLogText(const char* text, char* out, size_t size);
