// File services of the system ADS server, part four: find (group 133). A find-first opens a
// platform find handle on a pattern path and maps it; find-next continues on that handle; the
// stream close (121) closes it. Each answer is the 322-byte find record.
#include <cstring>

#include "platform/OsUserProcess.h"
#include "service/files/SysFileGroups.h"
#include "service/files/SysFileRecords.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace fs = std::filesystem;

namespace {
constexpr uint32_t kMaxPattern = 1023;
}

void CSysFileGroups::Find(const Request& r) {
  if (r.readLength < sizeof(TAdsFileFind)) {
    Answer(r, ADSERR_DEVICE_INVALIDSIZE);
    return;
  }
  TAdsFileFind rec{};
  if (r.writeLength >= 1 && r.writeLength <= kMaxPattern) {
    fs::path pattern;
    bool text = LayoutAText(r.offset);
    if (MvSysFile::ResolveOpenPathString(LayoutAKind(r.offset), r.writeLength, r.data, text,
                                         pattern, true) != 0) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    if (!OsUserDescriptorRoomForClient(Map(r.s).CountOwnedBy(r.source.AsInt64()))) {
      r.s.DebugMsg("CSysService::FindFirstFile( ), no more descriptors for this client!");
      Answer(r, ADSERR_DEVICE_NOMOREHDLS);
      return;
    }
    OS_USER_FILE_HANDLE h = MvSysFile::FileFindFirst(pattern, rec.data, text);
    if (h == OS_USER_INVALID_FILE_HANDLE || h == nullptr) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    uint16_t handle = Map(r.s).Add(h, ADSFILEMAP_KIND_FIND | (text ? ADSFILEMAP_FLAG_TEXT : 0),
                                   pattern.string(), r.source.AsInt64());
    if (handle == 0) {
      r.s.DebugMsg("CSysService::FindFirstFile( ), no more file handles!");
      OsUserFindClose(h);
      Answer(r, ADSERR_DEVICE_NOMOREHDLS);
      return;
    }
    rec.handle = handle;
    Answer(r, 0, sizeof(rec), &rec);
    return;
  }
  if (r.writeLength == 0 && r.offset != 0) {
    ADSFILEMAP_ENTRY* e;
    if (uint32_t rc = EntryOf(r, ADSFILEMAP_KIND_FIND, e)) {
      Answer(r, rc);
      return;
    }
    if (!MvSysFile::FileFindNext(e->handle, rec.data, (e->flags & ADSFILEMAP_FLAG_TEXT) != 0)) {
      Answer(r, ADSERR_DEVICE_NOTFOUND);
      return;
    }
    rec.handle = r.offset;
    Answer(r, 0, sizeof(rec), &rec);
    return;
  }
  Answer(r, ADSERR_DEVICE_INVALIDPARM);
}
