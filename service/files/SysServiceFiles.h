// CSysServiceFiles: the file family of port 10000. It owns the handle map of the open files,
// streams and searches (handles 0xF600-0xFFFF) and serves the file index groups: reads, writes
// and device I/O control on a handle group, the create, open and close writes 100-102 and 111,
// and the read-write groups 110-180, whose work CSysFileGroups does (SysFileGroups.h). It answers
// through ISysAnswer and reports through ISysFileHost.
//
// Threads: every request arrives on the receive thread of port 10000, so the map needs no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ams/defs/AdsDef.h"
#include "platform/OsUserGuid.h"
#include "service/base/SysAdsCodes.h"
#include "service/base/SysAnswer.h"
#include "service/base/SysEventSink.h"
#include "service/base/SysServiceDispatchTable.h"
#include "service/files/AdsFileMap.h"

class CAmsPort;
struct TAdsWin32CreateFile;

// What the file family needs of the system ADS server besides its answers.
class ISysFileHost : public ISysEventSink {
 public:
  // The printf-style debug hook, with the text already formatted.
  virtual void DebugMsg(const char* text) = 0;
  // The port the answers leave from: a long read is built in one of its frames.
  virtual CAmsPort& AnswerPort() = 0;

 protected:
  ~ISysFileHost() = default;
};

class CSysServiceFiles {
 public:
  CSysServiceFiles(ISysAnswer& answer, ISysFileHost& host);
  CSysServiceFiles(const CSysServiceFiles&) = delete;
  CSysServiceFiles& operator=(const CSysServiceFiles&) = delete;

  // The requests of the routing table; each answers its request.
  void Read(const sysdispatch::Request& request);
  void Write(const sysdispatch::Request& request);
  void ReadWrite(const sysdispatch::Request& request);

  // The handle map's open and close operations: the handle, or 0xFFFFFFFF with errno set.
  uint32_t MappedCreateFile(const std::filesystem::path& path, const TAdsWin32CreateFile* record,
                            bool useTmp, unsigned kind);
  uint32_t MappedOpenFile(const std::filesystem::path& path, uint32_t group, bool useTmp,
                          unsigned kind);
  uint32_t MappedCreateFileEx(const std::filesystem::path& path, uint32_t access, uint32_t share,
                              void* security, uint32_t disposition, uint32_t attributes,
                              void* templateFile, bool useTmp, unsigned kind);
  uint32_t MappedCloseFile(uint32_t handle);
  uint32_t GetMappedFileKey(const std::filesystem::path& path);
  void MappedCloseFileAll();
  uint32_t ReadFileFromMap(uint32_t group, uint32_t& offset, uint32_t& length, void* buffer);
  uint32_t WriteFileFromMap(uint32_t group, uint32_t offset, uint32_t length, const void* data);
  uint32_t DeviceIoFileFromMap(uint32_t group, uint32_t code, uint32_t inLength, void* in,
                               uint32_t& outLength, void* out);
  std::string GetDeviceNamesByClass(const _GUID* deviceClass, uint32_t& error);
  uint32_t CRC32Update(uint32_t crc, const void* data, size_t length) const;
  CAdsFileMap& Map() { return m_fileMap; }

  // The answer of a read-write group and the host's reports, for CSysFileGroups.
  int AdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result, uint32_t length,
                      const void* data) {
    return m_answer.AdsReadWriteRes(target, invokeId, result, length, data);
  }
  void DebugMsg(const char* format, ...) __attribute__((format(printf, 2, 3)));
  CAmsPort& AnswerPort() { return m_host.AnswerPort(); }

 private:
  // Enters a handle that an open returned (invalid or null: nothing is entered) under a free
  // handle of the map; the handle, 0xFFFFFFFF when none is left (the file is then closed and
  // lastError is EMFILE). `who` names the operation in the messages.
  uint32_t EnterOpened(void* h, uint32_t flags, const std::string& path, const char* who,
                       int& lastError);

  ISysAnswer& m_answer;
  ISysFileHost& m_host;
  CAdsFileMap m_fileMap;
  uint32_t m_crc32Table[256];
};
