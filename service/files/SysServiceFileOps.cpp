// File services of the system ADS server, part three: the groups that work on paths rather than
// handles (CRC-32 and MD5 checksums, delete, rename, copy, status, make and remove directory),
// the device names of a device class and the GUID-named hashed files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/md5/MD5.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/sysfile/MvSysFile.h"
#include "platform/OsUserSysCall.h"
#include "service/base/StrSprintf.h"
#include "service/files/SysFileGroups.h"
#include "service/files/SysFileRecords.h"
#include "service/files/SysFileStream.h"
#include "service/device/UsbDevices.h"

namespace fs = std::filesystem;

namespace {

// Bytes taken per read step. The sums do not depend on these sizes, because both carry their state
// from one block to the next.
constexpr uint32_t kCrcBlock = 16384;
constexpr uint32_t kMd5Block = 4096;
// Option bits in the low 12 bits of a layout-B offset, below the text flag (bit 12) and the path
// kind (from bit 16). Offset 0x00011180 is kind 1, text, with both bits set.
constexpr uint32_t kDeleteTree = 0x080;
constexpr uint32_t kReplace = 0x100;
constexpr DWORD kOpenAttributes = 0x80;
constexpr DWORD kOpenAttributesDirectory = 0x02000080;

// The USB adapters' device class {7E0092CA-E39E-4116-85D5-B32DFC26EEDA}.
constexpr _GUID kUsbAdapterClass = {
    0x7E0092CA, 0xE39E, 0x4116, {0x85, 0xD5, 0xB3, 0x2D, 0xFC, 0x26, 0xEE, 0xDA}};

// A path whose attributes cannot be read counts as no directory. The error value has to be ruled
// out before the directory bit is tested, since it is not a set of attribute bits.
bool IsDirectory(const fs::path& p) {
  DWORD a = MvSysFile::FileGetAttributes(p);
  return a != OS_INVALID_FILE_ATTRIBUTES && (a & OS_FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The file information of a path, opened for reading with read sharing.
bool FileInformation(const fs::path& path, DWORD attributes, _BY_HANDLE_FILE_INFORMATION& info) {
  OS_USER_FILE_HANDLE h = MvSysFile::FileCreate(path, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr,
                                                OS_OPEN_EXISTING, attributes, nullptr);
  if (h == OS_USER_INVALID_FILE_HANDLE || h == nullptr) return false;
  bool ok = OsUserGetFileInformationByHandle(h, &info) != 0;
  // Closing the handle may overwrite errno, so the value left by the query is put back for the
  // caller.
  int err = errno;
  OsUserCloseFile(h);
  errno = err;
  return ok;
}

// The one path of a layout-A request; the ADS code of a failed resolution.
uint32_t LayoutAPath(const CSysFileGroups::Request& r, fs::path& path) {
  // The callers test this code only for zero and answer "not found" for any failure, while the
  // layout-B groups pass the resolver's own code on to the client.
  int rc = MvSysFile::ResolveOpenPathString(LayoutAKind(r.offset), r.writeLength, r.data,
                                            LayoutAText(r.offset), path, true);
  return static_cast<uint32_t>(rc);
}

}  // namespace

// One step of a running checksum. It neither sets the start value nor inverts the result, so a
// caller can chain blocks; Crc32 does both around its loop. A length of 0 returns `crc` unchanged.
uint32_t CSysServiceFiles::CRC32Update(uint32_t crc, const void* data, size_t length) const {
  const auto* p = static_cast<const uint8_t*>(data);
  // The low byte of the sum, mixed with the data byte, picks the table entry. From 0xFFFFFFFF, the
  // byte 0x31 gives index 0xCE, and that entry is mixed into 0x00FFFFFF.
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ m_crc32Table[(crc ^ p[i]) & 0xFF];
  return crc;
}

// Returns the names joined by single spaces and reports through `error`. A known class without
// devices gives an empty text with error 0, so an empty text alone does not mean failure.
std::string CSysServiceFiles::GetDeviceNamesByClass(const _GUID* deviceClass, uint32_t& error) {
  std::string names;
  if (deviceClass == nullptr) {
    error = 87;
    return names;
  }
  if (std::memcmp(deviceClass, &kUsbAdapterClass, sizeof(_GUID)) != 0) {
    error = 50;
    return names;
  }
  // The adapters' nodes lie in the device directory, which collect_mv_devices finds as "dev"
  // below its root.
  fs::path root = fs::path(OsUserDeviceRoot()).parent_path();
  for (const usockclt::DeviceInfo& d : usockclt::collect_mv_devices("MvUsb", root.string())) {
    if (!names.empty()) names += ' ';
    names += d.device_path;
  }
  error = 0;
  return names;
}

// 113: device names of a class.

void CSysFileGroups::DeviceNames(const Request& r) {
  if (r.writeLength != sizeof(_GUID)) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  _GUID cls;
  // Copied out, because the request data need not be aligned for a _GUID.
  std::memcpy(&cls, r.data, sizeof(cls));
  uint32_t error = 0;
  std::string names = r.s.GetDeviceNamesByClass(&cls, error);
  // The list is sent without a terminating NUL, so one that fills the read length exactly still
  // fits. A longer one is refused, not cut short.
  if (names.size() > r.readLength) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  Answer(r, 0, static_cast<uint32_t>(names.size()), names.data());
}

// 115: CRC-32.

void CSysFileGroups::Crc32(const Request& r) {
  fs::path path;
  if (LayoutAPath(r, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  _BY_HANDLE_FILE_INFORMATION info{};
  if (!FileInformation(path, kOpenAttributes, info)) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  // The whole size: files of 4 GiB and more get their true checksum.
  uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  FILE* f = MvSysFile::FileOpen(path, "rb");
  if (f == nullptr) {
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kCrcBlock]);
  if (!buf) {
    (void)OsSys::fclose(f);  // read only: nothing is lost
    Answer(r, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  uint32_t crc = 0xFFFFFFFF;
  // Counts down from the size queried before the file was opened, so bytes appended during the run
  // are not summed. A file of 40000 bytes is read as 16384, 16384 and 7232.
  uint64_t left = size;
  while (left > 0) {
    size_t want = left < kCrcBlock ? static_cast<size_t>(left) : kCrcBlock;
    size_t got = OsSys::fread(buf.get(), 1, want, f);
    // A short read just leads to another round, but no bytes at all means a read error or a file
    // that has shrunk. Without this exit the loop would never end, as `left` would stop falling.
    if (got == 0) {
      (void)OsSys::fclose(f);  // read only: nothing is lost
      Answer(r, ADSERR_DEVICE_ERROR);
      return;
    }
    crc = r.s.CRC32Update(crc, buf.get(), got);
    left -= got;
  }
  (void)OsSys::fclose(f);  // read only: the sum is complete
  // CRC-32 starts from all ones and inverts the end value. An empty file skips the loop and gives
  // ~0xFFFFFFFF, which is 0.
  AnswerValue(r, ~crc);
}

// 137: MD5.

void CSysFileGroups::Md5(const Request& r) {
  fs::path path;
  if (LayoutAPath(r, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  OS_USER_FILE_HANDLE h = MvSysFile::FileCreate(path, OS_GENERIC_READ, OS_FILE_SHARE_READ, nullptr,
                                                OS_OPEN_EXISTING, kOpenAttributes, nullptr);
  if (h == OS_USER_INVALID_FILE_HANDLE || h == nullptr) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  MD5 md5;
  uint8_t block[kMd5Block];
  // Unlike Crc32, this reads until a successful read returns 0 bytes and needs no size beforehand.
  // An empty file gets the digest of no data.
  for (;;) {
    DWORD got = 0;
    if (!OsUserReadFile(h, block, sizeof(block), &got, nullptr)) {
      OsUserCloseFile(h);
      Answer(r, ADSERR_DEVICE_INVALIDDATA);
      return;
    }
    if (got == 0) break;
    md5.Update(block, got);
  }
  OsUserCloseFile(h);
  // Final completes the padding and length, so it has to run before the digest is fetched. The
  // answer is the 16 raw bytes, not hex text.
  md5.Final();
  Answer(r, 0, 16, md5.digest());
}

// 131: delete.

void CSysFileGroups::Delete(const Request& r) {
  if (r.writeLength == 0) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  fs::path path;
  // Delete uses layout B because its low offset bits carry the tree option; in layout A they would
  // be part of the path kind.
  int rc = MvSysFile::ResolveOpenPathString(LayoutBKind(r.offset), r.writeLength, r.data,
                                            LayoutBText(r.offset), path, true);
  if (rc != 0) {
    Answer(r, static_cast<uint32_t>(rc));
    return;
  }
  if (!MvSysFile::FileExists(path)) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  bool ok;
  // The tree bit matters only for directories. A failed removal of either sort is answered as "not
  // found".
  if (IsDirectory(path))
    ok = (r.offset & kDeleteTree) ? MvSysFile::DeleteDirectoryRecursive(path)
                                  : MvSysFile::DeleteDirectory(path);
  else
    ok = MvSysFile::FileRemove(path);
  Answer(r, ok ? 0 : ADSERR_DEVICE_NOTFOUND);
}

// 132: rename.

void CSysFileGroups::Rename(const Request& r) {
  // Two names share the data, and three bytes are the least that hold one character each and a
  // separator.
  if (r.writeLength < 3) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  fs::path from, to;
  int rc = MvSysFile::ResolveOpenPathString(LayoutBKind(r.offset), r.writeLength, r.data,
                                            LayoutBText(r.offset), from, to, true);
  if (rc != 0) {
    Answer(r, static_cast<uint32_t>(rc));
    return;
  }
  bool ok;
  // The replace rules apply only when both paths exist. Otherwise the rename is simply tried, and
  // a missing source shows up as its failure.
  if (MvSysFile::FileExists(from) && MvSysFile::FileExists(to)) {
    if ((r.offset & kReplace) == 0) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    if (IsDirectory(to)) {
      // Replacing a directory takes both bits: 0x100 alone is refused, while 0x180 deletes the
      // target tree and then renames. The tree has to go first to free the name.
      if ((r.offset & kDeleteTree) == 0 || !MvSysFile::DeleteDirectoryRecursive(to)) {
        Answer(r, ADSERR_DEVICE_NOTFOUND);
        return;
      }
      ok = MvSysFile::FileRename(from, to);
    } else if (!IsDirectory(from)) {
      // A file replaces a file in one step: the old target stays should the rename fail.
      ok = MvSysFile::FileMove(from, to, OS_MOVEFILE_REPLACE_EXISTING);
    } else {
      // A directory takes the place of a file here. The rename runs only if the file was deleted.
      ok = MvSysFile::FileDelete(to) && MvSysFile::FileRename(from, to);
    }
  } else {
    ok = MvSysFile::FileRename(from, to);
  }
  Answer(r, ok ? 0 : ADSERR_DEVICE_NOTFOUND);
}

// 136: copy.

void CSysFileGroups::Copy(const Request& r) {
  if (r.writeLength < 3) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  fs::path from, to;
  int rc = MvSysFile::ResolveOpenPathString(LayoutBKind(r.offset), r.writeLength, r.data,
                                            LayoutBText(r.offset), from, to, true);
  if (rc != 0) {
    Answer(r, static_cast<uint32_t>(rc));
    return;
  }
  // The copy takes the target's place only when whole, so the target is not deleted first even
  // with the replace bit: a copy that fails leaves it as it was.
  Answer(r, MvSysFile::FileCopy(from, to, true) ? 0 : ADSERR_DEVICE_NOTFOUND);
}

// 134: status.

void CSysFileGroups::Status(const Request& r) {
  fs::path path;
  if (LayoutAPath(r, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  _BY_HANDLE_FILE_INFORMATION info{};
  // Opened with the directory variant of the attributes, so that directories can be queried as
  // well as files.
  if (!FileInformation(path, kOpenAttributesDirectory, info)) {
    r.s.DebugMsg("CSysService::FileGetStatus(%s), error %d at CFile::GetStatus!", path.c_str(),
                 static_cast<int>(OsUserGetLastError()));
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  TAdsFileStatus st{};
  // Only the low half is reported, unlike the full size used by Crc32: a file of 5 GiB shows
  // 1073741824 here.
  st.size = info.nFileSizeLow;
  st.creationTime = info.ftCreationTime;
  st.lastWriteTime = info.ftLastWriteTime;
  st.lastAccessTime = info.ftLastAccessTime;
  st.attributes = info.dwFileAttributes;
  Answer(r, 0, sizeof(st), &st);
}

// 138, 139: make and remove a directory.

void CSysFileGroups::MakeDir(const Request& r) {
  fs::path path;
  if (LayoutAPath(r, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  int err = 0;
  if (MvSysFile::MakeDirectory(path, err)) {
    Answer(r, 0);
    return;
  }
  r.s.DebugMsg("SYSTEMSERVICE_MKDIR: %s, error %d at MakeDirectory()!", path.c_str(), err);
  // `err` is compared with EEXIST after mapping, not with the host's own number. Only an existing
  // name gets a code of its own; other failures become "not found".
  Answer(r, err == MvBsdErrno(EEXIST) ? ADSERR_DEVICE_EXISTS : ADSERR_DEVICE_NOTFOUND);
}

void CSysFileGroups::RemoveDir(const Request& r) {
  fs::path path;
  if (LayoutAPath(r, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  // There is no recursive variant here: in layout A the low 16 bits are the path kind, which
  // leaves no room for the tree bit that Delete reads.
  if (MvSysFile::DeleteDirectory(path)) {
    Answer(r, 0);
    return;
  }
  r.s.DebugMsg("CSysService::_mkdir(%s), error %d at fopen()!", path.c_str(),
               static_cast<int>(OsUserGetLastError()));
  Answer(r, ADSERR_DEVICE_NOTFOUND);
}

// 180: hashed files, named by a GUID below the boot-data directory's "MvHashed" folder.

void CSysFileGroups::Hashed(const Request& r) {
  if (r.writeLength < sizeof(_GUID)) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  std::string dir;
  // The boot-data path comes first and the boot path is the fallback. A setting that can be read
  // but is empty counts as not configured.
  if (!MorvReg::ReadRegPath(dir, eMorvRegBootDataPath, true) || dir.empty()) {
    if (!MorvReg::ReadRegPath(dir, eMorvRegBootPath, true) || dir.empty()) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
  }
  MvSysFile::AppendPathSeparator(dir);
  dir += "MvHashed";
  _GUID g;
  std::memcpy(&g, r.data, sizeof(g));
  // The fixed-width fields always give 36 characters, so a Data1 of 0x1A2B becomes "00001A2B".
  // Only hex digits and hyphens occur, so the request cannot add a path separator.
  std::string name = str_printf("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  fs::path path = fs::path(dir) / name;
  // The whole offset is the command: 1 reads the file, 2 writes it and 3 asks for its size. No
  // path kind or text flag is taken from it.
  switch (r.offset) {
    case 1:
    case 3: {
      FILE* f = MvSysFile::FileOpen(path, "rb");
      if (f == nullptr) {
        Answer(r, ADSERR_DEVICE_NOTFOUND);
        return;
      }
      // Closes the file on each of the returns below. Plain fclose is enough, as nothing was
      // written that would need a sync.
      std::unique_ptr<FILE, int (*)(FILE*)> hold(f, &OsSys::fclose);
      // The size is the position at the end of the file, and the stream must then go back to the
      // start or the read below would find nothing. A failed seek and a failed ftell both end up
      // as a negative size.
      long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
      if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        Answer(r, ADSERR_DEVICE_ERROR);
        return;
      }
      if (r.offset == 3) {
        if (r.readLength < 8) {
          Answer(r, ADSERR_DEVICE_INVALIDSIZE);
          return;
        }
        uint64_t value = static_cast<uint64_t>(size);
        Answer(r, 0, sizeof(value), &value);
        return;
      }
      // The file is sent whole or not at all. The two tests together keep the buffer below within
      // the largest answer; a read length above that limit is refused even for a small file.
      if (static_cast<uint64_t>(size) > r.readLength || r.readLength > MV_MAX_ADS_ANSWER) {
        Answer(r, ADSERR_DEVICE_INVALIDSIZE);
        return;
      }
      std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size ? size : 1]);
      if (!buf) {
        Answer(r, ADSERR_DEVICE_NOMEMORY);
        return;
      }
      if (OsSys::fread(buf.get(), 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
        Answer(r, ADSERR_DEVICE_ERROR);
        return;
      }
      Answer(r, 0, static_cast<uint32_t>(size), buf.get());
      return;
    }
    case 2: {
      // The folder is made on the first write; nothing else creates it.
      int err = 0;
      MvSysFile::MakeDirectory(dir, err);
      // Written beside the old file, which it replaces only when all was written.
      size_t n = r.writeLength - sizeof(_GUID);
      MvSysFile::ReplaceResult done = MvSysFile::FileReplace(path, [&](const fs::path& newFile) {
        FILE* f = MvSysFile::FileOpen(newFile, "w");
        if (f == nullptr) return false;
        // The content is what follows the 16 GUID bytes. A request of exactly 16 bytes has n = 0
        // and stores an empty file.
        bool ok = OsSys::fwrite(r.data + sizeof(_GUID), 1, n, f) == n;
        // os_fclose comes before `ok` in the test, so the stream is closed after a short write
        // too. It also syncs, so a flush or sync failure keeps the new file from replacing the old
        // one.
        return os_fclose(f) == 0 && ok;
      });
      if (done == MvSysFile::ReplaceResult::kDone)
        Answer(r, 0);
      else if (done == MvSysFile::ReplaceResult::kNotWritten)
        Answer(r, ADSERR_DEVICE_ERROR);
      else
        Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    default: Answer(r, ADSERR_DEVICE_INVALIDOFFSET); return;
  }
}
