// Search for event classes in the event-message files, the volatile classes, the translation
// loader, resource files loaded over ADS, and the XML payloads for clients.
#include "eventlogger/texts/MvXmlFormatter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "ams/ads/AdsLogMessage.h"
#include "eventlogger/base/StringHelpers.h"
#include "platform/OsUserFile.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"

namespace MvEventLoggerUm {

namespace fs = std::filesystem;

namespace {

// An empty path becomes "/", the root folder, so callers that allow an unset folder must test for
// empty first. A trailing backslash also counts as a separator.
std::string WithSlash(std::string p) {
  if (p.empty() || (p.back() != '/' && p.back() != '\\')) p += '/';
  return p;
}

// Returns the first text or CDATA child only. A null node has no children and yields an empty
// string, so callers can pass the result of child() without checking that the element exists.
std::string Text(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return c.value();
  return {};
}

// The error_code overload does not throw for file system errors; a path that cannot be examined
// counts as missing.
bool Exists(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool IsDir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// pugixml may deliver its output in several pieces, so write appends and must not replace.
struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

struct ForwardWriter : pugi::xml_writer {
  // Borrowed, not owned; it must outlive the print call. With a null target the output is dropped.
  IXmlWriter* target;
  explicit ForwardWriter(IXmlWriter* t) : target(t) {}
  void write(const void* data, size_t size) override {
    if (target) target->Write(static_cast<const char*>(data), size);
  }
};

// No indentation, no line breaks and no XML declaration, so the payload starts directly with the
// element.
constexpr unsigned kRaw = pugi::format_raw | pugi::format_no_declaration;

}  // namespace

MvXmlFormatter::MvXmlFormatter(const MvFormatterFolders& f) {
  // The source cache needs no root of its own: classes in the EventMessages folder are found
  // even when the resource or boot-project folder is not configured.
  if (f.haveResource && f.haveBootProject) {
    m_resourceFolder = WithSlash(f.resource);
    m_bootFolder = WithSlash(f.bootProject);
    // The user's locations are appended below the root element of the resource folder's list, so
    // they are read only once that list has loaded.
    if (InitSourceLocation(m_resourceFolder) == 0) AddUserEventSourceLocations(m_bootFolder);
    m_currentFile = m_bootFolder + "CurrentEventMessages.xml";
    m_configModeFile = m_bootFolder + "ConfigModeEventMessages.xml";
  }
  // The empty case is kept apart because WithSlash would turn it into "/", and an unset folder
  // would then be searched as the root folder.
  m_targetFolder = f.target.empty() ? std::string() : WithSlash(f.target);
  m_eventMessagesFolder = f.eventMessages.empty() ? std::string() : WithSlash(f.eventMessages);
}

MvXmlFormatter::~MvXmlFormatter() = default;

uint32_t MvXmlFormatter::MvAddRef() { return InterlockedIncrement(&m_refCount); }

// The count is kept in a local variable because the object may already be deleted when it is
// returned. The object must therefore have been created with new.
uint32_t MvXmlFormatter::MvRelease() {
  ULONG n = InterlockedDecrement(&m_refCount);
  if (n == 0) delete this;
  return n;
}

int32_t MvXmlFormatter::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MV_E_POINTER;
  *out = nullptr;
  if (!GuidEquals(iid, IID_IMvFormatter)) return MV_E_NOINTERFACE;
  *out = static_cast<IMvFormatter*>(this);
  // The caller receives its own reference and gives it back with MvRelease. On the failure path
  // the out pointer is already null and no reference is taken.
  MvAddRef();
  return MV_S_OK;
}

// ---- locations ----------------------------------------------------------------------------

bool MvXmlFormatter::LoadXmlDocument(const std::string& path, pugi::xml_document& doc) {
  return static_cast<bool>(doc.load_file(path.c_str()));
}

// Puts the folder in front of relative paths: with "/res/" the path "ev/A.xml" becomes
// "/res/ev/A.xml", while "/x/A.xml" stays. The folder must already end in a slash, as the two
// parts are simply joined.
void MvXmlFormatter::MakeAbsPath(const std::string& folder, pugi::xml_document& doc) {
  pugi::xml_node root = doc.child("MvEventSourceLocation");
  for (pugi::xml_node l = root.child("Location"); l; l = l.next_sibling("Location")) {
    pugi::xml_node p = l.child("Path");
    std::string t = Text(p);
    if (!t.empty() && t[0] != '/') {
      // Text can come from a later child, but only the first one is rewritten, and only if it is
      // text or CDATA, the node kinds whose value is the path.
      pugi::xml_node tn = p.first_child();
      if (tn.type() == pugi::node_pcdata || tn.type() == pugi::node_cdata)
        tn.set_value((folder + t).c_str());
    }
  }
}

int32_t MvXmlFormatter::InitSourceLocation(const std::string& folder) {
  pugi::xml_parse_result r = m_locations.load_file((folder + "MvEventSourceLocation.xml").c_str());
  if (!r) {
    // pugixml can leave the part parsed before an error in the document; the reset makes sure that
    // GetLocationPath does not search half a list.
    m_locations.reset();
    return MV_E_FAIL;
  }
  MakeAbsPath(folder, m_locations);
  return MV_S_OK;
}

void MvXmlFormatter::AddUserEventSourceLocations(const std::string& folder) {
  std::string path = folder + "UserEventSourceLocation.xml";
  if (!Exists(path)) return;
  pugi::xml_document user;
  if (!LoadXmlDocument(path, user)) return;
  // Must happen before the merge: once the entries are copied, nothing tells which folder their
  // relative paths belong to.
  MakeAbsPath(folder, user);
  pugi::xml_node dst = m_locations.child("MvEventSourceLocation");
  if (!dst) return;
  pugi::xml_node src = user.child("MvEventSourceLocation");
  for (pugi::xml_node l = src.child("Location"); l; l = l.next_sibling("Location"))
    dst.append_copy(l);
}

// The first matching entry decides, and user entries are appended last, so for the same GUID the
// entry from the resource folder wins.
std::string MvXmlFormatter::GetLocationPath(const std::string& cls) {
  pugi::xml_node root = m_locations.child("MvEventSourceLocation");
  for (pugi::xml_node l = root.child("Location"); l; l = l.next_sibling("Location"))
    if (GuidTextEquals(Text(l.child("SourceGUID")), cls)) return Text(l.child("Path"));
  return {};
}

// ---- search -------------------------------------------------------------------------------

pugi::xml_node MvXmlFormatter::SearchEventSource(const std::string& path, const std::string& cls) {
  // This document is destroyed on return, so callers get the node that CacheAdd returns and not
  // the one found in here.
  pugi::xml_document doc;
  if (path.empty() || !doc.load_file(path.c_str())) return {};
  pugi::xml_node root = doc.child("MvEventSources");
  for (pugi::xml_node s = root.child("Source"); s; s = s.next_sibling("Source"))
    if (GuidTextEquals(Text(s.child("GUID")), cls)) return CacheAdd(s);
  return {};
}

pugi::xml_node MvXmlFormatter::SearchEventSourceInFolder(const std::string& folder,
                                                         const std::string& cls) {
  if (folder.empty() || !IsDir(folder)) return {};
  std::error_code ec;
  // Paths are collected first and parsed afterwards. The directory order is unspecified, so if two
  // files define the same class, which of them is used is not fixed. Subfolders are not entered.
  std::vector<std::string> files;
  // Both the constructor and increment report through ec, so a listing error ends the loop without
  // an exception and the files gathered so far are still searched.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_regular_file(e2)) files.push_back(it->path().string());
  }
  for (const auto& f : files)
    if (pugi::xml_node s = SearchEventSource(f, cls)) return s;
  return {};
}

