// File services of the system ADS server, part two: the stream groups. A stream is opened with
// a stdio mode made of the option bits of the request (120) and mapped to a handle; reads,
// writes, seeks, line I/O, flush, truncation, size, end-of-file and compressed writes work on
// it; its close (121) commits a stream written under its name plus ".tmp" by renaming it over
// the target, which replaces the target in one step.
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ams/ads/AdsResponseBuffer.h"
#include "sysutil/sysfile/MvSysFile.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserProcess.h"
#include "platform/OsUserSysCall.h"
#include "service/files/SysFileGroups.h"
#include "service/files/SysFileStream.h"
#include "service/base/StrSprintf.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kModeRead = 0x001;
constexpr uint32_t kModeWrite = 0x002;
constexpr uint32_t kModeAppend = 0x004;
constexpr uint32_t kModePlus = 0x008;
constexpr uint32_t kModeBinary = 0x010;
constexpr uint32_t kModeText = 0x020;
constexpr uint32_t kMakeParents = 0x040;
constexpr uint32_t kSecondName = 0x200;
constexpr uint32_t kEmergencyClose = 0x800;

// Compressed writes: one step buffer, and a bound on what one request may write.
constexpr uint32_t kInflateStep = 32768;
constexpr uint64_t kMaxInflated = 256ull * 1024 * 1024;

FILE* StreamOf(ADSFILEMAP_ENTRY* e) { return static_cast<FILE*>(e->handle); }

std::string TmpName(const fs::path& path) { return path.string() + ".tmp"; }

}  // namespace

// 120: open.

void CSysFileGroups::StreamOpen(const Request& r) {
  CSysServiceFiles& s = r.s;
  if (r.writeLength == 0 || r.readLength < 4) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  uint32_t bits = r.offset & 0xFFF;
  int modes = ((bits & kModeRead) != 0) + ((bits & kModeWrite) != 0) + ((bits & kModeAppend) != 0);
  if (modes != 1) {
    s.DebugMsg("CSysService::fopen( ) none or multiple mode bits (read, write, append) specified");
    Answer(r, ADSERR_DEVICE_INVALIDPARM);
    return;
  }
  if ((bits & kModeBinary) != 0 && (bits & kModeText) != 0) {
    s.DebugMsg("CSysService::fopen( ) both mode bits, text and binary, are set");
    Answer(r, ADSERR_DEVICE_INVALIDPARM);
    return;
  }
  std::string mode = (bits & kModeRead) ? "r" : (bits & kModeWrite) ? "w" : "a";
  if (bits & kModePlus) mode += "+";
  if (bits & kModeText) mode += "t";
  if (bits & kModeBinary) mode += "b";
  bool reading = (bits & kModeRead) != 0;

  uint32_t kind = LayoutBKind(r.offset);
  bool text = LayoutBText(r.offset);
  std::string name;
  if (!MvSysFile::AdsPathToUtf8(r.writeLength, r.data, text, true, name)) {
    Answer(r, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  fs::path path;
  bool bootData = kind == 3;
  bool bootDataExisted = true;
  if (bootData) {
    fs::path current, previous;
    if (!BootDataPaths(name, current, previous) ||
        !RotateBootData(current, previous, bootDataExisted)) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    path = reading ? previous : current;
  } else if (MvSysFile::ResolveOpenPathString(kind, name, path) != 0) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }

  fs::path second;
  bool haveSecond = (bits & kSecondName) != 0;
  if (haveSecond) {
    const void* nul = std::memchr(r.data, 0, r.writeLength);
    size_t first = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - r.data) : 0;
    // The first name's NUL leaves room for a second name, which ends with a NUL of its own.
    if (nul == nullptr || first + 2 > r.writeLength || r.data[r.writeLength - 1] != 0) {
      Answer(r, ADSERR_DEVICE_INVALIDPARM);
      return;
    }
    uint32_t len2 = r.writeLength - static_cast<uint32_t>(first + 1);
    int rc = MvSysFile::ResolveOpenPathString(kind, len2, r.data + first + 1, text, second, true);
    if (rc != 0) {
      Answer(r, static_cast<uint32_t>(rc));
      return;
    }
  }
  if (bits & kMakeParents) MvSysFile::MakeDirectoryRecursive(path.parent_path());

  // Descriptors near the limit stay for new clients: a client that holds many is refused.
  if (!OsUserDescriptorRoomForClient(Map(s).CountOwnedBy(r.source.AsInt64()))) {
    s.DebugMsg("CSysService::fopen( ), no more descriptors for this client!");
    Answer(r, ADSERR_DEVICE_NOMOREHDLS);
    return;
  }
  bool useTmp = (bootData && !reading) || (kind == 2 && !reading) || haveSecond;
  std::string openName = useTmp ? TmpName(path) : path.string();
  if (haveSecond && MvSysFile::FileExists(second) &&
      !MvSysFile::FileMove(second, openName, OS_MOVEFILE_REPLACE_EXISTING)) {
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }

  // A new writer of a temporary name starts a file of its own there: a stream that another
  // request opened under the same name keeps its own file, which its close no longer commits.
  if (useTmp && !haveSecond && mode[0] == 'w') MvSysFile::FileDelete(openName);
  FILE* f = MvSysFile::FileOpen(openName, mode.c_str());
  if (f == nullptr) {
    int err = static_cast<int>(OsUserGetLastError());
    if (bits & kEmergencyClose) {
      // A stream of the same path left open by an earlier session is closed, so that the next
      // try can open it; this request still fails.
      std::string want = MvSysFile::PathToUtf8String(path);
      auto& entries = Map(s).Entries();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.Kind() != ADSFILEMAP_KIND_STREAM ||
            !str_iequal(MvSysFile::PathToUtf8String(it->second.path).c_str(), want.c_str()))
          continue;
        FILE* old = StreamOf(&it->second);
        os_flush_file(old);
        if (os_fclose(old) == 0) {
          s.DebugMsg("CSysService::fopen(%s:%s), warning at fopen() -> emergency close succedded!",
                     path.c_str(), mode.c_str());
          entries.erase(it);
        } else {
          s.DebugMsg("CSysService::fopen(%s:%s), error %d at fopen() -> emergency close failed!",
                     path.c_str(), mode.c_str(), static_cast<int>(OsUserGetLastError()));
        }
        break;
      }
    }
    s.DebugMsg("CSysService::fopen(%s:%s), error %d at fopen()!", path.c_str(), mode.c_str(), err);
    Answer(r, ADSERR_DEVICE_NOTFOUND);
    return;
  }
  uint16_t handle =
      Map(s).Add(f, ADSFILEMAP_KIND_STREAM | (useTmp ? ADSFILEMAP_FLAG_TMP : 0), path.string(),
                 r.source.AsInt64());
  if (handle == 0) {
    s.DebugMsg("CSysService::fopen( ), no more file handles!");
    os_fclose(f);
    Answer(r, ADSERR_DEVICE_NOMOREHDLS);
    return;
  }
  if (bootData && !bootDataExisted && r.readLength >= 8) {
    uint32_t answer[2] = {handle, 1};
    Answer(r, 0, sizeof(answer), answer);
    return;
  }
  AnswerValue(r, handle);
}

