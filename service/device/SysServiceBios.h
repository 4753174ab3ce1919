// Records of the BIOS interface and the dump services of the system ADS server, and the dump
// family (CSysServiceDumps): the EEPROM's
// device-information record, the request records of index groups 1800-1802, and the dump search
// behind them (newest core dump, dump entries of a kind, oldest-first order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"

#pragma pack(push, 1)
// The 44-byte device-information record of the EEPROM.
struct EEPromDeviceInfoEx {
  uint8_t header[4];
  char modelName[16];
  char serialNumber[16];
  uint8_t cpuVersion[2];
  uint8_t reserved[2];
  uint16_t year;
  uint8_t date[2];  // byte 42, byte 43
};

// Index group 1800, request and answer: the newest core dump.
struct GETLATESTCOREDUMP_STRUCT {
  char path[255];
  uint64_t pathLength;  // limits the path text written
  uint8_t inRuntimeDirectory;
};

// Write data of index groups 1801 and 1802.
struct DUMPDELETE_STRUCT2 {
  uint32_t keep;
  uint32_t kind;  // 0 crash dumps, 1 core dumps, 2 call-stack core dumps
  char filter[80];
};
#pragma pack(pop)

static_assert(sizeof(EEPromDeviceInfoEx) == 44, "device-information record is 44 bytes");
static_assert(sizeof(GETLATESTCOREDUMP_STRUCT) == 264, "core dump record is 264 bytes");
static_assert(sizeof(DUMPDELETE_STRUCT2) == 88, "dump delete record is 88 bytes");

// One dump file found while listing: its path (or, inside a runtime directory, that directory),
// whether it lies in a runtime directory, and its time.
struct DUMPENTRY {
  std::string path;
  uint8_t inRuntimeDirectory;
  uint64_t time;
};

// Finds the newest core dump below `directory` (and the "Plc" folders of its runtime
// subdirectories, when not inside one already) that is later than `latest`; 0 when one was
// found (record and latest updated), else 1.
int GetLatestCoreDump(const std::string& directory, GETLATESTCOREDUMP_STRUCT& record,
                      uint64_t& latest, bool inRuntimeDirectory);
// Appends the dumps of the request's kind; false when the directory could be listed.
bool CollectDumpEntries(const std::string& directory, const DUMPDELETE_STRUCT2& request,
                        std::vector<DUMPENTRY>& list, bool inRuntimeDirectory);
// Oldest first.
bool CompareDumpCreationDate(const DUMPENTRY& a, const DUMPENTRY& b);

// CSysServiceDumps: the dump family of port 10000. Index group 1800 answers the newest core dump,
// 1801 and 1802 remove the oldest dumps of a kind beyond a number to keep. It keeps no state and
// answers through the server's ISysAnswer.
class CSysServiceDumps {
 public:
  explicit CSysServiceDumps(ISysAnswer& answer) : m_answer(answer) {}

  void ReadLatestCoreDump(const sysdispatch::Request& request);
  void DeleteDumps(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
};
