// The file family of port 10000 (CSysServiceFiles), part one: the routing of the file index groups,
// the handle map's create, open and close operations, the write groups 100-102 and 111, the create
// record of group 110 and the handle groups 0xF600-0xFFFF (read, write or close, device I/O
// control on a platform file handle).
#include "service/files/SysServiceFiles.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ams/ads/AdsResponseBuffer.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "service/base/StrSprintf.h"
#include "service/files/SysFileGroups.h"
#include "service/files/SysFileRecords.h"
#include "service/files/SysFileStream.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace fs = std::filesystem;

namespace {

// Plays two parts: the value the open and create operations return when no handle was made, and
// the ADS result sent for a failed read, write or device control on a mapped handle.
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kHandleGroupFirst = CAdsFileMap::kFirstHandle;
constexpr uint16_t kTraceType = 4;
constexpr uint16_t kErrorType = 1;
constexpr uint32_t kCategory = 3;
constexpr DWORD kAttributesWriteThrough = 0x80000080;
// Move flags replace-existing and write-through.
constexpr DWORD kMoveReplaceWriteThrough = 9;

// The handle of the previous close of a handle that was not in the map (one for the daemon).
uint32_t gLastUnknownClose = 0;

// Appending to the full path keeps the temporary file in the directory of its target, so the
// commit on close is a rename inside one directory and not a copy between file systems.
std::string TmpName(const fs::path& path) { return path.string() + ".tmp"; }

// Builds the byte table of the reflected CRC-32 (polynomial 0xEDB88320). For i = 128, seven shifts
// bring c down to 1 and the eighth step yields 0xEDB88320, so table[128] is the polynomial itself;
// table[0] stays 0.
void FillCrc32Table(uint32_t (&table)[256]) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
}

}  // namespace

// Routing.

CSysServiceFiles::CSysServiceFiles(ISysAnswer& answer, ISysFileHost& host)
    : m_answer(answer), m_host(host), m_crc32Table{} {
  FillCrc32Table(m_crc32Table);
}

// Formats in two passes: the first vsnprintf only measures, the second fills a string of exactly
// that size. The first pass uses up args, hence the va_copy taken before it. A format error
// (negative n) sends an empty text to the host.
void CSysServiceFiles::DebugMsg(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  m_host.DebugMsg(text.c_str());
}

// A file group without a service of its own gets the base answer of the port.
void CSysServiceFiles::Read(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, group = request.group, offset = request.offset;
  uint32_t length = request.readLength;
  if (group < kHandleGroupFirst) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
    return;
  }
  // A mapped handle is read without a position of the client's choice: the offset must be
  // 0xFFFFFFFF, and a zero length is refused too. ReadFileFromMap checks both again because it can
  // be called directly.
  if (offset != 0xFFFFFFFF || length == 0) {
    m_answer.AdsReadRes(source, invokeId, kInvalidHandle, 0, nullptr);
    return;
  }
  if (length > MV_MAX_ADS_ANSWER) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  // The bytes are read straight into the answer's frame.
  CAdsResponseBuffer buf(m_host.AnswerPort(), length);
  // The size limit is tested before the buffer is requested, so a failure here means that the
  // memory could not be had, not that the client asked for too much.
  if (!buf) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  // In and out value: it enters as the capacity of the buffer and comes back as the number of
  // bytes read. A request for 100 bytes that yields 40 is answered with result 0 and length 40.
  uint32_t got = length;
  uint32_t rc = ReadFileFromMap(group, offset, got, buf.Data());
  m_answer.AdsReadRes(source, invokeId, rc, rc == 0 ? got : 0, rc == 0 ? buf.Data() : nullptr);
}

