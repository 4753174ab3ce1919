// The target description family of port 10000 (CSysServiceTargetDesc, index group 700): the
// document that an engineering tool reads first and the small device data of the other offsets.
// It sees the server through ISysTargetHost and reads the device information through the BIOS
// family. Also the version line of the system tool's output, as the document reads it: the first
// line that begins with "MV/BSD" (blanks and tabs skipped only at the very start of the output),
// then optional blanks, a colon, optional blanks, and the version text up to the line's end.
#pragma once

#include <cstdint>
#include <string>

#include "ams/defs/AdsDef.h"
#include "ams/defs/AmsDef.h"
#include "platform/CString.h"
#include "platform/OsUserGuid.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"

class CSysServiceBios;

// The version text; empty when no line gives one.
std::string SysToolVersionFromOutput(const std::string& output);

// What the target description needs of the system ADS server.
class ISysTargetHost {
 public:
  // The device type the service core read ("<type>-OS" in the document).
  virtual CString DeviceType() = 0;
  virtual int GetAdsVersion(AdsVersion& version) = 0;
  virtual AmsNetId_ OwnNetId() = 0;
  virtual bool IsQxDevice() = 0;
  virtual const char* GetTargetPlatformName() = 0;
  // The boot project's GUID, version GUID and name.
  virtual void GetProject(_GUID& guid, _GUID& version, CString& name) = 0;
  virtual bool GetSsCertFingerprint(uint32_t size, char* text) = 0;

 protected:
  ~ISysTargetHost() = default;
};

class CSysServiceTargetDesc {
 public:
  CSysServiceTargetDesc(ISysAnswer& answer, ISysTargetHost& host, CSysServiceBios& bios)
      : m_answer(answer), m_host(host), m_bios(bios) {}

  // The document of offset 1, built anew.
  CString CreateTargetDesc();
  // Index group 700 (read).
  void Read(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
  ISysTargetHost& m_host;
  CSysServiceBios& m_bios;
};
