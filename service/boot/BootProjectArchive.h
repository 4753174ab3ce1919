// The boot-project archive: the boot project (configuration files, the "CurrentConfig" and "Plc"
// folders, optionally crash dumps and the repository) packed into one zip file with minizip, each
// entry deflated at the default level with no time stamp, extra field or comment. Index group
// 148 of port 10000 writes it on a worker thread (SysServiceBootProject.cpp).
#pragma once

#include <cstdint>
#include <string>

typedef void* BootZip;  // minizip's zipFile

// Request data of index group 148.
constexpr uint32_t kBootArchiveRequestSize = 258;
constexpr uint32_t kBootArchivePathSize = 255;

struct BootArchiveOptions {
  bool dumps = false;       // the ".dmp" files directly in the base directory
  bool coreDumps = false;   // the "CoreDump" folders inside "Plc"
  bool repository = false;  // the "Repository" folder
};

// Adds one file under nameInArchive; a file that cannot be opened is skipped (0). 1792 when the
// entry cannot be written, 1802 without memory for the chunk buffer.
uint32_t AddFileToArchive(BootZip zip, const std::string& localPath,
                          const std::string& nameInArchive);

// Adds the files of root + folderName, each under its path relative to root. A filter beginning
// with '.' is an extension filter (includeOnly: only that extension, else all but it); any other
// non-empty filter names subdirectories (includeOnly: enter only those, else all but those).
// A missing folder gives 0; the first failing file ends the walk with its result.
uint32_t AddFolderToArchive(BootZip zip, const std::string& folderName, const std::string& root,
                            bool recursive, const std::string& filter, bool includeOnly);

// The archive's path for the request's path text: the text unchanged when it begins with '/' or
// contains ':', else base (a directory with its trailing '/') followed by the text.
std::string BootArchivePath(const std::string& base, const std::string& text);

// Writes the archive of the boot project in base to archivePath; 0, 1792 when the archive
// cannot be created or written, or the result of the first file that failed.
uint32_t WriteBootProjectArchive(const std::string& base, const std::string& archivePath,
                                 const BootArchiveOptions& options);