void CSysServiceFiles::Write(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, group = request.group, offset = request.offset;
  uint32_t length = request.writeLength;
  void* data = request.data;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // The handlers below copy from the pointer without testing it again, so a length without data
  // has to be refused here. A zero length with a null pointer passes, because a close on a handle
  // group has no data.
  if (length > 0 && bytes == nullptr) {
    m_answer.AdsWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  uint32_t rc;
  if (group >= kHandleGroupFirst) {
    // On a handle group the group number is the handle itself: an empty write to group 0xF601 at
    // offset 0xFFFFFFFF closes handle 0xF601. The same offset with data writes to the file, and an
    // empty write at another offset fails in WriteFileFromMap.
    if (offset == 0xFFFFFFFF && length == 0)
      rc = MappedCloseFile(group & 0xFFFF);
    else
      rc = WriteFileFromMap(group, offset, length, bytes);
  } else {
    // A write answer has no data field, so groups 100 to 102 return the new handle in the result
    // code. A nonzero result is therefore not an error by itself: the client has to tell a handle
    // from an ADS error code or 0xFFFFFFFF.
    rc = CSysFileGroups::CreateOpenClose(*this, group, offset, length, bytes);
  }
  m_answer.AdsWriteRes(source, invokeId, rc);
}

void CSysServiceFiles::ReadWrite(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, group = request.group, offset = request.offset;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (writeLength > 0 && bytes == nullptr) {
    AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  CSysFileGroups::Request r{*this, source, invokeId, group, offset, readLength, writeLength, bytes};
  if (group >= kHandleGroupFirst) {
    if (readLength > MV_MAX_ADS_ANSWER) {
      CSysFileGroups::Answer(r, ADSERR_DEVICE_INVALIDSIZE);
      return;
    }
    // At least one byte is allocated, so a control code without output still gets a valid pointer.
    // With nothrow, a failed allocation becomes an ADS answer instead of an exception that leaves
    // the request unanswered.
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[readLength ? readLength : 1]);
    if (!out) {
      CSysFileGroups::Answer(r, ADSERR_DEVICE_NOMEMORY);
      return;
    }
    // As in Read, the capacity goes in and the count produced comes out. The request's offset is
    // not a position here but the device control code.
    uint32_t got = readLength;
    uint32_t rc = DeviceIoFileFromMap(group, offset, writeLength, const_cast<uint8_t*>(bytes), got,
                                      out.get());
    CSysFileGroups::Answer(r, rc, rc == 0 ? got : 0, out.get());
    return;
  }
  switch (group) {
    case 110: CSysFileGroups::Create(r); return;
    case 112: CSysFileGroups::Flush(r); return;
    case 113: CSysFileGroups::DeviceNames(r); return;
    case 114: CSysFileGroups::Truncate(r); return;
    case 115: CSysFileGroups::Crc32(r); return;
    case 120: CSysFileGroups::StreamOpen(r); return;
    case 121: CSysFileGroups::StreamClose(r); return;
    case 122: CSysFileGroups::StreamRead(r); return;
    case 123: CSysFileGroups::StreamWrite(r); return;
    case 124: CSysFileGroups::StreamSeek(r); return;
    case 125: CSysFileGroups::StreamTell(r); return;
    case 126: CSysFileGroups::StreamReadLine(r); return;
    case 127: CSysFileGroups::StreamWriteLine(r); return;
    case 130: CSysFileGroups::StreamEof(r); return;
    case 131: CSysFileGroups::Delete(r); return;
    case 132: CSysFileGroups::Rename(r); return;
    case 133: CSysFileGroups::Find(r); return;
    case 134: CSysFileGroups::Status(r); return;
    case 135: CSysFileGroups::StreamSize(r); return;
    case 136: CSysFileGroups::Copy(r); return;
    case 137: CSysFileGroups::Md5(r); return;
    case 138: CSysFileGroups::MakeDir(r); return;
    case 139: CSysFileGroups::RemoveDir(r); return;
    case 146: CSysFileGroups::WriteCompressed(r); return;
    case 180: CSysFileGroups::Hashed(r); return;
    default:
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_SRVNOTSUPP, 0, nullptr);
      return;
  }
}

// Answers and lookups shared by the groups.