pugi::xml_node MvXmlFormatter::SearchPortEvents(const std::string& cls) {
  if (m_bootFolder.empty()) return {};
  _WIN32_FIND_DATAA fd;
  OS_USER_FILE_HANDLE h = OsUserFindFirstFile((m_bootFolder + "Plc/Port_*.oce").c_str(), &fd);
  if (h == OS_USER_INVALID_FILE_HANDLE) return {};
  pugi::xml_node found;
  do {
    // continue in a do-while jumps to the condition, so an empty file is skipped and the next one
    // is still fetched.
    if (fd.nFileSizeLow == 0 && fd.nFileSizeHigh == 0) continue;
    std::string name(fd.cFileName, strnlen(fd.cFileName, sizeof(fd.cFileName)));
    found = SearchEventSource(m_bootFolder + "Plc/" + name, cls);
  } while (!found && OsUserFindNextFile(h, &fd));
  // The loop ends through its condition and not by a return, so the handle is closed on both the
  // found and the not-found path.
  OsUserFindClose(h);
  return found;
}

// Returns the cached node of a class, searching the files on a miss. Callers hold m_sourcesLock
// shared for as long as they use the node, because ClearSourceCache and UnloadResourceFile take it
// exclusively before they drop cached classes.
pugi::xml_node MvXmlFormatter::SearchSource(const std::string& cls) {
  std::lock_guard<std::mutex> g(m_searchLock);
  if (pugi::xml_node s = CacheFind(cls)) return s;
  std::string loc = GetLocationPath(cls);
  // A configured location is final: if its file lacks the class, the folders and files below are
  // not tried.
  if (!loc.empty()) return SearchEventSource(loc, cls);
  if (pugi::xml_node s = SearchEventSourceInFolder(m_eventMessagesFolder, cls)) return s;
  pugi::xml_node s = SearchEventSource(m_currentFile, cls);
  if (!s) s = SearchPortEvents(cls);
  if (!s) s = SearchEventSource(m_configModeFile, cls);
  // Only classes from the last three places get here: the current file, the port files and the
  // configuration-mode file. The location list and the EventMessages folder return earlier and so
  // do not mark a class as volatile.
  if (s) m_volatileClasses.push_back(cls);
  return s;
}

