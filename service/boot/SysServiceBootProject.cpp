// Index groups 147 and 148 of port 10000: the boot-project copy to the redundancy partner and the
// boot-project archive. Both take long, so the dispatcher hands each request to a worker thread
// of its own (a TAmsReq with the write data), which answers the ADS ReadWrite when the work is
// done. Workers of both groups run one at a time: two archives to the same path, or two copies
// to the partner, would otherwise write into each other.
#include "service/boot/SysServiceBootProject.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "service/base/SysAdsCodes.h"
#include "service/boot/BootProjectArchive.h"
#include "service/boot/BootProjectCopy.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {

// Serialises the boot-project copy and archive threads: one works on the boot folder at a time.
std::mutex& BootProjectMutex() {
  static std::mutex m;
  return m;
}

// A configured directory with its trailing '/'; false when it cannot be read.
bool ReadDirectory(EMorvRegPathType kind, std::string& out) {
  if (!MorvReg::ReadRegPath(out, kind, false) || out.empty()) return false;
  if (out.back() != '/') out.push_back('/');
  return true;
}

}  // namespace

void CSysServiceBootProject::StartRequest(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, group = q.group, writeLength = q.writeLength;
  void* data = q.data;
  if (group == 147) {
    if (m_host.RedundancyMode() == 0) {
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSTATE, 0, nullptr);
      return;
    }
  } else {
    if (writeLength < kBootArchiveRequestSize || !data) {
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    if (!std::memchr(data, 0, kBootArchivePathSize)) {
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
      return;
    }
  }
  TAmsReq* req =
      TAmsReq::Create(this, source, invokeId, group, q.offset, q.readLength, writeLength, data);
  if (!req) {
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  try {
    std::thread(group == 147 ? _sRdCopyBootProject : _sZipBootProject, req).detach();
  } catch (const std::exception&) {
    TAmsReq::Destroy(req);
    m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
  }
}

void CSysServiceBootProject::_sRdCopyBootProject(TAmsReq* request) {
  std::lock_guard<std::mutex> lock(BootProjectMutex());
  static_cast<CSysServiceBootProject*>(request->owner)->RdCopyBootProject(request);
}

void CSysServiceBootProject::_sZipBootProject(TAmsReq* request) {
  std::lock_guard<std::mutex> lock(BootProjectMutex());
  static_cast<CSysServiceBootProject*>(request->owner)->ZipBootProject(request);
}

void CSysServiceBootProject::RdCopyBootProject(TAmsReq* request) {
  const AmsAddr_ source = request->source;
  const uint32_t invokeId = request->invokeId;
  uint32_t rc = 0;
  if (request->writeLength >= 4) {
    uint32_t content = 0;
    std::memcpy(&content, request->WriteData(), 4);
    if (content != 4) rc = ADSERR_DEVICE_INVALIDDATA;
  }
  TAmsReq::Destroy(request);
  if (rc == 0) {
    const bool first = m_host.RedundancyMode() == 1;
    AmsNetId_ own = m_host.OwnNetId();
    AmsAddr_ partner(own, 10000);
    std::string root;
    // Only a redundancy NetId has a partner; any other target would be this controller itself,
    // whose own project the copy would delete.
    if (!partner.netId.SetRedundancyMode(first ? 2 : 1) || partner.netId == own) {
      rc = ADSERR_DEVICE_INVALIDSTATE;
    } else if (!ReadDirectory(eMorvRegBootPath, root)) {
      rc = ADSERR_DEVICE_NOTFOUND;
    } else {
      CRdAdsSync client;
      if (!client.AmsPortConnected() || !client.SetOwnRedundancyMode(first ? 1 : 2))
        rc = ADSERR_DEVICE_ERROR;
      else
        rc = CBootProjectCopy(client, partner, root).Run();
    }
  }
  m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr);
}

void CSysServiceBootProject::ZipBootProject(TAmsReq* request) {
  const AmsAddr_ source = request->source;
  const uint32_t invokeId = request->invokeId;
  const uint8_t* data = request->WriteData();
  std::string text(reinterpret_cast<const char*>(data));
  BootArchiveOptions options;
  options.dumps = data[255] == 1;
  options.coreDumps = data[256] != 0;
  options.repository = data[257] == 1;
  TAmsReq::Destroy(request);

  uint32_t rc = 0;
  std::string base;
  if (!ReadDirectory(eMorvRegBootDataPath, base) && !ReadDirectory(eMorvRegBootPath, base))
    rc = ADSERR_DEVICE_NOTFOUND;
  else
    rc = WriteBootProjectArchive(base, BootArchivePath(base, text), options);
  m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr);
}