void CSysFileGroups::Answer(const Request& r, uint32_t result, uint32_t length, const void* data) {
  // An error may carry data: the create record's answers send four bytes along with a nonzero
  // result. The data pointer is passed on only when the length is not zero.
  if (result != 0 && length == 0) data = nullptr;
  r.s.AdsReadWriteRes(r.source, r.invokeId, result, length, length ? data : nullptr);
}

void CSysFileGroups::AnswerValue(const Request& r, uint32_t value) {
  Answer(r, 0, sizeof(value), &value);
}

// Looks up the handle in the low 16 bits of the offset and tells two failures apart: INVALIDOFFSET
// when there is no such entry, INCOMPATIBLE when the entry is of another kind. In the second case
// entry is already set, so callers must go by the result and not by the pointer.
uint32_t CSysFileGroups::EntryOf(const Request& r, uint32_t kind, ADSFILEMAP_ENTRY*& entry) {
  entry = r.s.Map().Lookup(static_cast<uint16_t>(r.offset & 0xFFFF));
  if (entry == nullptr) return ADSERR_DEVICE_INVALIDOFFSET;
  if (entry->Kind() != kind) return ADSERR_DEVICE_INCOMPATIBLE;
  return 0;
}

// Prefers the boot data directory and falls back to the boot path when the first is missing or
// empty. A confined name "plc1" gives "plc1.bootdata" and "plc1.bootdata-old" in that directory.
// When false is returned, neither path has been set.
bool CSysFileGroups::BootDataPaths(const std::string& name, fs::path& current, fs::path& previous) {
  std::string dir;
  if (!MorvReg::ReadRegPath(dir, eMorvRegBootDataPath, true) || dir.empty()) {
    if (!MorvReg::ReadRegPath(dir, eMorvRegBootPath, true) || dir.empty()) return false;
  }
  MvSysFile::AppendPathSeparator(dir);
  std::string rel;
  if (!MvSysFile::ConfineName(name, rel)) return false;
  current = str_printf("%s%s.%s", dir.c_str(), rel.c_str(), "bootdata");
  previous = str_printf("%s%s.%s", dir.c_str(), rel.c_str(), "bootdata-old");
  return true;
}

// Moves the current copy over the previous one. No current file counts as success with existed =
// false and leaves the previous copy alone, so the caller has to look at existed to learn which
// generation it is about to open.
bool CSysFileGroups::RotateBootData(const fs::path& current, const fs::path& previous,
                                    bool& existed) {
  existed = MvSysFile::FileExists(current);
  if (!existed) return true;
  // rename(2) replaces the previous copy in one step: a failed move leaves both files.
  return MvSysFile::FileMove(current, previous, OS_MOVEFILE_REPLACE_EXISTING);
}

// Write groups 100, 101, 102 and 111.

