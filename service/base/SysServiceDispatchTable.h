// Routing table of AMS port 10000: for each ADS command (read, write, read-write) the rows of
// index groups it serves, each with its handler, the length rule checked before the handler runs
// and whether the request is served impersonated. The dispatchers of SysServiceDispatch.cpp look
// up the row, check the rule and call the handler; a group without a row gets the base answer.
#pragma once

#include <cstdint>

#include "ams/defs/AmsDef.h"

class CSysService;

// Index groups of port 10000.
namespace sysgrp {
constexpr uint32_t AdjustTimeToRtc = 4;
constexpr uint32_t FileCreate = 100;
constexpr uint32_t FileOpenExisting = 101;
constexpr uint32_t FileOpenOrCreate = 102;
constexpr uint32_t FileCreateFromRecord = 110;
constexpr uint32_t FileClose = 111;
constexpr uint32_t FileFlush = 112;
constexpr uint32_t DeviceNamesOfClass = 113;
constexpr uint32_t FileTruncate = 114;
constexpr uint32_t FileCrc32 = 115;
constexpr uint32_t StreamOpen = 120;
constexpr uint32_t StreamWriteLine = 127;
constexpr uint32_t FileEndOfFile = 130;
constexpr uint32_t FileRename = 132;
constexpr uint32_t FileFind = 133;
constexpr uint32_t FileStatus = 134;
constexpr uint32_t FileMd5 = 137;
constexpr uint32_t DirectoryMake = 138;
constexpr uint32_t DirectoryRemove = 139;
constexpr uint32_t UdpPort = 140;
constexpr uint32_t Discovery = 141;
constexpr uint32_t StreamWriteCompressed = 146;
constexpr uint32_t BootProjectCopy = 147;
constexpr uint32_t BootProjectZip = 148;
constexpr uint32_t ProductVersion = 160;
constexpr uint32_t InitCmdAdd = 170;
constexpr uint32_t InitCmdLast = 172;
constexpr uint32_t HashedFiles = 180;
constexpr uint32_t RegistryValue = 200;
constexpr uint32_t RegistryEnum = 202;
constexpr uint32_t RegistryNoFlushValue = 209;
constexpr uint32_t StartupState = 220;
constexpr uint32_t DriverInstance = 230;
constexpr uint32_t SystemState = 240;
constexpr uint32_t EMail = 300;
constexpr uint32_t Time = 400;
constexpr uint32_t LaunchProcess = 500;
constexpr uint32_t ChangeNetId = 600;
constexpr uint32_t TargetDesc = 700;
constexpr uint32_t Network = 701;
constexpr uint32_t HostName = 702;
constexpr uint32_t LoopbackAddress = 710;
constexpr uint32_t HostNetId = 711;
constexpr uint32_t RouteAdd = 801;
constexpr uint32_t RouteDelete = 802;
constexpr uint32_t RouteEnum = 803;
constexpr uint32_t RouteProbe = 804;
constexpr uint32_t SubRouteAdd = 806;
constexpr uint32_t RouteFingerprint = 807;
constexpr uint32_t RouteEnable = 808;
constexpr uint32_t Bios = 1100;
constexpr uint32_t Cores = 1200;
constexpr uint32_t VbsInfo = 1201;
constexpr uint32_t HybridCores = 1202;
constexpr uint32_t BiosCapabilities = 1203;
constexpr uint32_t ExpandPlaceholders = 1400;
constexpr uint32_t NewGuids = 1600;
constexpr uint32_t Tap = 1700;
constexpr uint32_t CoreDump = 1800;
constexpr uint32_t DumpsDeleteFirst = 1801;
constexpr uint32_t DumpsDeleteLast = 1802;
constexpr uint32_t MsgBoxResult = 1900;
constexpr uint32_t DgxAccess = 0xF302;
constexpr uint32_t DgxSumRead = 0xF304;
constexpr uint32_t DgxSumWrite = 0xF305;
constexpr uint32_t FileHandleFirst = 0xF600;  // the handle is the group's low 16 bits
constexpr uint32_t Last = 0xFFFFFFFF;
}  // namespace sysgrp

namespace sysdispatch {

enum class Command { Read, Write, ReadWrite };

// One request as the dispatchers received it; the length of the other direction is 0.
struct Request {
  const AmsAddr_& source;
  uint32_t invokeId;
  uint32_t group;
  uint32_t offset;
  uint32_t readLength;
  uint32_t writeLength;
  void* data;
};

// A bound on a request length and the answer when a request breaks it.
struct LengthRule {
  enum class Kind : uint8_t { Any, AtLeast, Exactly, AtMost };
  Kind kind = Kind::Any;
  uint32_t bound = 0;
  uint32_t error = 0;
  constexpr bool Accepts(uint32_t length) const {
    switch (kind) {
      case Kind::AtLeast: return length >= bound;
      case Kind::Exactly: return length == bound;
      case Kind::AtMost: return length <= bound;
      case Kind::Any: break;
    }
    return true;
  }
};

// A handler answers the request itself (exactly once, or hands it to a thread that does).
using Handler = void (*)(CSysService& service, const Request& request);

struct Route {
  uint32_t first;  // index groups first..last
  uint32_t last;
  bool impersonated;  // served between ImpersonateUser and RevertToSelf when the flag asks for it
  LengthRule readRule;
  LengthRule writeRule;
  Handler handler;
};

// The row serving group on command, or null when the group gets the base answer.
const Route* FindRoute(Command command, uint32_t group);

// Every row of a command, in ascending groups (for checks of the table itself).
struct RouteList {
  const Route* begin;
  const Route* end;
};
RouteList Routes(Command command);

}  // namespace sysdispatch
