// The registry engine: the file and default-directory texts, building the document from the
// registry file or a given XML text, the start-up defaults, key handles and path resolution.
#include "ams/registry/MvXmlRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/registry/MvXmlDepth.h"
#include "platform/OsUserFileAside.h"
#include "platform/OsUserSysCall.h"

namespace {

struct RootDef {
  uintptr_t handle;
  const char* hive;
};
// BindRoots enters each of these in the handle table, so that a predefined root is resolved in the
// same way as a key that was opened.
const RootDef kRoots[] = {
    {(uintptr_t)HKEY_CLASSES_ROOT, "HKCR"},
    {(uintptr_t)HKEY_CURRENT_USER, "HKCU"},
    {(uintptr_t)HKEY_LOCAL_MACHINE, "HKLM"},
    {(uintptr_t)HKEY_USERS, "HKU"},
    {(uintptr_t)HKEY_PERFORMANCE_DATA, "HKPERFORMANCED"},
    {(uintptr_t)HKEY_PERFORMANCE_TEXT, "HKPERFORMANCET"},
    {(uintptr_t)HKEY_PERFORMANCE_NLSTEXT, "HKPERFORMANCENLST"},
};

// These paths start below the hive: the default writers open them under HKEY_LOCAL_MACHINE, and a
// direct ResolvePath needs "HKLM\" in front.
const char kProductKey[] = "Software\\Dranholm\\Morvane3";
const char kSystemKey[] = "Software\\Dranholm\\Morvane3\\System";
const char kVersionKey[] = "Software\\Dranholm\\Morvane3\\3.1";

// Holds the critical section for a scope, early returns included. Init keeps it while it calls
// Save, which enters the same section again, so the section must let its owner in more than once.
struct Lock {
  explicit Lock(CMvXmlRegistry* r) : r(r) { r->Enter(); }
  ~Lock() { r->Leave(); }
  CMvXmlRegistry* r;
};

// Only ASCII letters are folded, whatever the locale; the bytes of a multi-byte UTF-8 character
// pass unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty text does not count as relative, so an empty stored directory is not turned into the
// working directory.
bool IsRelative(const std::string& p) { return !p.empty() && p[0] != '/'; }

std::string Absolute(const std::string& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.string();
}

}  // namespace

// The match is exact and case-sensitive; a missing or unknown text gives REG_NONE.
DWORD MvRegTypeFromText(const char* t) {
  if (!t) return REG_NONE;
  if (!strcmp(t, "SZ")) return REG_SZ;
  if (!strcmp(t, "E_SZ")) return REG_EXPAND_SZ;
  if (!strcmp(t, "BIN")) return REG_BINARY;
  if (!strcmp(t, "DW")) return REG_DWORD;
  if (!strcmp(t, "M_SZ")) return REG_MULTI_SZ;
  if (!strcmp(t, "QW")) return REG_QWORD;
  return REG_NONE;
}

// Null means that the file format has no text for the type, so the result needs a check before it
// is used as a string.
const char* MvRegTypeText(DWORD type) {
  switch (type) {
    case REG_SZ: return "SZ";
    case REG_EXPAND_SZ: return "E_SZ";
    case REG_BINARY: return "BIN";
    case REG_DWORD: return "DW";
    case REG_MULTI_SZ: return "M_SZ";
    case REG_QWORD: return "QW";
    default: return nullptr;
  }
}

bool MvRegNameEquals(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (Lower(*a) != Lower(*b)) return false;
  // At least one name has ended here. "Key" against "Keys" compares NUL with 's' and is unequal;
  // two names of the same length both stand at NUL.
  return *a == *b;
}