uint32_t CSysFileGroups::CreateOpenClose(CSysServiceFiles& s, uint32_t group, uint32_t offset,
                                         uint32_t length, const uint8_t* data) {
  // The close group carries the handle as the first two bytes of its data, and further bytes are
  // ignored. The memcpy avoids a 16-bit access to a pointer that may not be aligned.
  if (group == 111) {
    if (length < 2) return ADSERR_DEVICE_INVALIDSIZE;
    uint16_t handle;
    std::memcpy(&handle, data, sizeof(handle));
    return s.MappedCloseFile(handle);
  }
  uint32_t kind = LayoutAKind(offset);
  bool text = LayoutAText(offset);
  std::string name;
  if (!MvSysFile::AdsPathToUtf8(length, data, text, true, name)) return ADSERR_DEVICE_INVALIDDATA;
  // Kind 3 is boot data for create and for open group 101; group 102 with this kind takes the
  // ordinary path resolution below.
  if (kind == 3 && (group == 100 || group == 101)) {
    fs::path current, previous;
    if (!BootDataPaths(name, current, previous)) return kInvalidHandle;
    // The new data goes to the temporary name, so the current boot file stays whole while the
    // client writes and is replaced only by the close.
    if (group == 100) return s.MappedCreateFile(current, nullptr, true, 0);
    bool existed = false;
    // Opening boot data uses up the current file: it is renamed first and then read under the
    // previous name. Until a new create is committed, a further open finds only the old
    // generation.
    if (!RotateBootData(current, previous, existed)) return kInvalidHandle;
    uint32_t h = s.MappedOpenFile(previous, 101, false, 0);
    // The top bit tells the client that there was no current file and the data is the older copy:
    // handle 0xF601 is returned as 0x8000F601. The handle proper remains in the low 16 bits. A
    // failed open is left out, as its value has that bit set already.
    if (h != kInvalidHandle && !existed) h |= 0x80000000u;
    return h;
  }
  fs::path path;
  int rc = MvSysFile::ResolveOpenPathString(kind, name, path);
  if (group == 100) {
    // The create hides the resolver's own code behind NOTFOUND, while the open groups below pass
    // that code on unchanged.
    if (rc != 0) return ADSERR_DEVICE_NOTFOUND;
    return s.MappedCreateFile(path, nullptr, false, 0);
  }
  if (rc != 0) return static_cast<uint32_t>(rc);
  return s.MappedOpenFile(path, group, false, 0);
}

// The handle map's operations.

uint32_t CSysServiceFiles::MappedCreateFile(const fs::path& path, const TAdsWin32CreateFile* record,
                                            bool useTmp, unsigned kind) {
  m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedCreateFile( ), Entry...!",
                         nullptr, nullptr);
  uint32_t flags = kind & ADSFILEMAP_KIND_MASK;
  std::string openName = path.string();
  if (useTmp) {
    flags |= ADSFILEMAP_FLAG_TMP;
    openName = TmpName(path);
  }
  OS_USER_FILE_HANDLE h = OS_USER_INVALID_FILE_HANDLE;
  // A starting value for the case that no open is attempted: a kind other than a plain file then
  // leaves a defined error for the caller.
  errno = EINVAL;
  if (kind == ADSFILEMAP_KIND_FILE) {
    // A new writer of a temporary name starts a file of its own there: a handle that another
    // request created under the same name keeps its own file, which its close no longer commits.
    if (useTmp) MvSysFile::FileDelete(openName);
    // The record decides access, disposition and attributes, but read sharing is always added to
    // its share mode. Without a record the file is created or emptied, for writing only and with
    // others allowed to read.
    if (record != nullptr) {
      h = MvSysFile::FileCreate(openName, record->desiredAccess,
                                record->shareMode | OS_FILE_SHARE_READ, nullptr,
                                record->creationDisposition, record->flagsAndAttributes, nullptr);
    } else {
      h = MvSysFile::FileCreate(openName, OS_GENERIC_WRITE, OS_FILE_SHARE_READ, nullptr,
                                OS_CREATE_ALWAYS, kAttributesWriteThrough, nullptr);
    }
  }
  // Taken right after the open, before the log calls below can change errno. EnterOpened receives
  // it by reference, so that a full map can replace it with its own error.
  int lastError = errno;
  uint32_t result = kInvalidHandle;
  if (h != OS_USER_INVALID_FILE_HANDLE && h != nullptr) {
    // The map keeps the final path, not the temporary one. The close derives the temporary name
    // from it again, and GetMappedFileKey compares against it.
    result = EnterOpened(h, flags, path.string(), "MappedCreateFile", lastError);
  } else {
    int err = static_cast<int>(OsUserGetLastError());
    std::string text = str_printf("CSysService::MappedCreateFile(%s), error %d at CreateFile()!",
                                  path.c_str(), err);
    // A busy file may already be open through this map. The existing handle is then shared and its
    // user count raised, so each opener closes it once. If no entry has this path, the result
    // stays kInvalidHandle.
    if (err == MvBsdErrno(EBUSY)) {
      result = GetMappedFileKey(path);
    } else {
      m_host.VerboseLogEvent(kErrorType, kCategory, text.c_str(), nullptr, nullptr);
    }
  }
  m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedCreateFile( ), Exit...!",
                         nullptr, nullptr);
  errno = lastError;  // the last error of a failed open, for the caller's answer
  return result;
}

