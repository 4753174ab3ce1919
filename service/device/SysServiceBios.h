// The BIOS family of port 10000 (CSysServiceBios) with the EEPROM's device-information record,
// and the dump family (CSysServiceDumps) with the request records of index groups 1800-1802 and
// the dump search behind them (newest core dump, dump entries of a kind, oldest-first order).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "service/base/SysAnswer.h"
#include "service/base/SysServiceDispatchTable.h"

struct TVqIoctl_Modifier;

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

// CSysServiceBios: the device's BIOS interface, one call per request on the real-time driver
// device, the device-information record, and index group 1100, which passes a BIOS call from an
// ADS client to the BIOS. It keeps no state and answers through the server's ISysAnswer.
class CSysServiceBios {
 public:
  explicit CSysServiceBios(ISysAnswer& answer) : m_answer(answer) {}

  // One BIOS call: 0 or the BIOS's result (or a system error code); outputLength receives the
  // length the BIOS answered.
  uint32_t VqDeviceIoControl(uint32_t biosGroup, uint32_t biosOffset, const void* input,
                             uint32_t inputLength, void* output, uint32_t outputSize,
                             uint32_t* outputLength, const TVqIoctl_Modifier* modifier);
  // The device-information record (zeroed on failure); 0 or the failing call's result.
  uint32_t QxGetDeviceInfoEx(EEPromDeviceInfoEx* info);
  // Index group 1100 (read-write).
  void Request(const sysdispatch::Request& request);

 private:
  ISysAnswer& m_answer;
};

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