namespace {
// Well-formed UTF-8 of characters that XML allows; control characters only where `lineText`
// allows tab and line feed.
bool FitsFile(const char* text, bool lineText) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p) {
    unsigned c = *p;
    int more;
    // `least` is the smallest code point that needs a sequence of this length. The bytes C0 80
    // decode to 0, which is below 0x80, so this overlong form is refused.
    uint32_t cp, least;
    if (c < 0x80) {
      if (c < 0x20 && !(lineText && (c == '\t' || c == '\n'))) return false;
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      more = 1, cp = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      // For E2 82 AC the lead byte leaves 2, and the two following bytes add six bits each: 0x2,
      // 0x82, 0x20AC. That is at least 0x800, so the character passes.
      more = 2, cp = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    ++p;
    for (int i = 0; i < more; ++i, ++p) {
      if ((*p & 0xC0) != 0x80) return false;  // also the terminating NUL
      cp = (cp << 6) | (*p & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates, beyond U+10FFFF, and the two non-characters XML
    // excludes.
    if (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF || cp == 0xFFFE ||
        cp == 0xFFFF)
      return false;
  }
  return true;
}
}  // namespace

bool MvRegNameFitsFile(const char* name) { return FitsFile(name, false); }

bool MvRegTextFitsFile(const char* text) { return FitsFile(text, true); }

const char* MvRegFileLoad::Description() const {
  // The refusal is looked at first because the parser's status does not tell it: a file too large
  // still carries the I/O error preset, and one too deep was parsed successfully.
  switch (refusal) {
    case TooLarge: return "larger than the registry file may be";
    case TooDeep: return "keys nested deeper than the registry allows";
    default: return parse.description();
  }
}

// The size check and the reads use one descriptor, so they concern the same file even if another
// process replaces the path meanwhile. Each return before the parser runs leaves `doc` empty.
MvRegFileLoad MvRegLoadFile(pugi::xml_document& doc, const char* path) {
  MvRegFileLoad out;
  doc.reset();
  int fd = OsSys::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file gets its own status, as ReadFile treats it as an ordinary start and does not
    // report it like a file that cannot be read.
    out.parse.status = errno == ENOENT ? pugi::status_file_not_found : pugi::status_io_error;
    return out;
  }
  struct stat st;
  // This status stands for the returns below and for a failed read, until an allocation failure or
  // the parser's result replaces it.
  out.parse.status = pugi::status_io_error;
  if (OsSys::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    OsSys::close(fd);
    return out;
  }
  if (static_cast<unsigned long long>(st.st_size) > kMvRegFileMaxSize) {
    out.refusal = MvRegFileLoad::TooLarge;
    OsSys::close(fd);
    return out;
  }
  // The buffer is handed to the document, which frees it with pugixml's own function. One byte
  // more than the bound is read at most: a file that grows meanwhile is held to the same bound.
  const size_t cap = static_cast<size_t>(st.st_size) + 1;
  // The extra byte leaves room to see the end of the file: 100 bytes give a capacity of 101, and
  // the read after them asks for one byte and gets 0. It also keeps the request for an empty file
  // above zero.
  size_t capacity = std::min(cap, kMvRegFileMaxSize + 1);
  char* data = static_cast<char*>(pugi::get_memory_allocation_function()(capacity));
  if (!data) {
    out.parse.status = pugi::status_out_of_memory;
    OsSys::close(fd);
    return out;
  }
  size_t size = 0;
  bool ok = true;
  for (;;) {
    if (size == capacity) {
      // A full buffer of this capacity already holds one byte more than the bound, so reading on
      // is pointless; the check after the loop turns this into TooLarge.
      if (capacity > kMvRegFileMaxSize) break;
      // Reached when the file has grown since fstat. Doubling keeps the number of copies small,
      // and the cap stops it one byte above the bound.
      size_t more = std::min(capacity * 2, kMvRegFileMaxSize + 1);
      char* grown = static_cast<char*>(pugi::get_memory_allocation_function()(more));
      if (!grown) {
        out.parse.status = pugi::status_out_of_memory;
        ok = false;
        break;
      }
      // pugixml's allocation functions offer no resizing, so the bytes move to a new block and the
      // old one is freed with the matching function.
      memcpy(grown, data, size);
      pugi::get_memory_deallocation_function()(data);
      data = grown;
      capacity = more;
    }
    ssize_t n = OsSys::read(fd, data + size, capacity - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  OsSys::close(fd);
  // Tested only while `ok` holds, so that an I/O error or a memory shortage keeps its own status.
  if (ok && size > kMvRegFileMaxSize) {
    out.refusal = MvRegFileLoad::TooLarge;
    ok = false;
  }
  // Up to this point the buffer belongs to this function. The load call below takes it over, even
  // when parsing fails, so it must not be freed after that.
  if (!ok) {
    pugi::get_memory_deallocation_function()(data);
    return out;
  }
  out.parse = doc.load_buffer_inplace_own(data, size, kMvRegParseOptions);
  // A document too deep stays in `doc`, so that ReportUnreadableFile can still look up the log
  // socket in it.
  if (out.parse && !XmlDepthWithin(doc, kMvRegFileMaxDepth)) out.refusal = MvRegFileLoad::TooDeep;
  return out;
}

// A root of "/opt/r" gives "/opt/r/MvRegistry.xml" and "/opt/r/Boot/"; the directory texts end in
// "/". A text longer than 1023 characters is cut by snprintf, not written past its array.
void CMvRegistryPath::Fill(const char* root, const char* autoLoad) {
  snprintf(RegFile, kSize, "%s/MvRegistry.xml", root);
  snprintf(BakFile, kSize, "%s/MvRegistry.bak", root);
  snprintf(BootDir, kSize, "%s/Boot/", root);
  snprintf(ConfigDir, kSize, "%s/Config/", root);
  snprintf(InstallDir, kSize, "%s/", root);
  snprintf(TargetDir, kSize, "%s/Target/", root);
  if (autoLoad)
    snprintf(DriverAutoLoadDir, kSize, "%s/", autoLoad);
  else
    snprintf(DriverAutoLoadDir, kSize, "%s/Driver/AutoLoad/", root);
}

// The lock and temporary names are derived from RegFile, so Fill has to run before them.
CMvXmlRegistry::CMvXmlRegistry(const char* rootDir, const char* autoLoadDir) {
  OsUserInitializeCriticalSection(&cs_);
  paths_.Fill(rootDir, autoLoadDir);
  lockFile_ = std::string(paths_.RegFile) + ".lock";
  tmpFile_ = std::string(paths_.RegFile) + ".tmp";
}

CMvXmlRegistry::~CMvXmlRegistry() { OsUserDeleteCriticalSection(&cs_); }

pugi::xml_node CMvXmlRegistry::Root(pugi::xml_document& doc) { return doc.child("MvRegistry"); }

// Only the keys directly below the root element are hives; a key named HKLM further down does not
// count.
bool CMvXmlRegistry::HasHklm(pugi::xml_document& doc) {
  pugi::xml_node root = Root(doc);
  if (!root) return false;
  for (pugi::xml_node k = root.child("Key"); k; k = k.next_sibling("Key"))
    if (MvRegNameEquals(k.attribute("Name").value(), "HKLM")) return true;
  return false;
}

// Leaves a root element with the single key HKLM. Nodes cached in the handles point into the old
// document after this, so BindRoots has to follow before a handle is resolved.
void CMvXmlRegistry::ResetDocument() {
  doc_.reset();
  pugi::xml_node root = doc_.append_child("MvRegistry");
  root.append_child("Key").append_attribute("Name") = "HKLM";
}

void CMvXmlRegistry::Init(const std::string& xml, bool writeAccess) {
  Lock lock(this);
  // Set before the file is read, because ReportUnreadableFile moves a broken file aside only with
  // write access.
  writeAccess_ = writeAccess;
  bool ok;
  if (xml.empty()) {
    ok = ReadFile();
  } else {
    // A given text is held to the bounds of the file that a save makes of it.
    ok = xml.size() <= kMvRegFileMaxSize &&
         doc_.load_buffer(xml.data(), xml.size(), kMvRegParseOptions, pugi::encoding_utf8) &&
         XmlDepthWithin(doc_, kMvRegFileMaxDepth);
    if (ok && HasHklm(doc_)) BindRoots();
  }
  // A document started afresh gets the defaults whatever the access. A loaded one gets them only
  // with write access, so a read-only process that could read its file changes nothing here.
  if (!ok) {
    ResetDocument();
    BindRoots();
  } else if (!writeAccess) {
    return;
  }
  std::string ver = std::string(kVersionKey);
  // Stored directories are made absolute only with write access.
  bool check = writeAccess;
  bool written = false;
  // The calls are joined with |= and not ||, as each of them must run even after an earlier one
  // has written.
  written |= WriteStringDefault(kProductKey, "CurrentVersion", "3.1", false, false);
  written |= WriteDwordDefault(kSystemKey, "RunAsDevice", 1, false);
  written |= WriteStringDefault(ver.c_str(), "BootDir", paths_.BootDir, false, check);
  written |= WriteStringDefault(ver.c_str(), "ConfigDir", paths_.ConfigDir, false, check);
  written |= WriteStringDefault(ver.c_str(), "InstallDir", paths_.InstallDir, false, check);
  written |= WriteStringDefault(ver.c_str(), "TargetDir", paths_.TargetDir, false, check);
  written |=
      WriteStringDefault(ver.c_str(), "DriverAutoLoadDir", paths_.DriverAutoLoadDir, false, check);
  written |= WriteStringDefault("Ident", "DeviceType", "MV/BSD", false, false);
  // A save that fails leaves the registry dirty: the next one tries again.
  if (written) (void)Save(true);
}

// Creates the key if needed and keeps an existing value, except that with `pathCheck` a relative
// path is replaced by its absolute form. The result tells whether a write was attempted, which is
// what makes Init save.
bool CMvXmlRegistry::WriteStringDefault(const char* keyPath, const char* name, const char* value,
                                        bool force, bool pathCheck) {
  HKEY key = nullptr;
  if (OpenKey(HKEY_LOCAL_MACHINE, keyPath, true, &key, nullptr) != ERROR_SUCCESS) return false;
  std::string text;
  bool write = false;
  DWORD size = 0;
  // Without a data buffer the query only tells whether the value exists and how many bytes it
  // takes.
  if (!force && QueryValue(key, name, nullptr, nullptr, &size) == ERROR_SUCCESS) {
    if (pathCheck) {
      // The additional zero byte ends the text even when the stored data has no terminator of its
      // own.
      std::vector<BYTE> buf(size + 1, 0);
      DWORD got = size;
      if (QueryValue(key, name, nullptr, buf.data(), &got) == ERROR_SUCCESS) {
        std::string cur(reinterpret_cast<const char*>(buf.data()));
        // With the working directory "/srv", a stored "cfg/" becomes "/srv/cfg/"; a value that
        // starts with "/" stays as it is.
        if (IsRelative(cur)) {
          text = Absolute(cur);
          write = true;
        }
      }
    }
  } else {
    text = value;
    if (pathCheck && IsRelative(text)) text = Absolute(text);
    write = true;
  }
  if (write) {
    // The result is ignored, since at a first start there is no value to delete.
    DeleteValue(key, name);
    // A default that cannot be set is looked for again at the next start.
    (void)SetValue(key, name, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size()));
  }
  CloseKey(key);
  return write;
}

// An existing DWORD is kept whatever its number, so a RunAsDevice of 0 stays 0; a value of another
// type under this name is replaced.
bool CMvXmlRegistry::WriteDwordDefault(const char* keyPath, const char* name, DWORD value,
                                       bool force) {
  HKEY key = nullptr;
  if (OpenKey(HKEY_LOCAL_MACHINE, keyPath, true, &key, nullptr) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  bool write =
      force || QueryValue(key, name, &type, nullptr, nullptr) != ERROR_SUCCESS || type != REG_DWORD;
  if (write)  // a default that cannot be set is looked for again at the next start
    (void)SetValue(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  CloseKey(key);
  return write;
}

// Loads the file under a shared lock and binds the roots if it holds HKLM. On failure the document
// is left empty, and Init builds a new one.
bool CMvXmlRegistry::ReadFile() {
  bool refused = false;
  int fd = LockFile(false, refused);
  FileStamp a = TakeStamp();
  MvRegFileLoad r = MvRegLoadFile(doc_, paths_.RegFile);
  FileStamp b = TakeStamp();
  // Equal stamps before and after the load show no change during it, so the stamp fits what was
  // read. Otherwise stamp_ keeps its former value and does not vouch for this content.
  if (a == b) stamp_ = b;
  bool ok = static_cast<bool>(r);
  if (!ok) {
    MvRegistryTrace("Failed to load Morvane registry(%d).\n", static_cast<int>(r.parse.status));
    if (r.parse.status != pugi::status_file_not_found) ReportUnreadableFile(r);
    // Must come after the report, which looks for the log socket in whatever part was parsed.
    doc_.reset();
  } else if (HasHklm(doc_)) {
    BindRoots();
  }
  // Released only after the report, so that moving a broken file aside also happens before the
  // unlock.
  UnlockFile(fd);
  return ok;
}

// Says why the file could not be read through the log that the registry names (the System-key
// value "SyslogSocket", as far as the file could be parsed), else through the registry's own
// output. Only a file that was read and failed to parse, or that is larger or nested deeper than
// a registry file may be, is moved aside: a missing or unreadable file, an I/O error or a memory
// shortage leaves the file where it is. Older backups are kept
// (MvRegistry.bak, MvRegistry.1.bak ... MvRegistry.5.bak).
void CMvXmlRegistry::ReportUnreadableFile(const MvRegFileLoad& r) {
  std::string log;
  // Goes by path and not by handle, as the roots are not bound for this document. If the key is
  // not found, the loop does nothing and the empty `log` sends the report to the registry's own
  // output.
  pugi::xml_node system = ResolvePath(doc_, std::string("HKLM\\") + kSystemKey, false, nullptr);
  for (pugi::xml_node v = system.child("Value"); v; v = v.next_sibling("Value"))
    if (MvRegNameEquals(v.attribute("Name").value(), "SyslogSocket") &&
        MvRegTypeFromText(v.attribute("Type").value()) == REG_SZ)
      log = v.text().get();
  // Where the parser stopped, or the bound that the file broke.
  char why[160];
  if (r.refusal == MvRegFileLoad::TooLarge)
    snprintf(why, sizeof(why), "%s, %zu bytes at most", r.Description(), kMvRegFileMaxSize);
  else if (r.refusal == MvRegFileLoad::TooDeep)
    snprintf(why, sizeof(why), "%s, %u levels at most", r.Description(), kMvRegMaxKeyDepth);
  else
    snprintf(why, sizeof(why), "%s at offset %ld", r.Description(),
             static_cast<long>(r.parse.offset));
  // pugixml numbers its file, I/O, memory and internal errors below status_unrecognized_tag and
  // the syntax errors from there on. A refusal is tested separately because TooLarge carries an
  // I/O status.
  if (!writeAccess_ || (r.refusal == MvRegFileLoad::None &&
                        r.parse.status < pugi::status_unrecognized_tag)) {
    MvRegistryReport(log.c_str(),
                     "Morvane registry file %s could not be read (%s); the file is left as it is",
                     paths_.RegFile, why);
    return;
  }
  std::string base = paths_.BakFile;
  // "MvRegistry.bak" becomes "MvRegistry"; the suffix is passed separately, so that a number can
  // stand between the two.
  if (base.size() >= 4) base.resize(base.size() - 4);  // without ".bak"
  std::string aside;
  if (OsUserMoveAside(paths_.RegFile, base, ".bak", {}, aside))
    MvRegistryReport(log.c_str(),
                     "Morvane registry file %s could not be parsed (%s); moved to %s, the "
                     "registry starts from its defaults",
                     paths_.RegFile, why, aside.c_str());
  else
    MvRegistryReport(log.c_str(),
                     "Morvane registry file %s could not be parsed (%s) and could not be moved to "
                     "%s (%s); the registry starts from its defaults",
                     paths_.RegFile, why, aside.c_str(), strerror(errno));
}

// Besides resetting the roots, this raises the generation. Other open handles keep their paths,
// and ResolveHandle looks their elements up again instead of using nodes of the former document.
void CMvXmlRegistry::BindRoots() {
  for (const RootDef& r : kRoots) {
    CKeyHandle& h = handles_[r.handle];
    h.path = r.hive;
    h.element = pugi::xml_node();
    // generation_ starts at 1 and only rises, so 0 marks a root as not looked up yet.
    h.generation = 0;
  }
  ++generation_;
}

// Finds a free number but does not enter it in handles_. A closed handle's number is not reused
// until the counter has wrapped, so a stale handle is unlikely to meet another key soon.
LONG CMvXmlRegistry::NextHandle(uintptr_t& value) {
  uint64_t first = 0;
  for (;;) {
    // The first number is 1; after 0x80000000 the count goes on at 2, so 0 is not handed out.
    uint64_t c = handleCounter_ >= 0x80000000u ? 2 : handleCounter_ + 1;
    handleCounter_ = c;
    if (first == 0)
      first = c;
    else if (c == first)
      return ERROR_NOT_FOUND;
    if (handles_.find(static_cast<uintptr_t>(c)) == handles_.end()) {
      value = static_cast<uintptr_t>(c);
      return ERROR_SUCCESS;
    }
  }
}

// For "HKLM\Software" the first round cuts "HKLM" at position 4 and goes on at 5; the second finds
// no separator and takes the rest. Names match without regard to ASCII case, and with `create`
// missing keys are appended on the way.
pugi::xml_node CMvXmlRegistry::ResolvePath(pugi::xml_document& doc, const std::string& path,
                                           bool create, bool* created) {
  pugi::xml_node node = Root(doc);
  if (!node) return node;
  size_t pos = 0;
  for (;;) {
    size_t end = path.find('\\', pos);
    std::string comp = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // An empty component ends the walk: "HKLM\Software\" gives the same key as without the last
    // separator, and an empty path gives the root element.
    if (comp.empty()) break;
    pugi::xml_node child;
    for (pugi::xml_node k = node.child("Key"); k; k = k.next_sibling("Key"))
      if (MvRegNameEquals(k.attribute("Name").value(), comp.c_str())) {
        child = k;
        break;
      }
    if (!child) {
      if (!create) return pugi::xml_node();
      child = node.append_child("Key");
      if (!child) return child;
      if (!child.append_attribute("Name").set_value(comp.c_str())) {
        node.remove_child(child);  // no memory: no nameless key is left behind
        return pugi::xml_node();
      }
      // Only ever set to true, so the caller has to start it at false.
      if (created) *created = true;
    }
    node = child;
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return node;
}

// The cached element is used while its generation is current; otherwise the path is walked again.
// `element` and `path` are written only on success.
LONG CMvXmlRegistry::ResolveHandle(HKEY key, pugi::xml_node& element, std::string* path) {
  auto it = handles_.find(reinterpret_cast<uintptr_t>(key));
  if (it == handles_.end()) return ERROR_NOT_FOUND;
  CKeyHandle& h = it->second;
  if (!h.element || h.generation != generation_) {
    h.element = ResolvePath(doc_, h.path, false, nullptr);
    h.generation = generation_;
  }
  // The path no longer leads to a key. The handle stays in the table, so it resolves again if the
  // key is created anew.
  if (!h.element) return ERROR_NOT_FOUND;
  element = h.element;
  if (path) *path = h.path;
  return ERROR_SUCCESS;
}