uint32_t CSysServiceFiles::MappedOpenFile(const fs::path& path, uint32_t group, bool useTmp,
                                          unsigned kind) {
  m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedOpenFile( ), Entry...!",
                         nullptr, nullptr);
  uint32_t flags = kind & ADSFILEMAP_KIND_MASK;
  std::string openName = path.string();
  OS_USER_FILE_HANDLE h = OS_USER_INVALID_FILE_HANDLE;
  bool tried = true;
  errno = EINVAL;
  // Group 101 opens a file that must exist and lets others read it; group 102 creates a missing
  // file and shares it with nobody. Neither empties an existing file.
  if (group == 101) {
    h = MvSysFile::FileCreate(openName, OS_GENERIC_READ | OS_GENERIC_WRITE, OS_FILE_SHARE_READ,
                              nullptr, OS_OPEN_EXISTING, kAttributesWriteThrough, nullptr);
  } else if (group == 102) {
    if (useTmp) {
      flags |= ADSFILEMAP_FLAG_TMP;
      openName = TmpName(path);
    }
    h = MvSysFile::FileCreate(openName, OS_GENERIC_READ | OS_GENERIC_WRITE, 0, nullptr,
                              OS_OPEN_ALWAYS, kAttributesWriteThrough, nullptr);
  } else {
    DebugMsg("CSysService::MappedOpenFile( ), unknown open!");
    // No open was tried, so the failure branch must not log an error number or look for a shared
    // handle. The result stays kInvalidHandle.
    tried = false;
  }
  int lastError = errno;
  uint32_t result = kInvalidHandle;
  if (h != OS_USER_INVALID_FILE_HANDLE && h != nullptr) {
    result = EnterOpened(h, flags, path.string(), "MappedOpenFile", lastError);
  } else if (tried) {
    int err = static_cast<int>(OsUserGetLastError());
    std::string text = str_printf("CSysService::MappedCOpenFile(%s), error %d at CreateFile()!",
                                  path.c_str(), err);
    m_host.VerboseLogEvent(kErrorType, kCategory, text.c_str(), nullptr, nullptr);
    if (err == MvBsdErrno(EBUSY)) result = GetMappedFileKey(path);
  }
  m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedOpenFile( ), Exit...!", nullptr,
                         nullptr);
  errno = lastError;  // the last error of a failed open, for the caller's answer
  return result;
}

// Takes over the open handle: it ends up either in the map or closed here, so callers must not
// close it themselves. Index 0 from Add means that the map is full, and EMFILE is then handed back
// through lastError.
uint32_t CSysServiceFiles::EnterOpened(void* h, uint32_t flags, const std::string& path,
                                       const char* who, int& lastError) {
  uint16_t index = m_fileMap.Add(h, flags, path);
  if (index != 0) {
    if ((flags & ADSFILEMAP_FLAG_TMP) != 0) {
      // Taken at once: requests are served one at a time, so the name still names this file.
      ADSFILEMAP_ENTRY* e = m_fileMap.Lookup(index);
      os_path_identity(TmpName(path).c_str(), e->device, e->inode);
    }
    return index;
  }
  std::string text = str_printf("CSysService::%s( ), no more file handles!", who);
  DebugMsg("%s", text.c_str());
  m_host.LogEvent(kErrorType, kCategory, text.c_str(), nullptr, nullptr);
  OsUserCloseFile(h);
  lastError = EMFILE;
  return kInvalidHandle;
}

