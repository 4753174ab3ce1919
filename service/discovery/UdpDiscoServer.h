// SUdpDiscoServer: the interface through which the UDP discovery socket reaches its owner, the
// system ADS server (route changes, the route table, the own address and version, and sending
// answers through the server's AMS port).
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"

struct TAdsSysAddRemote;

class SUdpDiscoServer {
 public:
  virtual AmsAddr_ GetAmsAddr() = 0;
  // 0 and the version, or an ADS error (1799 while no kernel image is loaded).
  virtual int GetAdsVersion(AdsVersion& version) = 0;
  virtual int SendAdsDeviceNotificationReq(const AmsAddr_& target, uint32_t invokeId,
                                           uint32_t length, AdsNotificationStream* stream) = 0;
  virtual int SendAdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                                  uint32_t length, const void* data) = 0;
  virtual uint32_t AddRoute(TAdsSysAddRemote* record, const char* user, const char* sender) = 0;
  virtual uint32_t DelRoute(const char* name, const AmsNetId_* netId, int flag, const char* user,
                            const char* sender) = 0;
  // Route table of the router: records null reads the count only.
  virtual bool LoadRouteInfo(AmsRegisterTpPortIn* records, uint32_t& count) = 0;
  virtual bool GetSsCertFingerprint(uint32_t size, char* text) = 0;
  virtual bool DiscoverySearchMatch(const char* text) = 0;

 protected:
  ~SUdpDiscoServer() = default;
};
