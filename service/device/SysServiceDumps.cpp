// Core and crash dumps of the runtime: index group 1800 finds the newest core dump in the core
// dump directory (and in the "Plc" folders of its runtime subdirectories); index groups 1801
// and 1802 remove the oldest dumps of a kind beyond a number to keep. Dumps are ordered by the
// time of their last change: the access time says little where the file system does not keep
// it up to date. Every path is a listed name below the configured directory.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/OsUserFile.h"
#include "service/base/SysAdsCodes.h"
#include "service/device/SysServiceBios.h"
#include "service/registry/MorvRegExpand.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {

constexpr DWORD kDirectoryAttribute = 0x10;
constexpr size_t kPathField = sizeof(GETLATESTCOREDUMP_STRUCT::path);

uint64_t TimeOf(const _WIN32_FIND_DATAA& data) {
  return static_cast<uint64_t>(data.ftLastWriteTime);
}

bool IsDirectory(const _WIN32_FIND_DATAA& data) {
  return (data.dwFileAttributes & kDirectoryAttribute) != 0;
}

bool IsDotName(const char* name) { return !std::strcmp(name, ".") || !std::strcmp(name, ".."); }

// Calls fn for every entry that `pattern` lists; false when nothing could be listed and the
// directory of the pattern does not exist either (an empty directory lists nothing, and that is
// no failure).
template <typename Fn>
bool ForEachEntry(const std::string& directory, const std::string& pattern, Fn fn) {
  _WIN32_FIND_DATAA data;
  OS_USER_FILE_HANDLE h = MvSysFile::FileFindFirst(pattern, data, 0);
  if (h == OS_USER_INVALID_FILE_HANDLE) {
    std::error_code ec;
    return std::filesystem::is_directory(directory, ec);
  }
  do {
    data.cFileName[sizeof(data.cFileName) - 1] = '\0';
    fn(data);
  } while (MvSysFile::FileFindNext(h, data, 0));
  OsUserFindClose(h);
  return true;
}

}  // namespace

int GetLatestCoreDump(const std::string& directory, GETLATESTCOREDUMP_STRUCT& record,
                      uint64_t& latest, bool inRuntimeDirectory) {
  bool found = false;
  std::vector<std::string> runtimes;
  ForEachEntry(directory, directory + "*", [&](const _WIN32_FIND_DATAA& data) {
    if (IsDirectory(data)) {
      if (!inRuntimeDirectory && !IsDotName(data.cFileName)) runtimes.push_back(data.cFileName);
      return;
    }
    uint64_t time = TimeOf(data);
    if (!std::strstr(data.cFileName, ".core") || time <= latest) return;
    // The path field has 255 bytes; the record's own length value may only shorten it.
    size_t limit =
        record.pathLength < kPathField ? static_cast<size_t>(record.pathLength) : kPathField;
    std::string path = directory + "/" + data.cFileName;
    std::snprintf(record.path, limit, "%s", path.c_str());
    latest = time;
    record.inRuntimeDirectory = inRuntimeDirectory ? 1 : 0;
    found = true;
  });
  for (const std::string& name : runtimes)
    if (GetLatestCoreDump(directory + name + "/Plc/", record, latest, true) == 0) found = true;
  return found ? 0 : 1;
}

bool CollectDumpEntries(const std::string& directory, const DUMPDELETE_STRUCT2& request,
                        std::vector<DUMPENTRY>& list, bool inRuntimeDirectory) {
  std::string filter(request.filter, strnlen(request.filter, sizeof(request.filter)));
  std::vector<std::string> runtimes;
  std::string listed = inRuntimeDirectory ? directory + "/Plc/" : directory;
  bool ok = ForEachEntry(listed, listed + "*", [&](const _WIN32_FIND_DATAA& data) {
    const char* name = data.cFileName;
    if (IsDirectory(data)) {
      if (!inRuntimeDirectory && request.kind == 1 && !IsDotName(name)) runtimes.push_back(name);
      return;
    }
    bool match = false;
    switch (request.kind) {
      case 0: match = std::strstr(name, ".dmp") != nullptr; break;
      case 1:
        match = std::strstr(name, ".core") && (filter.empty() || std::strstr(name, filter.c_str()));
        break;
      case 2: match = std::strstr(name, ".core") && std::strstr(name, "CallStackDump"); break;
      default: break;
    }
    if (!match) return;
    DUMPENTRY entry;
    entry.path = inRuntimeDirectory ? directory : directory + "/" + name;
    entry.inRuntimeDirectory = inRuntimeDirectory ? 1 : 0;
    entry.time = TimeOf(data);
    list.push_back(std::move(entry));
  });
  for (const std::string& name : runtimes)
    CollectDumpEntries(directory + name, request, list, true);
  return !ok;
}

bool CompareDumpCreationDate(const DUMPENTRY& a, const DUMPENTRY& b) { return a.time < b.time; }

// Index group 1800: the newest core dump, as the request's record filled in.
void CSysServiceDumps::ReadLatestCoreDump(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, readLength = q.readLength, writeLength = q.writeLength;
  void* data = q.data;
  if (writeLength < sizeof(GETLATESTCOREDUMP_STRUCT) ||
      readLength < sizeof(GETLATESTCOREDUMP_STRUCT) || !data) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  CString directory;
  if (!MorvReg::ReadPlc30CoreDumpPathA(directory, false)) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  GETLATESTCOREDUMP_STRUCT record;
  std::memcpy(&record, data, sizeof(record));
  uint64_t latest = 0;
  if (GetLatestCoreDump(static_cast<const char*>(directory), record, latest, false) != 0) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
    return;
  }
  m_answer.AdsReadWriteRes(source, invokeId, 0, sizeof(record), &record);
}

// Index groups 1801 and 1802: keep the newest dumps of a kind, remove the others.
void CSysServiceDumps::DeleteDumps(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, writeLength = q.writeLength;
  void* data = q.data;
  if (writeLength < 8 || !data) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  DUMPDELETE_STRUCT2 request{};
  std::memcpy(&request, data, 8);
  if (writeLength == sizeof(request)) std::memcpy(&request, data, sizeof(request));
  CString directory;
  bool read;
  switch (request.kind) {
    case 0: read = MorvReg::ReadBootPrjPathA(directory, false); break;
    case 1:
    case 2: read = MorvReg::ReadPlc30CoreDumpPathA(directory, false); break;
    default:
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDPARM, 0, nullptr);
      return;
  }
  if (!read) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  std::vector<DUMPENTRY> list;
  if (CollectDumpEntries(static_cast<const char*>(directory), request, list, false)) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOTFOUND, 0, nullptr);
    return;
  }
  if (list.size() > request.keep) {
    std::stable_sort(list.begin(), list.end(), CompareDumpCreationDate);
    size_t remove = list.size() - request.keep;
    for (size_t i = 0; i < remove; ++i) {
      if (list[i].inRuntimeDirectory)
        MvSysFile::DeleteDirectoryRecursive(list[i].path);
      else
        MvSysFile::FileRemove(list[i].path);
    }
  }
  m_answer.AdsReadWriteRes(source, invokeId, 0, 0, nullptr);
}