int32_t MvXmlFormatter::IsVolatile(const std::string& cls, bool& isVolatile) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  // The search has to come first, as it is what enters a class into m_volatileClasses. It also
  // takes m_searchLock itself, and that mutex is not recursive, so the lock below may only be
  // taken afterwards. On failure isVolatile stays untouched.
  if (!SearchSource(cls)) return MV_E_FAIL;
  std::lock_guard<std::mutex> s(m_searchLock);
  isVolatile = false;
  for (const auto& v : m_volatileClasses)
    if (v == cls) isVolatile = true;
  return MV_S_OK;
}

LcidTexts MvXmlFormatter::GetEventClassNames(const MvEventKey& key) {
  LcidTexts names;
  MvXmlFormatterBase::GetEventClassNames(
      StringHelpers::GuidToString(key.eventClass, StringHelpers::Upper), names);
  return names;
}

int32_t MvXmlFormatter::ClearSourceCache() {
  {
    // Waits until all shared holders have finished with their cached nodes. The order is
    // m_sourcesLock before m_searchLock, as in IsVolatile and UnloadResourceFile; reversing it in
    // one place could deadlock.
    std::unique_lock<std::shared_mutex> g(m_sourcesLock);
    std::lock_guard<std::mutex> s(m_searchLock);
    CacheClear();
    m_volatileClasses.clear();
  }
  // Runs after the block so that neither source lock is held while files are read and the
  // publisher is called.
  LoadTranslationsAsync();
  return MV_S_OK;
}

// ---- translations -------------------------------------------------------------------------

void MvXmlFormatter::LoadTranslations() {
  {
    // Held from the clear to the last file, so SerializeTranslations sees either the old texts or
    // the complete new set.
    std::unique_lock<std::shared_mutex> g(m_translationsLock);
    m_translations.clear();
    if (!m_bootFolder.empty()) {
      LoadTranslationsFromFolder(m_bootFolder + "Translations", "");
      LoadTranslationsFromFolder(m_bootFolder + "Plc", "oce");
      LoadTranslationsFromFile(m_currentFile);
    }
    if (!m_targetFolder.empty()) LoadTranslationsFromFolder(m_targetFolder + "Translations", "");
    LoadTranslationsFromFolder(m_eventMessagesFolder, "");
    if (!m_configModeFile.empty()) LoadTranslationsFromFile(m_configModeFile);
  }
  // The translations lock is released by now, so a publisher that reads the translations from
  // within the call does not block on it. The extra reference keeps the publisher alive during the
  // call.
  if (m_publisher != nullptr) {
    m_publisher->MvAddRef();
    m_publisher->NotifyTranslationsChanged(true);
    m_publisher->MvRelease();
  }
}

