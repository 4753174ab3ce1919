// Index-group dispatch of AMS port 10000. The read, write and read-write indications look up the
// row of their routing table for the index group, serve it impersonated where the row says so,
// check the row's length rule and call its handler; a group without a row gets the base answer
// 1793. Every request gets exactly one response of its own command, and every length that the
// table names is checked before any work. The small services that the table serves inline
// (product version, host NetId, virtualisation information, time adjustment, driver instance,
// e-mail, process launch, NetId change, cores, message-box result) are here too.
#include <algorithm>
#include <cstring>

#include "service/base/SysServiceDispatchTable.h"
#include "service/sysserver/SysService.h"

using sysdispatch::Command;
using sysdispatch::Handler;
using sysdispatch::LengthRule;
using sysdispatch::Request;
using sysdispatch::Route;
namespace G = sysgrp;

// Handlers of the routing table. Each answers its request itself; those whose service yields a
// result code answer it as a write response.
class CSysDispatchHandlers {
 public:
  // Read.
  static void ReadProductVersion(CSysService& s, const Request& q) {
    // The answer is two 32-bit words, 8 bytes in all, sent whatever the read length asked for. The
    // AtLeast(8) rule of the row is what guarantees that the requester has room for it.
    uint32_t version[2] = {0, 0};
    s.GetProductVersion(&version);
    s.AdsReadRes(q.source, q.invokeId, 0, sizeof(version), version);
  }
  static void ReadStartupState(CSysService& s, const Request& q) {
    s.m_systemInfo.ReadStartupState(q);
  }
  static void ReadSystemState(CSysService& s, const Request& q) {
    s.ReadSystemStateRecord(q.source, q.invokeId);
  }
  static void ReadTime(CSysService& s, const Request& q) { s.m_time.Read(q); }
  static void ReadTargetDesc(CSysService& s, const Request& q) { s.m_targetDesc.Read(q); }
  static void ReadNetwork(CSysService& s, const Request& q) { s.m_network.Read(q); }
  static void ReadHostName(CSysService& s, const Request& q) { s.m_systemInfo.ReadHostName(q); }
  static void ReadLoopbackAddress(CSysService& s, const Request& q) {
    s.m_routes.ReadLoopbackAddress(q);
  }
  static void ReadHostNetId(CSysService& s, const Request& q) {
    AmsNetId_ id{};
    // Without a host NetId the read is refused with a device error, length 0 and null data, so the
    // zeroed id never goes out as if it were an address.
    if (!s.GetHostNetId(id)) {
      s.AdsReadRes(q.source, q.invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
      return;
    }
    s.AdsReadRes(q.source, q.invokeId, 0, sizeof(id), &id);
  }
  static void ReadRoutes(CSysService& s, const Request& q) { s.m_routes.Read(q); }
  static void ReadVbsInfo(CSysService& s, const Request& q) {
    // The record starts zeroed, so bytes that QueryVBS leaves alone do not carry stack contents to
    // the requester. A non-zero result is passed on as the ADS code and no part of the record is
    // sent with it.
    TAdsVbsInfo info{};
    uint32_t rc = s.QueryVBS(info);
    if (rc != 0)
      s.AdsReadRes(q.source, q.invokeId, rc, 0, nullptr);
    else
      s.AdsReadRes(q.source, q.invokeId, 0, sizeof(info), &info);
  }
  static void ReadFirmwareSettings(CSysService& s, const Request& q) {
    s.m_systemInfo.ReadFirmwareSettings(q);
  }
  static void ReadNewGuids(CSysService& s, const Request& q) { s.m_systemInfo.ReadNewGuids(q); }
  // The flag is false here and in ReadWriteDgx; only WriteDgx passes true. The request goes along
  // whole.
  static void ReadDgx(CSysService& s, const Request& q) { s.m_diag.StartRequest(false, q); }
  static void ReadFile(CSysService& s, const Request& q) { s.m_files.Read(q); }

  // Write.
  static void AdjustTimeToRtc(CSysService& s, const Request& q) {
    uint32_t enable;
    // Exactly four bytes are there, because the row's length rule ran first. They are copied
    // rather than read through a cast pointer, since q.data promises no alignment.
    std::memcpy(&enable, q.data, 4);
    // The result is read as an HRESULT. Zero and positive values count as success and answer 0.
    // For a negative value the upper half without its sign bit is compared: 0x98110705 gives
    // 0x9811, masked 0x1811, so the low half 0x705 (1797) is answered. 0x80070005 gives 0x0007,
    // which does not match, and is answered as ADSERR_DEVICE_ERROR.
    int32_t r = s.AdjustSystemTimeToRtcTime(enable != 0);
    uint32_t rc;
    if (r >= 0)
      rc = 0;
    else if (((static_cast<uint32_t>(r) >> 16) & 0x7FFF) == 0x1811)  // an ADS code as HRESULT
      rc = static_cast<uint32_t>(r) & 0xFFFF;
    else
      rc = ADSERR_DEVICE_ERROR;
    Answer(s, q, rc);
  }
  static void WriteFile(CSysService& s, const Request& q) { s.m_files.Write(q); }
  static void WriteUdpPort(CSysService& s, const Request& q) {
    // Group and length rule play no part here: the row covers a single group and bounds nothing,
    // so the length goes to the service together with the data.
    Answer(s, q, s.m_udpPorts.Write(q.offset, q.writeLength, q.data));
  }
  static void WriteDiscovery(CSysService& s, const Request& q) {
    Answer(s, q, s.DiscoveryWrite(q.writeLength, q.data));
  }
  static void WriteInitCmd(CSysService& s, const Request& q) {
    // One row covers InitCmdAdd to InitCmdLast, so the group is passed on to tell the commands
    // apart. The offset is not used.
    Answer(s, q, s.m_initCmdAdd.Write(q.group, q.writeLength, q.data));
  }
  static void WriteRegistry(CSysService& s, const Request& q) {
    // Several groups share this row too. Unlike the init commands, the registry service also
    // receives the offset.
    Answer(s, q, s.m_registry.Write(q.group, q.offset, q.writeLength, q.data));
  }
  static void WriteStartupState(CSysService& s, const Request& q) {
    s.m_systemInfo.WriteStartupState(q);
  }
  static void LoadDriverInstance(CSysService& s, const Request& q) {
    auto* text = static_cast<const char*>(q.data);
    // The text need not end with a NUL: strnlen stops at the first NUL or at the write length,
    // whichever comes first. Null data gives length 0. The row admits at most 1023 bytes, so the
    // cast to int cannot overflow.
    size_t n = text ? strnlen(text, q.writeLength) : 0;
    Answer(s, q, s.LoadRegisterInitDriverInstance(CString(text, static_cast<int>(n))));
  }
  static void SendEMail(CSysService& s, const Request& q) {
    Answer(s, q, s.SendEMail(q.data, q.writeLength));
  }
  static void WriteTime(CSysService& s, const Request& q) { s.m_time.Write(q); }
  // The three lengths of the record, their NULs and the lengths themselves must fit the data,
  // and each text must end with its NUL where its length says: the launch reads them as C texts,
  // which would otherwise run on past the request.
  static void LaunchProcess(CSysService& s, const Request& q) {
    uint32_t lens[3];
    // The row demands at least 13 bytes, which covers these 12. The stricter check of the whole
    // record follows below.
    std::memcpy(lens, q.data, sizeof(lens));
    // The 15 are the 12 bytes of the three lengths plus three NULs. The sum is formed in 64 bits
    // because the lengths come from the request: in 32 bits, 0xFFFFFFFF + 1 + 0 would wrap to 0
    // and pass the check.
    uint64_t need = uint64_t{lens[0]} + lens[1] + lens[2] + 15;
    if (need > q.writeLength) {
      Answer(s, q, ADSERR_DEVICE_INVALIDSIZE);
      return;
    }
    const auto* bytes = static_cast<const uint8_t*>(q.data);
    uint64_t end = 12;
    // Each round steps over one text, expects its NUL and moves past it. With lengths 3, 0 and 2
    // the need is 20 and the NULs must stand at 15, 16 and 19. The last index read is need - 1, so
    // the size check above has to come first.
    for (uint32_t n : lens) {
      end += n;
      if (bytes[end] != 0) {
        Answer(s, q, ADSERR_DEVICE_INVALIDDATA);
        return;
      }
      ++end;
    }
    // The record is handed over in place, not copied, so the launch works on the request's own
    // buffer. The offset of the request goes along with it.
    Answer(s, q, s.LaunchProcess(static_cast<TAdsWin32LaunchProcess*>(q.data), q.offset));
  }
  static void ChangeNetId(CSysService& s, const Request& q) {
    // The row fixes the length but says nothing about the pointer, so null data is caught here
    // before the copy and answered as a size error.
    if (!q.data) {
      Answer(s, q, ADSERR_DEVICE_INVALIDSIZE);
      return;
    }
    AmsNetId_ id{};
    std::memcpy(&id, q.data, sizeof(id));
    // The requester's address is passed along with the new NetId, and the response is sent only
    // after the change has returned its result.
    Answer(s, q, s.ChangeAmsNetId(q.source, id));
  }
  static void WriteNetwork(CSysService& s, const Request& q) {
    Answer(s, q, s.m_network.Write(q.offset, q.writeLength, q.data));
  }
  static void WriteRoute(CSysService& s, const Request& q) {
    // Four rows lead here, so the group has to go along to select the operation. The route service
    // also receives the requester's address, which the other services with a result code mostly do
    // without.
    Answer(s, q, s.m_routes.Write(q.source, q.group, q.offset, q.writeLength, q.data));
  }
  // The core count is taken in CONFIG and RUN only; 0 cores is no configuration.
  static void ConfigureCores(CSysService& s, const Request& q) {
    // The state is checked before the value is looked at, so a request for 0 cores in another
    // state is answered with ADSERR_DEVICE_INVALIDSTATE, not ADSERR_DEVICE_INVALIDPARM.
    if (s.m_nAdsState != MV_ADSSTATE_CONFIG && s.m_nAdsState != MV_ADSSTATE_RUN) {
      Answer(s, q, ADSERR_DEVICE_INVALIDSTATE);
      return;
    }
    uint32_t value;
    // The rule is AtLeast(4): a longer write is accepted and its bytes after the fourth are
    // ignored.
    std::memcpy(&value, q.data, 4);
    Answer(s, q, value == 0 ? ADSERR_DEVICE_INVALIDPARM : s.ConfigureCores(value));
  }
  static void WriteFirmwareSettings(CSysService& s, const Request& q) {
    Answer(s, q, s.m_systemInfo.WriteFirmwareSettings(q.group, q.offset, q.writeLength, q.data));
  }
  static void WriteDgx(CSysService& s, const Request& q) { s.m_diag.StartRequest(true, q); }
  static void WriteMsgBoxResult(CSysService& s, const Request& q) {
    int32_t value;
    // The row admits exactly four bytes, so this copy needs no check of its own. The value is
    // signed, and the offset of the request accompanies it to the service.
    std::memcpy(&value, q.data, 4);
    Answer(s, q, static_cast<uint32_t>(s.MsgBoxResult(q.offset, value)));
  }

  // Read-write.
  static void ReadWriteFile(CSysService& s, const Request& q) { s.m_files.ReadWrite(q); }
  static void ReadWriteDiscovery(CSysService& s, const Request& q) {
    // Group and offset are dropped here. Both lengths are passed on because read-write rows carry
    // no rule and the service has to check them itself.
    s.DiscoveryReadWrite(q.source, q.invokeId, q.readLength, q.writeLength, q.data);
  }
  static void StartBootProjectRequest(CSysService& s, const Request& q) {
    s.m_bootProject.StartRequest(q);
  }
  static void ReadWriteRegistry(CSysService& s, const Request& q) { s.m_registry.ReadWrite(q); }
  static void ReadWriteNetwork(CSysService& s, const Request& q) { s.m_network.ReadWrite(q); }
  static void ReadWriteRoute(CSysService& s, const Request& q) { s.m_routes.ReadWrite(q); }
  static void BiosRequest(CSysService& s, const Request& q) { s.m_bios.Request(q); }
  static void ExpandPlaceholders(CSysService& s, const Request& q) {
    s.m_registry.ExpandPlaceholders(q);
  }
  static void TapReadWrite(CSysService& s, const Request& q) { s.m_network.TapReadWrite(q); }
  static void ReadLatestCoreDump(CSysService& s, const Request& q) {
    s.m_dumps.ReadLatestCoreDump(q);
  }
  static void DeleteDumps(CSysService& s, const Request& q) { s.m_dumps.DeleteDumps(q); }
  static void ReadWriteDgx(CSysService& s, const Request& q) { s.m_diag.StartRequest(false, q); }

 private:
  // Sends the one response of a write request. It fits handlers of the write table only: a read or
  // read-write request answered through it would get the response of the wrong command.
  static void Answer(CSysService& s, const Request& q, uint32_t rc) {
    s.AdsWriteRes(q.source, q.invokeId, rc);
  }
};

namespace {

using H = CSysDispatchHandlers;

// The error of a minimum is fixed as a size error. Exactly takes another one on demand, and AtMost
// has no default, so each upper bound must name its own.
constexpr LengthRule AtLeast(uint32_t n) {
  return {LengthRule::Kind::AtLeast, n, ADSERR_DEVICE_INVALIDSIZE};
}
constexpr LengthRule Exactly(uint32_t n, uint32_t error = ADSERR_DEVICE_INVALIDSIZE) {
  return {LengthRule::Kind::Exactly, n, error};
}
constexpr LengthRule AtMost(uint32_t n, uint32_t error) {
  return {LengthRule::Kind::AtMost, n, error};
}
// Fills the rule slot that a row does not bound. The dispatch tests both rules of each row it
// serves, so this one has to accept whatever length comes, including the 0 set for a length that
// the command lacks.
constexpr LengthRule kAnyLength{};

// Unscoped with bool beneath, so a value converts to the row's impersonation flag without a cast
// while the tables still read as words.
enum Access : bool { kPlain = false, kImpersonated = true };

// A row of the read table (the rule bounds the read length), the write table (the write length)
// or the read-write table (no rule: every read-write service checks its own lengths).
constexpr Route ReadRow(uint32_t first, uint32_t last, Handler h, LengthRule rule = kAnyLength,
                        Access access = kPlain) {
  return {first, last, access, rule, kAnyLength, h};
}
constexpr Route WriteRow(uint32_t first, uint32_t last, Handler h, LengthRule rule = kAnyLength,
                         Access access = kPlain) {
  // The rule goes into the second slot here and into the first in ReadRow. Exchanged, the rule
  // would test the read length, which is 0 for each write, and a minimum would then refuse them
  // all.
  return {first, last, access, kAnyLength, rule, h};
}
constexpr Route RwRow(uint32_t first, uint32_t last, Handler h, Access access = kPlain) {
  return {first, last, access, kAnyLength, kAnyLength, h};
}

// First and last are both included, so a row for one group names it twice. The minimum lengths
// matter where the handler sends a whole record without looking at the read length, as for the
// product version or the host NetId. Rows without a rule leave the length to their service. A new
// row must be put at its place in ascending order or the assertion below stops the build.
constexpr Route kReadRoutes[] = {
    ReadRow(G::ProductVersion, G::ProductVersion, H::ReadProductVersion, AtLeast(8)),
    ReadRow(G::StartupState, G::StartupState, H::ReadStartupState),
    ReadRow(G::SystemState, G::SystemState, H::ReadSystemState, AtLeast(sizeof(TSysStateRecord))),
    ReadRow(G::Time, G::Time, H::ReadTime),
    ReadRow(G::TargetDesc, G::TargetDesc, H::ReadTargetDesc),
    ReadRow(G::Network, G::Network, H::ReadNetwork),
    ReadRow(G::HostName, G::HostName, H::ReadHostName, AtLeast(1)),
    ReadRow(G::LoopbackAddress, G::LoopbackAddress, H::ReadLoopbackAddress),
    ReadRow(G::HostNetId, G::HostNetId, H::ReadHostNetId, AtLeast(sizeof(AmsNetId_))),
    ReadRow(G::RouteEnum, G::RouteEnum, H::ReadRoutes),
    ReadRow(G::VbsInfo, G::VbsInfo, H::ReadVbsInfo, AtLeast(sizeof(TAdsVbsInfo))),
    ReadRow(G::HybridCores, G::BiosCapabilities, H::ReadFirmwareSettings),
    ReadRow(G::NewGuids, G::NewGuids, H::ReadNewGuids),
    ReadRow(G::DgxAccess, G::DgxAccess, H::ReadDgx),
    ReadRow(G::FileHandleFirst, G::Last, H::ReadFile, kAnyLength, kImpersonated),
};

// Several handlers copy from the data without a length check and rely on the rule given here:
// AdjustTimeToRtc, ChangeNetId, ConfigureCores, LaunchProcess and WriteMsgBoxResult. Lowering such
// a rule means adding a check in the handler. The errors differ on purpose of the row: a driver
// instance text of 1024 bytes is answered with ADSERR_DEVICE_NOTFOUND, a time adjustment of 2
// bytes with 0xFFFFFFFF.
constexpr Route kWriteRoutes[] = {
    WriteRow(G::AdjustTimeToRtc, G::AdjustTimeToRtc, H::AdjustTimeToRtc, Exactly(4, 0xFFFFFFFF)),
    WriteRow(G::FileCreate, G::FileOpenOrCreate, H::WriteFile, kAnyLength, kImpersonated),
    WriteRow(G::FileClose, G::FileClose, H::WriteFile, kAnyLength, kImpersonated),
    WriteRow(G::UdpPort, G::UdpPort, H::WriteUdpPort),
    WriteRow(G::Discovery, G::Discovery, H::WriteDiscovery),
    WriteRow(G::InitCmdAdd, G::InitCmdLast, H::WriteInitCmd),
    WriteRow(G::RegistryValue, G::RegistryNoFlushValue, H::WriteRegistry),
    WriteRow(G::StartupState, G::StartupState, H::WriteStartupState),
    WriteRow(G::DriverInstance, G::DriverInstance, H::LoadDriverInstance,
             AtMost(1023, ADSERR_DEVICE_NOTFOUND)),
    WriteRow(G::EMail, G::EMail, H::SendEMail),
    WriteRow(G::Time, G::Time, H::WriteTime),
    WriteRow(G::LaunchProcess, G::LaunchProcess, H::LaunchProcess, AtLeast(13)),
    WriteRow(G::ChangeNetId, G::ChangeNetId, H::ChangeNetId, Exactly(sizeof(AmsNetId_))),
    WriteRow(G::Network, G::Network, H::WriteNetwork),
    WriteRow(G::RouteAdd, G::RouteDelete, H::WriteRoute),
    WriteRow(G::RouteProbe, G::RouteProbe, H::WriteRoute),
    WriteRow(G::SubRouteAdd, G::SubRouteAdd, H::WriteRoute),
    WriteRow(G::RouteEnable, G::RouteEnable, H::WriteRoute),
    WriteRow(G::Cores, G::Cores, H::ConfigureCores, AtLeast(4)),
    WriteRow(G::HybridCores, G::BiosCapabilities, H::WriteFirmwareSettings),
    WriteRow(G::MsgBoxResult, G::MsgBoxResult, H::WriteMsgBoxResult, Exactly(4)),
    WriteRow(G::DgxAccess, G::DgxAccess, H::WriteDgx),
    WriteRow(G::FileHandleFirst, G::Last, H::WriteFile, kAnyLength, kImpersonated),
};

// The file services of 112, 114, 115, 120-127, 130-133, 138, 139 and 146 run impersonated; 110,
// 113, 134-137 and 180 do not.
constexpr Route kReadWriteRoutes[] = {
    RwRow(G::FileCreateFromRecord, G::FileCreateFromRecord, H::ReadWriteFile),
    RwRow(G::FileFlush, G::FileFlush, H::ReadWriteFile, kImpersonated),
    RwRow(G::DeviceNamesOfClass, G::DeviceNamesOfClass, H::ReadWriteFile),
    RwRow(G::FileTruncate, G::FileCrc32, H::ReadWriteFile, kImpersonated),
    RwRow(G::StreamOpen, G::StreamWriteLine, H::ReadWriteFile, kImpersonated),
    RwRow(G::FileEndOfFile, G::FileFind, H::ReadWriteFile, kImpersonated),
    RwRow(G::FileStatus, G::FileMd5, H::ReadWriteFile),
    RwRow(G::DirectoryMake, G::DirectoryRemove, H::ReadWriteFile, kImpersonated),
    RwRow(G::Discovery, G::Discovery, H::ReadWriteDiscovery),
    RwRow(G::StreamWriteCompressed, G::StreamWriteCompressed, H::ReadWriteFile, kImpersonated),
    RwRow(G::BootProjectCopy, G::BootProjectZip, H::StartBootProjectRequest),
    RwRow(G::HashedFiles, G::HashedFiles, H::ReadWriteFile),
    RwRow(G::RegistryValue, G::RegistryEnum, H::ReadWriteRegistry),
    RwRow(G::Network, G::Network, H::ReadWriteNetwork),
    RwRow(G::RouteFingerprint, G::RouteFingerprint, H::ReadWriteRoute),
    RwRow(G::Bios, G::Bios, H::BiosRequest),
    RwRow(G::ExpandPlaceholders, G::ExpandPlaceholders, H::ExpandPlaceholders),
    RwRow(G::Tap, G::Tap, H::TapReadWrite),
    RwRow(G::CoreDump, G::CoreDump, H::ReadLatestCoreDump),
    RwRow(G::DumpsDeleteFirst, G::DumpsDeleteLast, H::DeleteDumps),
    RwRow(G::DgxSumRead, G::DgxSumWrite, H::ReadWriteDgx),
    RwRow(G::FileHandleFirst, G::Last, H::ReadWriteFile, kImpersonated),
};

// The lookup searches by halves: rows ascend and do not overlap.
template <size_t N>
constexpr bool Ascending(const Route (&rows)[N]) {
  // Gaps are allowed, shared bounds are not: 10-12 followed by 13-15 passes, 10-12 followed by
  // 12-15 fails because 12 >= 12. The test of i keeps the first row from looking at one before it.
  for (size_t i = 0; i < N; ++i) {
    if (rows[i].first > rows[i].last) return false;
    if (i > 0 && rows[i - 1].last >= rows[i].first) return false;
  }
  return true;
}
// Checked while compiling, because a misplaced row would otherwise show only as a group that the
// search misses at run time.
static_assert(Ascending(kReadRoutes) && Ascending(kWriteRoutes) && Ascending(kReadWriteRoutes),
              "routing rows ascend without overlap");

// Answers a request whose length broke its row's rule, with the response of its command.
void AnswerLengthError(CSysService& s, Command command, const Request& q, uint32_t error) {
  // Read and read-write responses carry a length and data, here 0 and null, while the write
  // response has the code alone. The requester waits for the response of the command it sent, so
  // the three cannot be merged.
  switch (command) {
    case Command::Read: s.AdsReadRes(q.source, q.invokeId, error, 0, nullptr); return;
    case Command::Write: s.AdsWriteRes(q.source, q.invokeId, error); return;
    case Command::ReadWrite: s.AdsReadWriteRes(q.source, q.invokeId, error, 0, nullptr); return;
  }
}

}  // namespace

namespace sysdispatch {

// Returns the table as a half-open range: the end points behind the last row and must not be read.
// The read-write case leaves the switch to reach the final return, so each path yields a table.
RouteList Routes(Command command) {
  switch (command) {
    case Command::Read: return {std::begin(kReadRoutes), std::end(kReadRoutes)};
    case Command::Write: return {std::begin(kWriteRoutes), std::end(kWriteRoutes)};
    case Command::ReadWrite: break;
  }
  return {std::begin(kReadWriteRoutes), std::end(kReadWriteRoutes)};
}

const Route* FindRoute(Command command, uint32_t group) {
  RouteList rows = Routes(command);
  // Finds the first row whose last group is not below the one sought. That row may still begin
  // after it, hence the second test. With rows 10-12 and 20-29, group 25 finds the second row;
  // group 15 finds it too, but 20 > 15 gives null; group 30 reaches the end, which is tested
  // before the row is read.
  const Route* row = std::lower_bound(rows.begin, rows.end, group,
                                      [](const Route& r, uint32_t g) { return r.last < g; });
  return row != rows.end && row->first <= group ? row : nullptr;
}

}  // namespace sysdispatch

// Serves a request by its row: impersonation first, then the length rule, then the handler.
bool CSysService::DispatchByTable(Command command, const Request& request) {
  const Route* row = sysdispatch::FindRoute(command, request.group);
  // False means that nothing has been answered, and the caller must then pass the request to the
  // base class. True means that the request was taken over, also when it was refused for its
  // length.
  if (!row) return false;
  // The conditions are tested from left to right, so ImpersonateUser runs only for a row that asks
  // for it and while m_bImpersonate is 1. The flag is set only when the call returned 0, so
  // RevertToSelf is never called for a switch that did not happen.
  bool revert = row->impersonated && m_bImpersonate == 1 && ImpersonateUser() == 0;
  // Both rules are tested for each command, but a row bounds at most one length, so at most one
  // can refuse. None of the branches returns early: each has to reach the revert below, or the
  // thread would go on under the other identity.
  if (!row->readRule.Accepts(request.readLength))
    AnswerLengthError(*this, command, request, row->readRule.error);
  else if (!row->writeRule.Accepts(request.writeLength))
    AnswerLengthError(*this, command, request, row->writeRule.error);
  else
    row->handler(*this, request);
  if (revert) RevertToSelf();
  return true;
}

void CSysService::AdsReadInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                             uint32_t offset, uint32_t length) {
  // The request is filled by position, the read length before the write length. A read brings no
  // data, so the write length is 0 and the pointer null.
  if (!DispatchByTable(Command::Read, {source, invokeId, group, offset, length, 0, nullptr}))
    CAds::AdsReadInd(source, invokeId, group, offset, length);
}

void CSysService::AdsWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                              uint32_t offset, uint32_t length, void* data) {
  // The 0 stands in the place of the read length. Exchanging the two numbers would still compile,
  // but the length rules would then test the wrong one.
  if (!DispatchByTable(Command::Write, {source, invokeId, group, offset, 0, length, data}))
    CAds::AdsWriteInd(source, invokeId, group, offset, length, data);
}

void CSysService::AdsReadWriteInd(const AmsAddr_& source, uint32_t invokeId, uint32_t group,
                                  uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                  void* data) {
  // Here both lengths are real. They are passed through unchecked, since the rows of this table
  // have no rules, and the base class gets the same arguments if no row matches.
  if (!DispatchByTable(Command::ReadWrite,
                       {source, invokeId, group, offset, readLength, writeLength, data}))
    CAds::AdsReadWriteInd(source, invokeId, group, offset, readLength, writeLength, data);
}
