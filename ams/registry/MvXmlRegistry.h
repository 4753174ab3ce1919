// CMvXmlRegistry: the process's one registry object. It keeps the whole XML document in memory,
// hands out numeric key handles, answers reads from memory, records its changes and writes them
// back into the shared registry file under a lock file, merged with other processes' writes.
// Engine and handles: MvXmlRegistry.cpp; key and value operations: MvXmlRegistryKeys.cpp and
// MvXmlRegistryValues.cpp; persistence between processes: MvXmlRegistryStore.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <utility>

#include "ams/registry/MvRegistry.h"
#include "platform/OsUserBase.h"

// The file and default-directory texts, filled once when the registry object is constructed.
struct CMvRegistryPath {
  static constexpr size_t kSize = 1024;
  char RegFile[kSize];
  char BakFile[kSize];
  char BootDir[kSize];
  char ConfigDir[kSize];
  char InstallDir[kSize];
  char TargetDir[kSize];
  char DriverAutoLoadDir[kSize];

  // root: the registry directory without trailing "/"; autoLoad: the default auto-load
  // directory, or null.
  void Fill(const char* root, const char* autoLoad);
};

struct CKeyHandle {
  std::string path;         // hive name first, components joined by "\"
  pugi::xml_node element;   // cached key element (may be empty)
  uint64_t generation = 0;  // generation at which element was cached
};

struct MvRegFileLoad;

class CMvXmlRegistry {
 public:
  CMvXmlRegistry(const char* rootDir, const char* autoLoadDir);
  ~CMvXmlRegistry();
  CMvXmlRegistry(const CMvXmlRegistry&) = delete;
  CMvXmlRegistry& operator=(const CMvXmlRegistry&) = delete;

  // Builds the document from `xml` (non-empty) or the registry file, then writes the defaults.
  void Init(const std::string& xml, bool writeAccess);

  // Engine operations of the registry API; each runs under the critical section.
  LONG OpenKey(HKEY key, const char* subKey, bool create, HKEY* result, DWORD* disposition);
  LONG QueryValue(HKEY key, const char* name, DWORD* type, BYTE* data, DWORD* size);
  [[nodiscard]] LONG SetValue(HKEY key, const char* name, DWORD type, const BYTE* data, DWORD size);
  LONG DeleteValue(HKEY key, const char* name);
  LONG EnumKey(HKEY key, DWORD index, char* name, DWORD* nameLen, char* cls, DWORD* clsLen,
               ULONGLONG* lastWrite);
  LONG EnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type, BYTE* data,
                 DWORD* size);
  LONG QueryInfoKey(HKEY key, char* cls, DWORD* clsLen, DWORD* subKeys, DWORD* maxSubKeyLen,
                    DWORD* maxClassLen, DWORD* values, DWORD* maxValueNameLen, DWORD* maxValueLen,
                    DWORD* securityLen, ULONGLONG* lastWrite);
  LONG DeleteKey(HKEY key, const char* subKey);
  LONG DeleteTree(HKEY key, const char* subKey);
  LONG CloseKey(HKEY key);
  [[nodiscard]] LONG Flush();
  bool GetXml(std::string& out);

  // Persistence (MvXmlRegistryStore.cpp).
  [[nodiscard]] bool Save(bool sync);  // takes the critical section itself
  bool IsDirty();
  bool HasWriteAccess() const { return writeAccess_; }
  const CMvRegistryPath& Paths() const { return paths_; }

  void Enter() { OsUserEnterCriticalSection(&cs_); }
  void Leave() { OsUserLeaveCriticalSection(&cs_); }

 private:
  struct FileStamp {
    int64_t time = 0;
    int64_t size = 0;
    bool valid = false;
    bool operator==(const FileStamp& o) const {
      return valid == o.valid && time == o.time && size == o.size;
    }
  };

  // Engine (MvXmlRegistry.cpp).
  bool ReadFile();
  void ReportUnreadableFile(const MvRegFileLoad& r);
  void ResetDocument();
  void BindRoots();
  bool WriteStringDefault(const char* keyPath, const char* name, const char* value, bool force,
                          bool pathCheck);
  bool WriteDwordDefault(const char* keyPath, const char* name, DWORD value, bool force);
  LONG NextHandle(uintptr_t& value);
  LONG ResolveHandle(HKEY key, pugi::xml_node& element, std::string* path = nullptr);
  static pugi::xml_node Root(pugi::xml_document& doc);
  static pugi::xml_node ResolvePath(pugi::xml_document& doc, const std::string& path, bool create,
                                    bool* created);
  static bool HasHklm(pugi::xml_document& doc);

  // Values (MvXmlRegistryValues.cpp).
  static LONG ReadValue(pugi::xml_node value, DWORD* type, BYTE* data, DWORD* size);

  // Persistence (MvXmlRegistryStore.cpp).
  void RecordKeyChange(const std::string& path);
  void RecordValueChange(const std::string& path, const char* name);
  void RecordClearedKey(const std::string& path);
  void AutoSave();
  void CheckFresh(bool throttled);
  bool Reload();
  bool Merge(pugi::xml_document& into);
  bool WriteDocument(pugi::xml_document& doc, bool sync);
  FileStamp TakeStamp() const;
  int LockFile(bool exclusive, bool& refused);
  static void UnlockFile(int fd);
  static uint64_t NowNs();

  pugi::xml_document doc_;
  std::map<uintptr_t, CKeyHandle> handles_;
  uint64_t generation_ = 1;
  uint64_t handleCounter_ = 0;
  OS_USER_CRITICAL_SECTION cs_;  // guards the document, the handles and the store (Enter/Leave)
  bool writeAccess_ = false;
  bool dirty_ = false;
  std::set<std::string> changedKeys_;
  std::set<std::pair<std::string, std::string>> changedValues_;
  std::set<std::string> clearedKeys_;
  uint64_t lastSave_ = 0;
  uint64_t lastCheck_ = 0;
  FileStamp stamp_;
  CMvRegistryPath paths_;
  std::string lockFile_;
  std::string tmpFile_;
};