// Starts a thread and waits for it, so the reload has ended when this returns. Callers must not
// hold m_translationsLock, which the thread needs.
void MvXmlFormatter::LoadTranslationsAsync() {
  // Folder errors never escape the loader thread: they are reported as error codes inside.
  std::thread t([this] {
    // An exception that leaves a thread's function terminates the process, so it is stopped here;
    // the caller is not told of it.
    try {
      LoadTranslations();
    } catch (const std::exception&) {
    }
  });
  t.join();
}

// ---- resource files -----------------------------------------------------------------------

std::string MvXmlFormatter::ResourcePath(const char* data, size_t length) const {
  // Null data selects the boot-project folder itself. Otherwise the name ends at the first zero
  // byte or at `length`, so the data need not be terminated.
  if (data == nullptr) return m_bootFolder;
  // An absolute path is used as given, any other is taken in the boot-project folder.
  std::string name(data, strnlen(data, length));
  return !name.empty() && name[0] == '/' ? name : m_bootFolder + name;
}

void MvXmlFormatter::ErrorAnswer(ICommandResponse* response, const std::string& path,
                                 const pugi::xml_parse_result& r) {
  if (response == nullptr) return;
  std::string t = "XML [" + path + "] parsed with errors.\nError description : " + r.description() +
                  "\nError offset : " + std::to_string(r.offset) + "\n";
  // The length includes the terminating zero: a text of 80 characters is sent as 81 bytes.
  response->Response(1792, static_cast<uint64_t>(t.size() + 1), t.c_str());
}

void MvXmlFormatter::LoadResourceFile(ICommandResponse* response, const char* data, size_t length) {
  std::string path = ResourcePath(data, length);
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) return ErrorAnswer(response, path, r);
  bool added;
  {
    std::lock_guard<std::mutex> g(m_searchLock);
    pugi::xml_node root = doc.child("MvEventSources");
    for (pugi::xml_node s = root.child("Source"); s; s = s.next_sibling("Source")) {
      pugi::xml_node gn = s.child("GUID");
      if (!gn) continue;
      std::string cls = Text(gn);
      // A class that is already cached keeps its definition; to take a changed one from a file,
      // the class must first be unloaded or the cache cleared.
      if (CacheFind(cls)) continue;
      CacheAdd(s);
      m_volatileClasses.push_back(cls);
    }
    {
      // The inner block confines this lock to the merge, so it is free again before the publisher
      // is told. It is taken inside m_searchLock, and that nesting order must be kept.
      std::unique_lock<std::shared_mutex> t(m_translationsLock);
      added = LoadTranslationsFromDocument(doc);
    }
    if (added && m_publisher != nullptr) {
      m_publisher->MvAddRef();
      m_publisher->NotifyTranslationsChanged(false);
      m_publisher->MvRelease();
    }
  }
  if (response) response->Response(0, uint64_t{0}, nullptr);
}

// Reads the file again to learn which classes to drop, so it must still exist and parse; a class
// deleted from it since loading stays cached. Translations that came with the file are not
// removed.
void MvXmlFormatter::UnloadResourceFile(ICommandResponse* response, const char* data,
                                        size_t length) {
  std::string path = ResourcePath(data, length);
  pugi::xml_document doc;
  pugi::xml_parse_result r = doc.load_file(path.c_str());
  if (!r) return ErrorAnswer(response, path, r);
  {
    std::unique_lock<std::shared_mutex> g(m_sourcesLock);
    std::lock_guard<std::mutex> s(m_searchLock);
    pugi::xml_node root = doc.child("MvEventSources");
    for (pugi::xml_node src = root.child("Source"); src; src = src.next_sibling("Source")) {
      pugi::xml_node gn = src.child("GUID");
      if (!gn) continue;
      std::string cls = Text(gn);
      if (!CacheFind(cls)) continue;
      for (auto it = m_volatileClasses.begin(); it != m_volatileClasses.end(); ++it)
        if (*it == cls) {
          // erase invalidates the iterator, so the loop has to end right after it.
          m_volatileClasses.erase(it);
          break;
        }
      CacheRemove(cls);
    }
  }
  if (response) response->Response(0, uint64_t{0}, nullptr);
}

