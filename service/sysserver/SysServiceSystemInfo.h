// CSysServiceSystemInfo: the system-information family of port 10000: the startup state and OS
// information (index group 220), the host name (702), the firmware and core-isolation settings
// (1202, 1203) and new GUIDs (1600). It answers through the server's ISysAnswer and reaches the
// server's state, its port and the service core's firmware operations through ISysInfoHost.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"

// What the system-information family needs of the system ADS server.
class ISysInfoHost {
 public:
  // The server's ADS state.
  virtual uint16_t AdsState() = 0;
  virtual AmsNetId_ OwnNetId() = 0;
  // Forwards a read to target, which answers the requester itself; 0 or the send's result.
  virtual int ForwardRead(const AmsAddr_& target, const AmsAddr_& source, uint32_t invokeId,
                          uint32_t group, uint32_t offset, uint32_t length) = 0;
  // The service core's firmware and core operations: 0 or an ADS result.
  virtual uint32_t GetEfiVariable(const wchar_t* name, void* buffer, uint32_t size) = 0;
  virtual uint32_t SetEfiVariable(const wchar_t* name, void* data, uint32_t size) = 0;
  virtual uint32_t ReadBIOSCapabilityFlags(uint64_t& flags) = 0;
  virtual uint32_t ConfigureHybridCores(uint16_t a, uint16_t b) = 0;

 protected:
  ~ISysInfoHost() = default;
};

class CSysServiceSystemInfo {
 public:
  CSysServiceSystemInfo(ISysAnswer& answer, ISysInfoHost& host) : m_answer(answer), m_host(host) {}

  void ReadStartupState(const sysdispatch::Request& request);
  void WriteStartupState(const sysdispatch::Request& request);
  void ReadHostName(const sysdispatch::Request& request);
  void ReadFirmwareSettings(const sysdispatch::Request& request);
  // Write of 1202 and 1203: the result of the write response.
  uint32_t WriteFirmwareSettings(uint32_t group, uint32_t offset, uint32_t length, void* data);
  void ReadNewGuids(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
  ISysInfoHost& m_host;
};
