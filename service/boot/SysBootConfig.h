// CSysBootConfig: the loader of the cached boot configuration document of the system service. A
// system start loads it for the target state (the boot project's "CurrentConfig.xml" in RUN, else
// the target directory's "DefaultConfig/" folder or "DefaultConfig.xml"), the start parameters and
// the router's locked memory are read from it, and the init commands of each phase empty it again
// when they are done, so every phase reads the file as it is then.
//
// A folder of files is merged into one document: the files are taken in the order of their
// names, the first that parses becomes the document, and every later one adds the drivers with
// new service names and its init commands, sorted in by their "Init<n>\" key numbers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <pugixml.hpp>

class CDrvControl;
class ISysEventSink;

// Result of a failed load.
constexpr int kBootConfigLoadFailed = static_cast<int>(0x80004005u);
// Router request that takes the locked-memory configuration and size.
constexpr int AMS_ROUTER_LOCKED_MEMORY = 0x2222CE;
// Locked-memory size used when the registry names none (8 MiB).
constexpr uint64_t kDefaultLockedMemSize = 0x800000;

class CSysBootConfig {
 public:
  // Works on the document and the locked-memory size of its owner (the system service).
  CSysBootConfig(ISysEventSink* events, pugi::xml_document& doc, uint64_t& lockedMemSize)
      : m_events(events), m_doc(doc), m_lockedMemSize(lockedMemSize) {}

  // The document file (or folder, ending in "/") for a target state; empty when the directory
  // it lies in is not configured.
  static std::filesystem::path GetXmlConfigPath(uint16_t state);

  // Loads the document of the state unless one is cached; 0, or kBootConfigLoadFailed with the
  // cache emptied. The second argument is not used; the third asks for error reports.
  int LoadCurrentConfig(uint16_t state, int unused, int log);
  // Loads a file, or merges the regular files of a folder (a path ending in "/"), into doc;
  // 0 or kBootConfigLoadFailed.
  int XmlDocLoadAndValidate(const std::filesystem::path& path, pugi::xml_document& doc, int unused,
                            int log);
  // Tells the router its locked-memory configuration and size; the request's result, or 0 when
  // no document is loaded. drv may be null (no router: the requests are skipped, result 0).
  int RouterVerifyMemory(CDrvControl* drv);

  pugi::xml_document& Document() { return m_doc; }
  // Empties the cached document.
  void Reset() { m_doc.reset(); }
  bool IsLoaded() const { return HasElement(); }
  uint64_t LockedMemSize() const { return m_lockedMemSize; }

 private:
  bool HasElement() const;
  void Report(uint16_t type, uint32_t id, const char* text);
  // Adds the drivers and init commands of a later file to doc.
  void MergeInto(pugi::xml_document& doc, const pugi::xml_document& next,
                 const std::filesystem::path& file, int log);

  ISysEventSink* m_events;
  pugi::xml_document& m_doc;
  uint64_t& m_lockedMemSize;
};

// Fills values[0..count-1] from MvBootProject/System/RtParam/P0.. (each with a "Desc"
// attribute); the index of the last parameter read plus one, 0 when none.
unsigned int XmlParseRtParams(const pugi::xml_node& doc, unsigned int* values, unsigned int count);