// Packs the separate arguments into a create record so that MappedCreateFile remains the one place
// that opens and enters a file. The two unnamed pointers are ignored. The block has room for the
// terminating zero, which nameLength does not count.
uint32_t CSysServiceFiles::MappedCreateFileEx(const fs::path& path, uint32_t access, uint32_t share,
                                              void*, uint32_t disposition, uint32_t attributes,
                                              void*, bool useTmp, unsigned kind) {
  std::string name = path.string();
  size_t size = kAdsWin32CreateFileHeader + name.size() + 1;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return kInvalidHandle;
  auto* rec = reinterpret_cast<TAdsWin32CreateFile*>(block.get());
  rec->desiredAccess = access;
  rec->shareMode = share;
  rec->creationDisposition = disposition;
  rec->flagsAndAttributes = attributes;
  rec->reserved = 0;
  rec->nameLength = static_cast<uint32_t>(name.size());
  std::memcpy(rec->name, name.c_str(), name.size() + 1);
  return MappedCreateFile(path, rec, useTmp, kind);
}

uint32_t CSysServiceFiles::MappedCloseFile(uint32_t handle) {
  m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedCloseFile( ), Entry...!",
                         nullptr, nullptr);
  uint32_t result = 0;
  // Captures result by reference, so each return path logs the exit and returns the value as it
  // stands at that moment.
  auto exit = [&] {
    m_host.VerboseLogEvent(kTraceType, kCategory, "CSysService::MappedCloseFile( ), Exit...!",
                           nullptr, nullptr);
    return result;
  };
  auto key = static_cast<uint16_t>(handle);
  if (m_fileMap.IsEmpty()) {
    std::string text =
        str_printf("CSysService::MappedCloseFile( ), empty map, index %d not in map!", handle);
    m_host.LogEvent(kErrorType, kCategory, text.c_str(), nullptr, nullptr);
    DebugMsg("CSysService::MappedCloseFile( ), empty map !");
    result = ADSERR_DEVICE_NOTFOUND;
    return exit();
  }
  // The range is tested on the full value before the 16-bit key is used; otherwise 0x1F601 would
  // be cut to 0xF601 and close a handle that the caller did not name.
  ADSFILEMAP_ENTRY* e = handle > 0xFFFF ? nullptr : m_fileMap.Lookup(key);
  if (e == nullptr) {
    // Handle 0 and a repeat of the last unknown handle are accepted quietly. If 0xF605 is not in a
    // map that holds other entries, its first close is logged and gives ADSERR_DEVICE_ERROR; the
    // same close sent again returns 0.
    if (handle == 0 || handle == gLastUnknownClose) {
      result = 0;
    } else {
      std::string text =
          str_printf("CSysService::MappedCloseFile( ), index %d not in map!", handle);
      m_host.LogEvent(kErrorType, kCategory, text.c_str(), nullptr, nullptr);
      DebugMsg("CSysService::MappedCloseFile(), index 0x%hx not in map!", key);
      result = ADSERR_DEVICE_ERROR;
    }
    gLastUnknownClose = handle;
    return exit();
  }
  // The entry is dropped even when closing or committing fails, so a failed close cannot be
  // repeated on the same handle. Only a file with users left keeps its entry.
  bool erase = true;
  switch (e->Kind()) {
    case ADSFILEMAP_KIND_STREAM:
      result = os_fclose(static_cast<FILE*>(e->handle)) == 0 ? 0 : ADSERR_DEVICE_ERROR;
      break;
    case ADSFILEMAP_KIND_FIND: OsUserFindClose(e->handle); break;
    case ADSFILEMAP_KIND_FILE: {
      if (e->handle == OS_USER_INVALID_FILE_HANDLE || e->handle == nullptr) {
        result = ADSERR_DEVICE_ERROR;
        break;
      }
      // Balances the increment made when a busy file was shared. With two users the first close
      // brings the count to 1 and just returns 0; the second brings it to 0, closes the file and
      // commits a temporary one.
      LONG left = InterlockedDecrement(&e->users);
      if (left > 0) {
        erase = false;
        break;
      }
      // The file is closed before the rename, so that an error reported by the close still
      // prevents the commit. In that case the old file stays in place.
      if (!OsUserCloseFile(e->handle)) {
        result = ADSERR_DEVICE_ERROR;
        break;
      }
      if ((e->flags & ADSFILEMAP_FLAG_TMP) != 0) {
        // The committed file replaces the old one in one step; a failed move is reported. A file
        // that a write failed on may hold part of it: the old one stays. Only the handle's own
        // file is committed; a later create may have put a file of its own under the name.
        std::string tmp = TmpName(e->path);
        if ((e->flags & ADSFILEMAP_FLAG_WRITE_FAILED) != 0)
          result = ADSERR_DEVICE_ERROR;
        else if (!os_path_has_identity(tmp.c_str(), e->device, e->inode))
          result = ADSERR_DEVICE_NOTFOUND;
        else if (!MvSysFile::FileMove(tmp, e->path, kMoveReplaceWriteThrough))
          result = MvSysFile::FileExists(tmp) ? ADSERR_DEVICE_ERROR : ADSERR_DEVICE_NOTFOUND;
      }
      break;
    }
    default: result = ADSERR_DEVICE_ERROR; break;
  }
  // Comes last because e points into the map and must not be used once its entry is gone.
  if (erase) m_fileMap.Erase(key);
  return exit();
}