// 121: close, committing or discarding a ".tmp".

void CSysFileGroups::StreamClose(const Request& r) {
  ADSFILEMAP_ENTRY* e = Map(r.s).Lookup(static_cast<uint16_t>(r.offset & 0xFFFF));
  if (e == nullptr) {
    Answer(r, ADSERR_DEVICE_INVALIDOFFSET);
    return;
  }
  uint16_t key = static_cast<uint16_t>(r.offset & 0xFFFF);
  if (e->Kind() == ADSFILEMAP_KIND_FIND) {
    bool ok = OsUserFindClose(e->handle) != 0;
    Map(r.s).Erase(key);
    Answer(r, ok ? 0 : 1862);
    return;
  }
  if (e->Kind() != ADSFILEMAP_KIND_STREAM) {
    Answer(r, ADSERR_DEVICE_INCOMPATIBLE);
    return;
  }
  ADSFILEMAP_ENTRY entry = *e;
  Map(r.s).Erase(key);
  FILE* f = StreamOf(&entry);
  unsigned long long device = 0, inode = 0;
  bool identified = os_stream_identity(f, device, inode);
  bool flushed = (entry.flags & ADSFILEMAP_FLAG_WRITTEN) == 0 || os_flush_file(f);
  bool closed = os_fclose(f) == 0;
  bool whole = (entry.flags & ADSFILEMAP_FLAG_WRITE_FAILED) == 0;
  bool discard = r.writeLength == 1 && r.data[0] != 0;
  if (!flushed || !closed || (!whole && !discard && (entry.flags & ADSFILEMAP_FLAG_TMP) != 0)) {
    // What was written may not be complete: the target is left as it was.
    Answer(r, 1862);
    return;
  }
  if (entry.flags & ADSFILEMAP_FLAG_TMP) {
    std::string tmp = TmpName(entry.path);
    // Only the stream's own file is committed or deleted; a later open may have put a file of
    // its own under the temporary name.
    bool own = identified && os_path_has_identity(tmp.c_str(), device, inode);
    if (!own) {
      Answer(r, discard ? 0 : ADSERR_DEVICE_NOTFOUND);
      return;
    }
    if (discard) {
      MvSysFile::FileDelete(tmp);
    } else if (!MvSysFile::FileMove(tmp, entry.path, OS_MOVEFILE_REPLACE_EXISTING)) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    MvSysFile::FlushDrive(entry.path);
  }
  Answer(r, 0);
}

