// Copy of the boot project to the redundancy partner, the second controller of a redundant
// pair, through the partner's own ADS file services on its port 10000: the partner's "Plc" and
// "CurrentConfig" folders are deleted, the local ones copied over, and the configuration files
// exchanged ("CurrentConfig.xml" becomes the partner's "CurrentConfig.rd" and the other way
// round). Index group 147 runs it on a worker thread (SysServiceBootProject.cpp) with a client
// port of its own, so port 10000 keeps serving meanwhile.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "ams/ads/AdsSync.h"

// The blocking client of one copy, created for it and destroyed afterwards.
class CRdAdsSync final : public CAdsSync {
 public:
  // The port connects (its receive thread starts) once the object is complete.
  CRdAdsSync() : CAdsSync(0, 0, "MvRdCopy") { AmsConnectOnConstruction(1); }
  // Sets the redundancy bits of the client's own NetId; false (NetId unchanged) when it is not
  // a redundancy NetId.
  bool SetOwnRedundancyMode(AMS_REDUNDANCYMODE mode);
};

// Partner file services used by the copy.
constexpr uint32_t kRdGroupOpen = 120;
constexpr uint32_t kRdGroupClose = 121;
constexpr uint32_t kRdGroupWrite = 123;
constexpr uint32_t kRdGroupDelete = 131;
// Path kind 4 (boot directory) in bits 16-31; write, binary, create parent directories.
constexpr uint32_t kRdOpenOffset = (4u << 16) | 0x52u;
// Path kind 4; delete directories with their content.
constexpr uint32_t kRdDeleteOffset = 0x40080u;
constexpr size_t kRdTransferSize = 16384;

class CBootProjectCopy {
 public:
  // root: the local boot directory with its trailing '/'.
  CBootProjectCopy(CAdsSync& client, const AmsAddr_& partner, std::string root)
      : m_client(client), m_partner(partner), m_root(std::move(root)) {}

  // The whole copy; 0, or the first failure.
  uint32_t Run();

  // Deletes a folder of the partner's boot directory with its content.
  uint32_t DeleteRemoteFolder(const char* name);
  // Copies root/relative with its subfolders to the same relative path on the partner, files
  // whose names match the pattern completely; 0, or the first file that failed.
  uint32_t CopyFolder(const std::string& relative, const std::regex& pattern);
  // Copies root/localName to the partner's boot directory as remoteName; 1804 when the local
  // file cannot be opened, else the first failure of open, writes and close.
  uint32_t CopyFile(const std::string& localName, const std::string& remoteName);

 private:
  CAdsSync& m_client;
  AmsAddr_ m_partner;
  std::string m_root;
  std::vector<uint8_t> m_buffer;
};