// More than a lookup: a hit adds a user that a later MappedCloseFile has to release. Paths are
// compared as plain text, so another spelling of the same file is not found.
uint32_t CSysServiceFiles::GetMappedFileKey(const fs::path& path) {
  std::string text = path.string();
  for (auto& e : m_fileMap.Entries()) {
    if (e.second.path == text) {
      InterlockedIncrement(&e.second.users);
      return e.first;
    }
  }
  return kInvalidHandle;
}

// The entries are cleared after the loop, since erasing them one by one would disturb the
// iteration. Handles that clients still hold are unknown from then on.
void CSysServiceFiles::MappedCloseFileAll() {
  for (auto& e : m_fileMap.Entries()) CloseMappedEntryHandle(e.second);
  m_fileMap.Entries().clear();
}

uint32_t CSysServiceFiles::ReadFileFromMap(uint32_t group, uint32_t& offset, uint32_t& length,
                                           void* buffer) {
  ADSFILEMAP_ENTRY* e = m_fileMap.Lookup(static_cast<uint16_t>(group & 0xFFFF));
  if (e == nullptr || e->Kind() != ADSFILEMAP_KIND_FILE || offset != 0xFFFFFFFF || length == 0) {
    length = 0;
    return kInvalidHandle;
  }
  DWORD got = 0;
  if (!OsUserReadFile(e->handle, buffer, length, &got, nullptr)) {
    length = 0;
    return kInvalidHandle;
  }
  length = got;
  return 0;
}

uint32_t CSysServiceFiles::WriteFileFromMap(uint32_t group, uint32_t offset, uint32_t length,
                                            const void* data) {
  // A handle that is not in the map is a failure, as for the read.
  ADSFILEMAP_ENTRY* e = m_fileMap.Lookup(static_cast<uint16_t>(group & 0xFFFF));
  if (e == nullptr || e->Kind() != ADSFILEMAP_KIND_FILE || offset != 0xFFFFFFFF)
    return kInvalidHandle;
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t left = length;
  // A write may take less than was offered: of 1000 bytes with 600 done, the next round offers the
  // remaining 400. Zero bytes done counts as a failure, as the loop would otherwise never end.
  while (left > 0) {
    DWORD done = 0;
    if (!OsUserWriteFile(e->handle, p, left, &done, nullptr) || done == 0) {
      // The mark stays on the entry even if later writes succeed, and makes the close of a
      // temporary file leave the old file in place.
      e->flags |= ADSFILEMAP_FLAG_WRITE_FAILED;
      DebugMsg("CSysService::WriteFileFromMap( ), error writing file!");
      return kInvalidHandle;
    }
    p += done;
    left -= done;
  }
  return 0;
}