// 122, 126: read bytes, read a line.

// The stream of a read and its length checks; false when the request is answered already (an
// unknown stream, nothing to read or more than an answer holds).
namespace {
bool StartStreamRead(const CSysFileGroups::Request& r, ADSFILEMAP_ENTRY*& e) {
  if (uint32_t rc = CSysFileGroups::EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    CSysFileGroups::Answer(r, rc);
    return false;
  }
  if (r.readLength == 0) {
    CSysFileGroups::Answer(r, 0);
    return false;
  }
  if (r.readLength > MV_MAX_ADS_ANSWER) {
    CSysFileGroups::Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return false;
  }
  return true;
}
}  // namespace

void CSysFileGroups::StreamRead(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (!StartStreamRead(r, e)) return;
  // The bytes are read straight into the answer's frame.
  CAdsResponseBuffer buf(r.s.AnswerPort(), r.readLength);
  if (!buf) {
    Answer(r, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  FILE* f = StreamOf(e);
  size_t n = OsSys::fread(buf.Data(), 1, r.readLength, f);
  if (n == 0) {
    Answer(r, feof(f) ? 0 : ADSERR_DEVICE_ERROR);
    return;
  }
  Answer(r, 0, static_cast<uint32_t>(n), buf.Data());
}

void CSysFileGroups::StreamReadLine(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (!StartStreamRead(r, e)) return;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[r.readLength]);
  if (!buf) {
    Answer(r, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  FILE* f = StreamOf(e);
  if (OsSys::fgets(buf.get(), static_cast<int>(r.readLength), f) == nullptr) {
    Answer(r, feof(f) ? 0 : ADSERR_DEVICE_ERROR);
    return;
  }
  Answer(r, 0, static_cast<uint32_t>(strnlen(buf.get(), r.readLength - 1) + 1), buf.get());
}

// 123, 127: write bytes, write a line.

void CSysFileGroups::StreamWrite(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  e->flags |= ADSFILEMAP_FLAG_WRITTEN;
  FILE* f = StreamOf(e);
  size_t n = r.writeLength ? OsSys::fwrite(r.data, 1, r.writeLength, f) : 0;
  // The answer follows the bytes into the file: a stream left open by a client that went away
  // holds nothing that its close at exit could still write over a later writer's content. A
  // write that took fewer bytes than it was given failed, also when nothing was left to flush.
  const bool flushed = os_flush_written(f);
  if (n != r.writeLength || !flushed) {
    e->flags |= ADSFILEMAP_FLAG_WRITE_FAILED;
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  if (r.readLength >= 4)
    AnswerValue(r, static_cast<uint32_t>(n));
  else
    Answer(r, 0);
}

void CSysFileGroups::StreamWriteLine(const Request& r) {
  if (r.writeLength == 0) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  // The last byte is the terminator, whatever it holds.
  std::string line(reinterpret_cast<const char*>(r.data), r.writeLength - 1);
  line.resize(strnlen(line.c_str(), line.size()));
  FILE* f = StreamOf(e);
  e->flags |= ADSFILEMAP_FLAG_WRITTEN;
  if ((!line.empty() && fputs(line.c_str(), f) == EOF) || !os_flush_written(f)) {
    e->flags |= ADSFILEMAP_FLAG_WRITE_FAILED;
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  Answer(r, 0);
}

// 124, 125, 135: seek, tell, size.

void CSysFileGroups::StreamSeek(const Request& r) {
  if (r.writeLength != 8) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  int32_t offset;
  uint32_t origin;
  std::memcpy(&offset, r.data, 4);
  std::memcpy(&origin, r.data + 4, 4);
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  bool ok = origin <= 2 && fseek(StreamOf(e), offset, kWhence[origin]) == 0;
  Answer(r, ok ? 0 : ADSERR_DEVICE_ERROR);
}

void CSysFileGroups::StreamTell(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  long pos = ftell(StreamOf(e));
  if (pos < 0) {
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  AnswerValue(r, static_cast<uint32_t>(pos));
}

void CSysFileGroups::StreamSize(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  FILE* f = StreamOf(e);
  long pos = ftell(f);
  if (pos < 0) {
    Answer(r, ADSERR_DEVICE_INVALIDSTATE);
    return;
  }
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  bool back = fseek(f, pos, SEEK_SET) == 0;
  if (size < 0 || !back) {
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  AnswerValue(r, static_cast<uint32_t>(size));
}

// 130: end of file.

void CSysFileGroups::StreamEof(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  AnswerValue(r, feof(StreamOf(e)) ? 1u : 0u);
}

// 112, 114: flush, truncate.

void CSysFileGroups::Flush(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  Answer(r, OsSys::fflush(StreamOf(e)) == 0 ? 0 : ADSERR_DEVICE_ERROR);
}

void CSysFileGroups::Truncate(const Request& r) {
  if (r.writeLength != 8) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  int32_t size;
  std::memcpy(&size, r.data, 4);
  e->flags |= ADSFILEMAP_FLAG_WRITTEN;
  FILE* f = StreamOf(e);
  int fd = fileno(f);
  if (fd < 0) {
    Answer(r, ADSERR_DEVICE_ERROR);
    return;
  }
  // Buffered bytes go out first, so that they cannot land behind the new end later.
  bool ok = OsSys::fflush(f) == 0 && OsSys::ftruncate(fd, size) == 0;
  Answer(r, ok ? 0 : ADSERR_DEVICE_ERROR);
}

// 146: compressed write.

namespace {

// Inflates `data` step by step into one buffer and hands every step's output to `sink` (which
// may be null to only measure). Z_STREAM_END for one complete stream; the zlib code that ended
// it otherwise, or Z_BUF_ERROR when the output would pass kMaxInflated.
template <typename Sink>
int InflateSteps(const uint8_t* data, uint32_t length, uint8_t* step, uint64_t& total, Sink sink) {
  z_stream z{};
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = length;
  int rc = inflateInit(&z);
  if (rc != Z_OK) return rc;
  total = 0;
  do {
    z.next_out = step;
    z.avail_out = kInflateStep;
    rc = inflate(&z, Z_NO_FLUSH);
    uint32_t produced = kInflateStep - z.avail_out;
    total += produced;
    if (total > kMaxInflated) {
      rc = Z_BUF_ERROR;
      break;
    }
    if (produced > 0 && !sink(step, produced)) {
      rc = Z_ERRNO;
      break;
    }
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc;
}

}  // namespace

void CSysFileGroups::WriteCompressed(const Request& r) {
  ADSFILEMAP_ENTRY* e;
  if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_STREAM, e)) {
    Answer(r, rc);
    return;
  }
  std::unique_ptr<uint8_t[]> step(new (std::nothrow) uint8_t[kInflateStep]);
  if (!step) {
    Answer(r, ADSERR_DEVICE_NOMEMORY);
    return;
  }
  // A first pass only checks the stream, so that bad or oversized data writes nothing at all.
  uint64_t total = 0;
  int rc = InflateSteps(r.data, r.writeLength, step.get(), total,
                        [](const uint8_t*, uint32_t) { return true; });
  if (rc != Z_STREAM_END) {
    Answer(r, rc == Z_MEM_ERROR ? ADSERR_DEVICE_NOMEMORY : ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  FILE* f = StreamOf(e);
  e->flags |= ADSFILEMAP_FLAG_WRITTEN;
  uint64_t written = 0;
  rc = InflateSteps(r.data, r.writeLength, step.get(), total, [&](const uint8_t* p, uint32_t n) {
    size_t w = OsSys::fwrite(p, 1, n, f);
    written += w;
    return w == n;
  });
  if (!os_flush_written(f) && rc == Z_STREAM_END) rc = Z_ERRNO;
  if (rc != Z_STREAM_END) {
    e->flags |= ADSFILEMAP_FLAG_WRITE_FAILED;
    Answer(r, rc == Z_ERRNO ? ADSERR_DEVICE_ERROR : ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  if (r.readLength >= 4)
    AnswerValue(r, static_cast<uint32_t>(written));
  else
    Answer(r, 0);
}
