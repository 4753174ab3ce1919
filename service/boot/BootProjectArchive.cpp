// Boot-project archive with minizip (see BootProjectArchive.h). Folders are walked in name order
// so that the same project gives the same archive.
#include "service/boot/BootProjectArchive.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <system_error>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "platform/OsUserSysCall.h"

namespace fs = std::filesystem;

namespace {

// Packs the boot project into a zip: WriteBootProjectArchive opens the archive, adds files and
// folders in a fixed order and closes it. AddFolderEntries walks a folder and passes the accepted
// files to AddFileToArchive, which streams them in chunks of this size. The calls share one zip
// handle with a single open entry at a time, so an entry must be closed before the next begins.
// Zero means go on; the first other result stops further additions and is returned.
constexpr size_t kChunk = 16384;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// The entries of one directory in name order; empty when it cannot be read.
std::vector<fs::directory_entry> SortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(*it);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

uint32_t AddFolderEntries(zipFile zip, const fs::path& dir, const std::string& relative,
                          bool recursive, const std::string& filter, bool includeOnly) {
  const bool extFilter = !filter.empty() && filter[0] == '.';
  for (const fs::directory_entry& e : SortedEntries(dir)) {
    std::error_code ec;
    std::string name = e.path().filename().string();
    std::string entryName = relative.empty() ? name : relative + "/" + name;
    if (e.is_directory(ec)) {
      if (!recursive) continue;
      if (!filter.empty() && !extFilter) {
        bool named = e.path().stem().string() == filter;
        // With filter "CoreDump" and includeOnly false, a folder "CoreDump" gives true != false
        // and is skipped, while "Boot" gives false and is entered. The test is repeated at each
        // depth, and files beside the folders are not subject to it.
        if (named != includeOnly) continue;
      }
      uint32_t rc = AddFolderEntries(zip, e.path(), entryName, recursive, filter, includeOnly);
      if (rc != 0) return rc;
      continue;
    }
    if (!e.is_regular_file(ec)) continue;
    if (extFilter) {
      // The comparison is case-sensitive: for ".dmp" with includeOnly, "a.dmp" is added and
      // "a.DMP" is not. Folders are not tested against an extension filter.
      bool match = e.path().extension().string() == filter;
      if (match != includeOnly) continue;
    }
    uint32_t rc = AddFileToArchive(zip, e.path().string(), entryName);
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

uint32_t AddFileToArchive(BootZip zip, const std::string& localPath,
                          const std::string& nameInArchive) {
  std::unique_ptr<FILE, FileCloser> file(OsSys::fopen(localPath.c_str(), "rb"));
  // Tested before the entry is opened, so a missing file leaves no empty entry in the archive.
  if (!file) return 0;
  zip_fileinfo info{};
  if (zipOpenNewFileInZip(zip, nameInArchive.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                          Z_DEFLATED, Z_DEFAULT_COMPRESSION) != ZIP_OK)
    return ADSERR_DEVICE_ERROR;
  // The entry is already open here, so running out of memory must close it before returning.
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kChunk]);
  if (!chunk) {
    zipCloseFileInZip(zip);
    return ADSERR_DEVICE_NOMEMORY;
  }
  uint32_t rc = 0;
  for (;;) {
    size_t n = OsSys::fread(chunk.get(), 1, kChunk, file.get());
    if (n > 0 && zipWriteInFileInZip(zip, chunk.get(), static_cast<unsigned>(n)) != ZIP_OK) {
      rc = ADSERR_DEVICE_ERROR;
      break;
    }
    // A short read ends the file. One of exactly 16384 bytes takes a second read that returns 0;
    // an empty file ends on the first read and leaves an empty entry.
    if (n < kChunk) {
      // A file that cannot be read to its end would leave a truncated entry.
      if (OsSys::ferror(file.get())) rc = ADSERR_DEVICE_ERROR;
      break;
    }
  }
  // Runs after a failed write too, and keeps that earlier result rather than its own.
  if (zipCloseFileInZip(zip) != ZIP_OK && rc == 0) rc = ADSERR_DEVICE_ERROR;
  return rc;
}

uint32_t AddFolderToArchive(BootZip zip, const std::string& folderName, const std::string& root,
                            bool recursive, const std::string& filter, bool includeOnly) {
  fs::path dir = root + folderName;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return 0;
  // Trailing slashes are cut so that "Plc/" gives entry names like "Plc/a", not "Plc//a".
  std::string relative = folderName;
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  return AddFolderEntries(zip, dir, relative, recursive, filter, includeOnly);
}

std::string BootArchivePath(const std::string& base, const std::string& text) {
  if (!text.empty() && (text[0] == '/' || text.find(':') != std::string::npos)) return text;
  return base + text;
}

uint32_t WriteBootProjectArchive(const std::string& base, const std::string& archivePath,
                                 const BootArchiveOptions& options) {
  zipFile zip = zipOpen(archivePath.c_str(), APPEND_STATUS_CREATE);
  if (!zip) return ADSERR_DEVICE_ERROR;
  uint32_t rc = AddFileToArchive(zip, base + "CurrentConfig.xml", "CurrentConfig.xml");
  if (rc == 0) rc = AddFileToArchive(zip, base + "CurrentConfig.mvzip", "CurrentConfig.mvzip");
  if (rc == 0) rc = AddFolderToArchive(zip, "CurrentConfig", base, true, "", false);
  if (rc == 0)
    rc = AddFolderToArchive(zip, "Plc", base, true, options.coreDumps ? "" : "CoreDump", false);
  // The empty folder name means base itself, so the dumps get entry names without a folder prefix.
  if (rc == 0 && options.dumps) rc = AddFolderToArchive(zip, "", base, false, ".dmp", true);
  if (rc == 0 && options.repository)
    rc = AddFolderToArchive(zip, "Repository", base, true, "", false);
  // Closing also follows a failed addition, because it releases the handle; its own failure counts
  // only if nothing failed before.
  if (zipClose(zip, nullptr) != ZIP_OK && rc == 0) rc = ADSERR_DEVICE_ERROR;
  return rc;
}