uint32_t CSysServiceFiles::DeviceIoFileFromMap(uint32_t group, uint32_t code, uint32_t inLength,
                                               void* in, uint32_t& outLength, void* out) {
  ADSFILEMAP_ENTRY* e = m_fileMap.Lookup(static_cast<uint16_t>(group & 0xFFFF));
  DWORD got = 0;
  if (e == nullptr || e->Kind() != ADSFILEMAP_KIND_FILE ||
      !OsUserDeviceIoControl(e->handle, code, in, inLength, out, outLength, &got, nullptr)) {
    outLength = 0;
    return kInvalidHandle;
  }
  // Limits the reported count to the capacity of the buffer, because the answer sends that many
  // bytes from it.
  outLength = got < outLength ? got : outLength;
  return 0;
}

// Group 110: create from a record, or open a USB adapter's device node.

void CSysFileGroups::Create(const Request& r) {
  // Clients of this group expect a four-byte value in the answer, so the early errors send zeros
  // in its place.
  uint8_t zero[4] = {};
  if (r.data == nullptr || r.writeLength < kAdsWin32CreateFileHeader) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE, 4, zero);
    return;
  }
  TAdsWin32CreateFile head;
  std::memcpy(&head, r.data, kAdsWin32CreateFileHeader);
  // The header size was checked above, so the subtraction cannot go below zero. Adding the header
  // to the name length in 32 bits could wrap for a length near 0xFFFFFFFF and let it pass.
  if (uint64_t{head.nameLength} > uint64_t{r.writeLength} - kAdsWin32CreateFileHeader) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE, 4, zero);
    return;
  }
  if (r.readLength != 4) {
    Answer(r, ADSERR_DEVICE_INVALIDPARM, 4, zero);
    return;
  }
  const char* namePtr = reinterpret_cast<const char*>(r.data) + kAdsWin32CreateFileHeader;
  std::string name;
  if (!MvSysFile::AdsPathToUtf8(head.nameLength, namePtr, true, false, name)) {
    uint32_t err = EINVAL;
    Answer(r, ADSERR_DEVICE_INVALIDPARM, 4, &err);
    return;
  }
  uint32_t handle;
  // A name counts as an adapter only if a number that is not negative follows "MvUsb": "MvUsb3"
  // opens that node under the device root, while "MvUsbStick" is created as an ordinary file.
  size_t usb = name.find("MvUsb");
  int number = -1;
  if (usb != std::string::npos && std::sscanf(name.c_str() + usb, "MvUsb%d", &number) == 1 &&
      number >= 0) {
    // The adapter's node under the device directory. It is opened, never created: a missing
    // adapter must not leave a plain file among the device nodes.
    std::string node = OsUserDeviceRoot() + "/" + name.substr(usb);
    handle = r.s.MappedCreateFileEx(node, OS_GENERIC_WRITE, OS_FILE_SHARE_READ, nullptr,
                                    OS_OPEN_EXISTING, kAttributesWriteThrough, nullptr, false, 0);
  } else {
    // The record is passed with the name as its own text; the handle map keeps the name.
    std::vector<uint8_t> rec(kAdsWin32CreateFileHeader + name.size() + 1);
    std::memcpy(rec.data(), &head, kAdsWin32CreateFileHeader);
    std::memcpy(rec.data() + kAdsWin32CreateFileHeader, name.c_str(), name.size() + 1);
    handle = r.s.MappedCreateFile(name, reinterpret_cast<const TAdsWin32CreateFile*>(rec.data()),
                                  false, 0);
  }
  if (handle == kInvalidHandle) {
    // Relies on the map operations putting errno back after their exit log, so the four bytes tell
    // why the open failed.
    uint32_t err = OsUserGetLastError();
    Answer(r, ADSERR_DEVICE_INVALIDPARM, 4, &err);
    return;
  }
  // Here the handle travels as data with result 0, unlike groups 100 to 102, which return it as
  // the result code.
  AnswerValue(r, handle);
}