// Parse options of the registry file: pugixml's defaults, keeping a whitespace-only text that is
// an element's only content (a string value " " stays " " across a save and a reload).
constexpr unsigned kMvRegParseOptions = pugi::parse_default | pugi::parse_ws_pcdata_single;

// The deepest key of the registry, counted from the hive (HKLM is level 1). A key below it is
// not created, and a file that holds one is not read: no registry needs such depth, and the
// indented file that a save writes would grow with the square of it.
constexpr unsigned kMvRegMaxKeyDepth = 64;
// The deepest element of the registry file: the root, the keys, a value, its multi-string and
// one string of it.
constexpr unsigned kMvRegFileMaxDepth = kMvRegMaxKeyDepth + 4;
// The largest registry file read or written, in bytes.
constexpr size_t kMvRegFileMaxSize = 64u << 20;

// The result of reading the registry file: the parser's result, and whether a file that parsed
// or was too large to parse was refused for its size or depth.
struct MvRegFileLoad {
  enum Refusal { None, TooLarge, TooDeep };
  pugi::xml_parse_result parse;
  Refusal refusal = None;
  explicit operator bool() const { return parse && refusal == None; }
  // Why the file could not be read: the parser's description or the bound it broke.
  const char* Description() const;
};

// Loads the registry file into `doc` with those options, up to kMvRegFileMaxSize bytes and
// kMvRegFileMaxDepth levels. A file that failed holds in `doc` at most what was parsed (only to
// find where to report the failure). Something other than a regular file at that path is
// reported as an I/O error without being read.
MvRegFileLoad MvRegLoadFile(pugi::xml_document& doc, const char* path);

// Type texts of the file format and their Win32 numbers.
DWORD MvRegTypeFromText(const char* text);
const char* MvRegTypeText(DWORD type);
// Compares two names without regard to ASCII case.
bool MvRegNameEquals(const char* a, const char* b);
// Whether a name can be written into the file and read back as it is: well-formed UTF-8 of
// characters that XML allows, without control characters (the writer drops them). New keys and
// values with other names are refused, as no reader of the file would find them again.
bool MvRegNameFitsFile(const char* name);
// The same for the text of a string value or of one string of a multi-string, which may also
// hold tabs and line feeds (a carriage return would read back as a line feed). Strings that do
// not fit are refused at the set, so that the file stays UTF-8 and every answered string reads
// back as it was set.
bool MvRegTextFitsFile(const char* text);

// The accessor of the process's registry object: creates it (read-only unless `writeAccess`)
// on first use; with `destroy`, saves a dirty object with sync and deletes it.
CMvXmlRegistry* RegistryAccess(bool destroy, bool writeAccess);