void MvXmlFormatter::ClearResourceCache(ICommandResponse* response) {
  // Returns only after the translation reload has ended, so the client's answer also marks the end
  // of that reload.
  ClearSourceCache();
  if (response) response->Response(0, uint64_t{0}, nullptr);
}

// ---- payloads -----------------------------------------------------------------------------

bool MvXmlFormatter::SerializeEventClass(const _GUID& guid, IXmlWriter* writer) {
  std::string cls = StringHelpers::GuidToString(guid, StringHelpers::Upper);
  // SearchSource has released m_searchLock by the time the node is printed; this shared lock is
  // what keeps the node in the cache until the output is written.
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  if (pugi::xml_node s = SearchSource(cls)) {
    ForwardWriter w(writer);
    s.print(w, "", kRaw, pugi::encoding_utf8);
    return true;
  }
  // Asked only when the formatter's own search fails, in list order; the first provider that
  // succeeds ends the search.
  for (IMvTextProvider* p : m_textProviders)
    if (p && p->SerializeEventClass(cls.c_str(), writer)) return true;
  return false;
}

// Builds one outer Text element per text id with one inner Text per language, such as <Text
// TxtId="A"><Text LcId="1033">Start</Text></Text>.
void MvXmlFormatter::SerializeTranslations(IXmlWriter* writer) {
  std::shared_lock<std::shared_mutex> g(m_translationsLock);
  pugi::xml_document doc;
  pugi::xml_node tr = doc.append_child("MvEventSources").append_child("Translations");
  for (const auto& [id, langs] : m_translations) {
    pugi::xml_node t = tr.append_child("Text");
    t.append_attribute("TxtId").set_value(id.c_str());
    for (const auto& [lcid, text] : langs) {
      pugi::xml_node l = t.append_child("Text");
      l.append_attribute("LcId").set_value(lcid);
      l.text().set(text.c_str());
    }
  }
  // The output is collected first so that the writer gets the whole payload in a single Write
  // call.
  StringWriter w;
  doc.print(w, "", kRaw, pugi::encoding_utf8);
  if (writer) writer->Write(w.text.data(), w.text.size());
}

// ---- ADS log messages ---------------------------------------------------------------------

std::string MvXmlFormatter::GetResourceString(const char*, int64_t, const AdsLogHeader* header,
                                              size_t size) {
  // Must precede any access to the header, and it also guarantees that the subtraction in
  // LoadAdsLogString cannot wrap around.
  if (header == nullptr || size < sizeof(AdsLogHeader)) return {};
  // The name may fill its array without a terminating zero, so its length is bounded by the array
  // size.
  std::string device(header->deviceName, strnlen(header->deviceName, sizeof(header->deviceName)));
  std::string file = m_resourceFolder + device + "Res" + ".txt";
  // The device name comes from event data: it may not leave the resource folder.
  if (device.find('/') != std::string::npos || device.find("..") != std::string::npos ||
      file.size() >= 1024)
    return file + " " + "invalid device name";
  std::string text;
  // On failure `text` holds what the loader left in its buffer, and the caller gets it behind the
  // file name in place of a message.
  if (LoadAdsLogString(file, *header, size, text)) return text;
  return file + " " + text;
}

bool MvXmlFormatter::LoadAdsLogString(const std::string& file, const AdsLogHeader& header,
                                      size_t size, std::string& text) {
  CAdsLogStringEx found;
  if (found.LoadStringA(file.c_str(), header) != 0) {
    text = found.GetBuffer();
    return false;
  }
  // The packed arguments follow the header; they are read only within the message.
  size_t room = size - sizeof(AdsLogHeader);
  // The header's own length is limited to the bytes really present: with cbPayload 500 and 40
  // bytes after the header, 40 are used.
  uint32_t length = static_cast<uint32_t>(std::min<size_t>(header.cbPayload, room));
  text = FormatAdsLogMessage(found.GetBuffer(), length,
                             reinterpret_cast<const uint8_t*>(&header) + sizeof(AdsLogHeader));
  return true;
}

}  // namespace MvEventLoggerUm
