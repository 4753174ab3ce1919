// CSysServiceNetwork: the network family of port 10000, index group 701 (adapter list, address
// writes, own address towards a destination, NetId of a route name, address of a host name,
// address of an adapter) and index group 1700 (tap interfaces). It owns the address writer and
// reaches the connection owner and the connection provider through ISysNetworkHost.
//
// CSysServiceRoutes: the route family, index groups 710 and 801-808: length checks of the
// add-route, sub-route and name records, the hand-over to the connection owner of the TCP thread,
// and the ADS-state probe of an address through the server's blocking client.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"
#include "service/network/IpHelper.h"

class CSysAdsClient;
class CTcpSocketOwner;
struct TAdsSysAddRemote;

// What the network and route families need of the system ADS server.
class ISysNetworkHost {
 public:
  // The connection owner of the TCP thread; null while there is none.
  virtual CTcpSocketOwner* GetTcpIpConnection() = 0;
  // The connection provider of routes over other transports.
  virtual uint32_t AddProviderConnection(TAdsSysAddRemote* record, uint32_t length) = 0;
  virtual uint32_t DeleteProviderConnection(const char* name) = 0;
  virtual uint32_t GetNetIdFromConnectionProvider(const char* name, AmsNetId_& netId) = 0;
  // The server's blocking ADS client (null while the system ports are not connected) and the
  // address of the server's own port.
  virtual CSysAdsClient* GetAdsClient() = 0;
  virtual AmsAddr_ OwnAddress() = 0;

 protected:
  ~ISysNetworkHost() = default;
};

class CSysServiceNetwork {
 public:
  CSysServiceNetwork(ISysAnswer& answer, ISysNetworkHost& host) : m_answer(answer), m_host(host) {}

  void Read(const sysdispatch::Request& request);
  // Write of 701: the result of the write response.
  uint32_t Write(uint32_t offset, uint32_t length, void* data);
  void ReadWrite(const sysdispatch::Request& request);
  void TapReadWrite(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
  ISysNetworkHost& m_host;
  CIpHelper m_ipHelper;
};

class CSysServiceRoutes {
 public:
  CSysServiceRoutes(ISysAnswer& answer, ISysNetworkHost& host) : m_answer(answer), m_host(host) {}

  // Write of 801, 802, 804, 806 and 808: the result of the write response.
  uint32_t Write(const AmsAddr_& source, uint32_t group, uint32_t offset, uint32_t length,
                 void* data);
  void Read(const sysdispatch::Request& request);
  void ReadWrite(const sysdispatch::Request& request);
  void ReadLoopbackAddress(const sysdispatch::Request& request);

 private:
  // The ADS state of the address in the data, asked with the wait that offset names.
  uint32_t ProbeAdsState(uint32_t offset, uint32_t length, void* data);

  ISysAnswer& m_answer;
  ISysNetworkHost& m_host;
};
