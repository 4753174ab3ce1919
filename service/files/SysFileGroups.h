// CSysFileGroups: the index groups of the system ADS server's file services. The routing table
// of port 10000 hands every file group to the file family (CSysServiceFiles), which calls in
// here. The code is split by family: SysServiceFiles.cpp (routing, create/open/close, the
// handle groups), SysServiceFileStreams.cpp (stream groups), SysServiceFileOps.cpp (checksums,
// delete, rename, copy, status, directories, device names, hashed files) and
// SysServiceFileFind.cpp (find).
//
// Every request is answered exactly once. Lengths are checked before any work, in 64 bits, and
// no buffer is allocated for a read length above the largest answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "service/files/SysServiceFiles.h"

class CSysFileGroups {
 public:
  // One request of a read-write group, and where its answer goes.
  struct Request {
    CSysServiceFiles& s;
    const AmsAddr_& source;
    uint32_t invokeId;
    uint32_t group;
    uint32_t offset;
    uint32_t readLength;
    uint32_t writeLength;
    const uint8_t* data;
  };

  // Write groups 100, 101, 102, 111: the write response's result.
  static uint32_t CreateOpenClose(CSysServiceFiles& s, uint32_t group, uint32_t offset,
                                  uint32_t length, const uint8_t* data);
  // Read-write groups; each sends its answer.
  static void Create(const Request& r);           // 110
  static void Flush(const Request& r);            // 112
  static void DeviceNames(const Request& r);      // 113
  static void Truncate(const Request& r);         // 114
  static void Crc32(const Request& r);            // 115
  static void StreamOpen(const Request& r);       // 120
  static void StreamClose(const Request& r);      // 121
  static void StreamRead(const Request& r);       // 122
  static void StreamWrite(const Request& r);      // 123
  static void StreamSeek(const Request& r);       // 124
  static void StreamTell(const Request& r);       // 125
  static void StreamReadLine(const Request& r);   // 126
  static void StreamWriteLine(const Request& r);  // 127
  static void StreamEof(const Request& r);        // 130
  static void Delete(const Request& r);           // 131
  static void Rename(const Request& r);           // 132
  static void Find(const Request& r);             // 133
  static void Status(const Request& r);           // 134
  static void StreamSize(const Request& r);       // 135
  static void Copy(const Request& r);             // 136
  static void Md5(const Request& r);              // 137
  static void MakeDir(const Request& r);          // 138
  static void RemoveDir(const Request& r);        // 139
  static void WriteCompressed(const Request& r);  // 146
  static void Hashed(const Request& r);           // 180

  // Answers.
  static void Answer(const Request& r, uint32_t result, uint32_t length = 0,
                     const void* data = nullptr);
  static void AnswerValue(const Request& r, uint32_t value);

  // The entry of the handle in the low 16 bits of the offset; the ADS code when it is not in the
  // map (1795) or of another kind than `kind` (1806).
  static uint32_t EntryOf(const Request& r, uint32_t kind, ADSFILEMAP_ENTRY*& entry);
  static CAdsFileMap& Map(CSysServiceFiles& s) { return s.Map(); }

  // Boot data: the current file (directory, name, ".bootdata") and the previous one
  // (".bootdata-old"); false when no boot-data or boot directory is configured or the name
  // would leave it.
  static bool BootDataPaths(const std::string& name, std::filesystem::path& current,
                            std::filesystem::path& previous);
  // Moves the current boot-data file to the previous name when it exists; true also when there
  // was nothing to move, with `existed` telling which.
  static bool RotateBootData(const std::filesystem::path& current,
                             const std::filesystem::path& previous, bool& existed);
};

// Path kind and text flag of the two offset layouts.
inline uint32_t LayoutAKind(uint32_t offset) { return offset & 0xFFFF; }
inline bool LayoutAText(uint32_t offset) { return (offset >> 16) & 1; }
inline uint32_t LayoutBKind(uint32_t offset) { return offset >> 16; }
inline bool LayoutBText(uint32_t offset) { return (offset >> 12) & 1; }
