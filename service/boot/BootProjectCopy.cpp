// Boot-project copy to the redundancy partner (see BootProjectCopy.h). Every write to the
// partner is checked: a partner that cannot take the whole project (a full disk, say) ends the
// copy with a failure instead of leaving a truncated project behind a success.
#include "service/boot/BootProjectCopy.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "ams/defs/AdsDef.h"
#include "platform/OsUserSysCall.h"
#include "service/base/SysAdsCodes.h"

namespace fs = std::filesystem;

namespace {

// Replicates the local boot project on the partner through ADS requests. Run deletes the remote
// folders, then CopyFolder descends the local ones and hands each matching file to CopyFile, which
// opens the remote file, writes chunks under the returned handle and closes it. The first nonzero
// result ends the run without rollback, so a failure after the deletions leaves the partner with a
// partial project. The files share m_buffer, so one object must not run two copies at once.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

bool CRdAdsSync::SetOwnRedundancyMode(AMS_REDUNDANCYMODE mode) {
  // Works on a copy of the address, which is set back only after the mode was accepted.
  AmsAddr_ addr = AmsGetAddr();
  if (!addr.netId.SetRedundancyMode(mode)) return false;
  AmsSetAddr(addr);
  return true;
}

uint32_t CBootProjectCopy::DeleteRemoteFolder(const char* name) {
  // The name is sent without its terminating null; the length alone delimits it.
  uint32_t length = static_cast<uint32_t>(std::char_traits<char>::length(name));
  return static_cast<uint32_t>(m_client.AdsSyncReadWriteReq(
      m_partner, kRdGroupDelete, kRdDeleteOffset, 0, nullptr, length, name));
}

uint32_t CBootProjectCopy::CopyFolder(const std::string& relative, const std::regex& pattern) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(m_root + relative, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    std::string name = e.path().filename().string();
    std::string rel = relative + "/" + name;
    uint32_t rc = 0;
    // The pattern selects files only; subfolders are entered whatever their name.
    if (e.is_directory(ec))
      rc = CopyFolder(rel, pattern);
    else if (e.is_regular_file(ec) && std::regex_match(name, pattern))
      rc = CopyFile(rel, rel);
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t CBootProjectCopy::CopyFile(const std::string& localName, const std::string& remoteName) {
  std::unique_ptr<FILE, FileCloser> file(OsSys::fopen((m_root + localName).c_str(), "rb"));
  if (!file) return ADSERR_DEVICE_NOTFOUND;
  uint32_t handle = 0;
  uint32_t got = 0;
  int rc = m_client.AdsSyncReadWriteReq(m_partner, kRdGroupOpen, kRdOpenOffset, sizeof(handle),
                                        &handle, static_cast<uint32_t>(remoteName.size()),
                                        remoteName.data(), got);
  if (rc != 0) return static_cast<uint32_t>(rc);
  // A shorter answer would leave the handle incomplete, so no write or close is tried with it.
  if (got < sizeof(handle)) return ADSERR_DEVICE_INVALIDSIZE;

  // Allocated for the first file and reused for the later ones.
  if (m_buffer.size() != kRdTransferSize) m_buffer.assign(kRdTransferSize, 0);
  uint32_t result = 0;
  for (;;) {
    size_t n = OsSys::fread(m_buffer.data(), 1, m_buffer.size(), file.get());
    if (n > 0) {
      uint32_t written = 0;
      got = 0;
      rc = m_client.AdsSyncReadWriteReq(m_partner, kRdGroupWrite, handle, sizeof(written), &written,
                                        static_cast<uint32_t>(n), m_buffer.data(), got);
      if (rc != 0) {
        result = static_cast<uint32_t>(rc);
        break;
      }
      // The count is compared only when the answer carries all four bytes of it; otherwise the
      // request's result alone decides.
      if (got >= sizeof(written) && written != n) {
        result = ADSERR_DEVICE_ERROR;  // the partner took only part of the chunk
        break;
      }
    }
    // A short read is the last: 40000 bytes go out as 16384, 16384 and 7232.
    if (n < m_buffer.size()) {
      if (OsSys::ferror(file.get())) result = ADSERR_DEVICE_ERROR;
      break;
    }
  }
  // The remote handle is closed after a failed write or read as well, and the earlier failure
  // takes precedence over that of the close.
  rc = m_client.AdsSyncReadWriteReq(m_partner, kRdGroupClose, handle, 0, nullptr, 0, nullptr);
  if (result == 0 && rc != 0) result = static_cast<uint32_t>(rc);
  return result;
}

uint32_t CBootProjectCopy::Run() {
  // Deleting first keeps files that no longer exist locally from surviving on the partner.
  uint32_t rc = DeleteRemoteFolder("Plc");
  if (rc == 0) rc = DeleteRemoteFolder("CurrentConfig");
  if (rc != 0) return rc;
  const std::regex all(".*");
  rc = CopyFolder("Plc", all);
  if (rc == 0) rc = CopyFolder("CurrentConfig", all);
  // Unlike the folder walk, these copies name their files, so if one cannot be opened locally the
  // run ends with 1804.
  if (rc == 0) rc = CopyFile("CurrentConfig.xml", "CurrentConfig.rd");
  if (rc == 0) rc = CopyFile("CurrentConfig.rd", "CurrentConfig.xml");
  if (rc == 0) rc = CopyFile("CurrentConfig.mvzip", "CurrentConfig.mvzip");
  return rc;
}
