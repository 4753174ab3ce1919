// Source cache, translations with language fallback, class texts and message formatting of the
// event logger's text service.
#include "eventlogger/texts/MvXmlFormatterBase.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "eventlogger/texts/LocaleHelper.h"
#include "eventlogger/base/StringHelpers.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"

namespace MvEventLoggerCommon {

using namespace MvEventArgDeserialization;

namespace {

// Events of this class that carry arguments get their text from the arguments alone, see
// FormatMessageLocked. The braces matter: GuidTextEquals compares character by character and
// ignores nothing but case.
const char kAdsLogClass[] = "{97933333-E672-4590-AE31-3F2C0F1FC391}";

std::string Lower(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Returns the first text or CDATA run, not the joined text of the element, so content after a
// nested child element is not seen. A null node gives an empty string, which lets callers pass the
// result of a failed child lookup straight in.
std::string Text(pugi::xml_node n) {
  if (!n) return {};
  if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) return n.value();
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return c.value();
  return {};
}

// 32-bit FNV-1a over the bytes of a TxtId, with the multiplication wrapping modulo 2^32.
// GetTranslation compares the result with an event id, so changing the seed, the prime or the byte
// order of the steps would stop those ids from matching.
uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Table form of the language choice over one TxtId's languages.
std::string SearchLcidTable(const std::string& def,
                            const std::unordered_map<uint32_t, std::string>& m, unsigned lcid) {
  // An id that was loaded without any language still has a table entry; its text is then def,
  // which the callers set to the TxtId itself.
  if (m.empty()) return def;
  auto it = m.find(lcid);
  if (it != m.end()) return it->second;
  // The low ten bits of an LCID are the primary language. For 1031 (0x407) this gives 7, so a text
  // stored under 7 is taken next, and after that one under 2055 (0x807), which also gives 7.
  unsigned prim = lcid & 0x3FF;
  it = m.find(prim);
  if (it != m.end()) return it->second;
  for (const auto& [k, v] : m)
    if ((k & 0x3FF) == prim) return v;
  // Primary language 9 is English. Other languages fall back to the entry under 0, which holds
  // texts loaded without an LcId, and then to some English text. A request for English that got
  // this far has no English entry to find and goes straight to def.
  if (prim != 9) {
    it = m.find(0);
    if (it != m.end()) return it->second;
    for (const auto& [k, v] : m)
      if ((k & 0x3FF) == 9) return v;
  }
  return def;
}

// Used for property values that come from text providers. The comparison is exact: these three
// spellings count as set, and everything else, including an empty value, counts as not set.
bool Truthy(const std::string& v) { return v == "true" || v == "1" || v == "TRUE"; }

}  // namespace

MvXmlFormatterBase::MvXmlFormatterBase() = default;
MvXmlFormatterBase::~MvXmlFormatterBase() = default;

// args must match the placeholders in format, since the arguments arrive untyped. Returning
// std::string copies the buffer before the local formatter object is destroyed.
std::string MvXmlFormatterBase::FormatAdsLogMessage(const char* format, uint32_t length,
                                                    const void* args) {
  CAdsLogStringEx text;
  text.FormatLogMessage(format, length, args);
  return text.GetBuffer();
}

bool MvXmlFormatterBase::GuidTextEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// ---- source cache -------------------------------------------------------------------------

pugi::xml_node MvXmlFormatterBase::CacheFind(const std::string& cls) const {
  // Keys are stored in lower case, so the class text is lowered once here and then compared
  // exactly.
  std::string key = Lower(cls);
  std::lock_guard<std::mutex> g(m_cacheLock);
  for (const auto& e : m_cache)
    if (e.key == key) return e.doc->document_element();
  return {};
}

pugi::xml_node MvXmlFormatterBase::CacheAdd(pugi::xml_node source) {
  // The source is copied into a document of its own, so the caller may drop the document it was
  // found in. The document lives on the heap because the vector moves its entries when it grows,
  // and nodes already handed out must stay valid.
  auto doc = std::make_unique<pugi::xml_document>();
  pugi::xml_node copy = doc->append_copy(source);
  // The key is the text of the GUID child, not the class text that was searched for. Later lookups
  // therefore hit only when both are spelled alike apart from case. The copy node was taken before
  // the document pointer is moved and remains valid after it.
  CachedSource e{Lower(Text(source.child("GUID"))), std::move(doc)};
  // Readers hold m_sourcesLock only in shared mode, so this separate mutex is what keeps
  // simultaneous cache accesses apart. The copying above is done before it is taken to keep it
  // short.
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_cache.push_back(std::move(e));
  return copy;
}

// Destroys the cached document along with the entry, so nodes obtained from it must no longer be
// in use. The result tells whether the class was cached.
bool MvXmlFormatterBase::CacheRemove(const std::string& cls) {
  std::string key = Lower(cls);
  std::lock_guard<std::mutex> g(m_cacheLock);
  for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
    if (it->key == key) {
      m_cache.erase(it);
      return true;
    }
  }
  return false;
}

void MvXmlFormatterBase::CacheClear() {
  std::lock_guard<std::mutex> g(m_cacheLock);
  m_cache.clear();
}

// Gives a snapshot of node handles, not copies of the sources. The list itself is the caller's,
// but its nodes become invalid once CacheRemove or CacheClear drops their entries.
std::vector<pugi::xml_node> MvXmlFormatterBase::CacheSources() const {
  std::lock_guard<std::mutex> g(m_cacheLock);
  std::vector<pugi::xml_node> r;
  for (const auto& e : m_cache) r.push_back(e.doc->document_element());
  return r;
}

uint32_t MvXmlFormatterBase::XmlGetUlong(pugi::xml_node e, uint32_t def) {
  if (!e) return def;
  // An element node has no value of its own in pugixml, so its text is read instead; text nodes
  // deliver their value directly.
  std::string t = e.value();
  if (t.empty()) t = Text(e);
  // Hexadecimal is accepted with either prefix: "0x1F" and "#x1F" both give 31. Digits after the
  // prefix are read up to the first character that does not fit.
  if (t.size() >= 2 && (t[0] == '#' || t[0] == '0') && t[1] == 'x')
    return static_cast<uint32_t>(std::strtoull(t.c_str() + 2, nullptr, 16));
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  // strtoull leaves end at the start when it found no number. Only then are the words true and
  // false tried, and def covers the rest, empty text included.
  if (end == t.c_str()) {
    std::string l = Lower(t);
    if (l == "true") return 1;
    if (l == "false") return 0;
    return def;
  }
  return static_cast<uint32_t>(v);
}

pugi::xml_node MvXmlFormatterBase::SearchEvent(pugi::xml_node source, uint32_t eventId) {
  // An Event may list several Ids, and a match on one of them selects it. A null source has no
  // children, so callers can pass an unsuccessful SearchSource result and get a null event back.
  for (pugi::xml_node ev = source.child("Event"); ev; ev = ev.next_sibling("Event"))
    for (pugi::xml_node id = ev.child("Id"); id; id = id.next_sibling("Id"))
      if (XmlGetUlong(id, 0xFFFFFFFF) == eventId) return ev;
  return {};
}

// The pointer is stored without taking ownership, so the provider must be unregistered before it
// is destroyed. Registration order matters: readers ask the providers in this order and stop at
// the first that answers with 0.
int32_t MvXmlFormatterBase::RegisterTextProvider(IMvTextProvider* p) {
  for (auto* q : m_textProviders)
    if (q == p) return MV_E_ALREADYEXISTS;
  m_textProviders.push_back(p);
  return MV_S_OK;
}

int32_t MvXmlFormatterBase::UnregisterTextProvider(IMvTextProvider* p) {
  for (auto it = m_textProviders.begin(); it != m_textProviders.end(); ++it) {
    if (*it == p) {
      m_textProviders.erase(it);
      return MV_S_OK;
    }
  }
  return MV_E_NOTFOUND;
}

// ---- translations -------------------------------------------------------------------------

unsigned MvXmlFormatterBase::ProcessLcid() {
  // Passing nullptr only queries the current locale and does not change it. Without a name the
  // result is 1033, US English.
  const char* name = std::setlocale(LC_ALL, nullptr);
  if (name == nullptr || *name == 0) return 1033;
  return static_cast<unsigned>(LocaleHelper::locale_to_lcid(name));
}

// Merges the document into m_translations without replacing anything: the first text loaded for an
// id and language wins, so load order decides. The result is true when a new id or a new language
// was added. No lock is taken here, although readers hold m_translationsLock in shared mode.
bool MvXmlFormatterBase::LoadTranslationsFromDocument(const pugi::xml_document& doc) {
  bool added = false;
  pugi::xml_node tr = doc.child("MvEventSources").child("Translations");
  for (pugi::xml_node t = tr.child("Text"); t; t = t.next_sibling("Text")) {
    std::string id = t.attribute("TxtId").value();
    if (id.empty()) continue;
    auto [entry, created] = m_translations.try_emplace(id);
    added |= created;
    for (pugi::xml_node in = t.child("Text"); in; in = in.next_sibling("Text")) {
      // A text without LcId is stored under 0, the entry SearchLcidTable falls back to for
      // languages other than English.
      uint32_t lcid = in.attribute("LcId").as_uint(0);
      if (entry->second.emplace(lcid, Text(in)).second) added = true;
    }
  }
  return added;
}

bool MvXmlFormatterBase::LoadTranslationsFromFile(const std::string& path) {
  pugi::xml_document doc;
  // False covers both a file that could not be read or parsed and a file that added nothing new.
  if (!doc.load_file(path.c_str())) return false;
  return LoadTranslationsFromDocument(doc);
}

void MvXmlFormatterBase::LoadTranslationsFromFolder(const std::string& folder, std::string ext) {
  namespace fs = std::filesystem;
  // The error_code overloads keep a missing or unreadable folder from throwing; such a folder
  // simply loads nothing.
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec)) return;
  // The path's extension includes the dot, so "xml" becomes ".xml" before comparing. The
  // comparison is case-sensitive, and an empty ext takes every regular file directly in the
  // folder.
  if (!ext.empty() && ext[0] != '.') ext = "." + ext;
  std::vector<std::string> files;
  // If the iteration breaks off with an error, the files gathered so far are still loaded below.
  // Subfolders are not entered.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    if (!ext.empty() && it->path().extension().string() != ext) continue;
    files.push_back(it->path().string());
  }
  for (const auto& f : files) LoadTranslationsFromFile(f);
}

std::string MvXmlFormatterBase::GetTranslation(const std::string& txtId, unsigned lcid) {
  std::shared_lock<std::shared_mutex> g(m_translationsLock);
  auto it = m_translations.find(txtId);
  // An unknown id gives an empty string, while a known id without a suitable language gives the id
  // itself. Callers can tell the two apart.
  if (it == m_translations.end()) return {};
  return SearchLcidTable(txtId, it->second, lcid);
}

// Picks the child whose text serves as the TxtId: the first without LcId or with 1033, otherwise
// the last one of that name. Of children with 1031 and 1036 it takes 1036; once a child with 1033
// is among them, that one is taken.
pugi::xml_node MvXmlFormatterBase::GetTranslationKey(pugi::xml_node e, const char* name) {
  pugi::xml_node last;
  for (pugi::xml_node c = e.child(name); c; c = c.next_sibling(name)) {
    pugi::xml_attribute a = c.attribute("LcId");
    if (!a || a.as_int() == 1033) return c;
    last = c;
  }
  return last;
}

// Language choice over the texts written in the event source itself, used when the translation
// table has no entry. An exact match returns at once; otherwise the lowest rank wins, and among
// equal ranks the first child. For lcid 1031 with children 1033 and 2055 the ranks are 5 and 2, so
// 2055 is chosen.
pugi::xml_node MvXmlFormatterBase::SearchLCID(pugi::xml_node e, const char* name, unsigned lcid) {
  pugi::xml_node best;
  int bestRank = 99;
  unsigned prim = lcid & 0x3FF;
  for (pugi::xml_node c = e.child(name); c; c = c.next_sibling(name)) {
    pugi::xml_attribute a = c.attribute("LcId");
    int rank;
    if (!a) {
      rank = 3;
    } else {
      unsigned v = static_cast<unsigned>(a.as_int());
      if (v == lcid) return c;
      if (v == prim)
        rank = 1;
      else if ((v & 0x3FF) == prim)
        rank = 2;
      else if (v == 0)
        rank = 4;
      else if (v == 1033)
        rank = 5;
      else if (v == 1031)
        rank = 6;
      else
        rank = 7;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = c;
    }
  }
  return best;
}

std::string MvXmlFormatterBase::GetTranslation(pugi::xml_node e, const char* name, unsigned lcid,
                                               uint32_t hash) {
  // The text in the source doubles as the key into the translation table, so a loaded translation
  // takes precedence over the languages stored in the source.
  std::string key = Text(GetTranslationKey(e, name));
  if (lcid == 0) lcid = ProcessLcid();
  // Callers in this class already hold m_sourcesLock here. Code that needs both locks must keep
  // that order, sources first and translations second, or two threads could block each other.
  std::shared_lock<std::shared_mutex> g(m_translationsLock);
  if (!key.empty()) {
    auto it = m_translations.find(key);
    if (it != m_translations.end()) return SearchLcidTable(key, it->second, lcid);
  } else {
    // No key means the element is missing or empty. A nonzero hash then still finds a text by
    // hashing each loaded TxtId, which is how FormatMessageLocked can resolve an event id that no
    // event source describes.
    if (hash == 0) return {};
    for (const auto& [id, m] : m_translations)
      if (Fnv1a(id) == hash) return SearchLcidTable(id, m, lcid);
  }
  return Text(SearchLCID(e, name, lcid));
}

int32_t MvXmlFormatterBase::GetTranslations(pugi::xml_node e, const char* name, LcidTexts& out) {
  pugi::xml_node key = GetTranslationKey(e, name);
  if (!key) return MV_E_NOTFOUND;
  {
    std::shared_lock<std::shared_mutex> g(m_translationsLock);
    auto it = m_translations.find(Text(key));
    if (it != m_translations.end()) {
      for (const auto& [l, t] : it->second) out.emplace(l, t);
      // Added after the loop because emplace keeps what is there: the TxtId stands in as the 1033
      // text only when no 1033 translation was loaded.
      out.emplace(1033, it->first);
      return MV_S_OK;
    }
  }
  for (pugi::xml_node c = e.child(name); c; c = c.next_sibling(name)) {
    pugi::xml_attribute a = c.attribute("LcId");
    // A text with an explicit LcId overwrites an earlier one for that language, whereas one
    // without LcId counts as 1033 only while that slot is free.
    if (a)
      out[static_cast<uint32_t>(a.as_int())] = Text(c);
    else
      out.emplace(1033, Text(c));
  }
  return MV_S_OK;
}

std::string MvXmlFormatterBase::GetEventClassName(const std::string& cls, unsigned lcid) {
  // Held for the whole method because src points into data that the lock protects while the name
  // is being read.
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node src = SearchSource(cls);
  std::string name = src ? GetTranslation(src, "Name", lcid, 0) : std::string();
  // Providers are asked only while no name was found in the source. The first that returns 0 ends
  // the search, even if its name is empty.
  for (size_t i = 0; name.empty() && i < m_textProviders.size(); ++i) {
    std::string n;
    if (m_textProviders[i] && m_textProviders[i]->GetEventClassName(cls.c_str(), lcid, n) == 0) {
      name = n;
      break;
    }
  }
  // A fixed name for the ADS log class, used when neither a source nor a provider names it.
  if (name.empty() && GuidTextEquals(cls, kAdsLogClass)) name = "AdsLogMessage";
  if (name.empty()) {
    name =
        (src ? "No Name for event class (" : "Event class (") + cls + (src ? ")!" : ") not found!");
    // The limit of 259 bytes applies to this failure text, not to names that were found.
    if (name.size() > 259) name.resize(259);
  }
  return name;
}

int32_t MvXmlFormatterBase::GetEventClassNames(const std::string& cls, LcidTexts& names) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node src = SearchSource(cls);
  if (!src) return MV_ERROR_NOT_FOUND;
  return GetTranslations(src, "Name", names);
}

int32_t MvXmlFormatterBase::GetEventTexts(const std::string& cls, unsigned id, LcidTexts& t) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node ev = SearchEvent(SearchSource(cls), id);
  if (!ev) return MV_ERROR_NOT_FOUND;
  return GetTranslations(ev, "Message", t);
}

// Drops the status of the other overload, so an unknown event and an event without texts both come
// back as an empty map.
LcidTexts MvXmlFormatterBase::GetEventTexts(const std::string& cls, unsigned id) {
  LcidTexts t;
  GetEventTexts(cls, id, t);
  return t;
}

// ---- message texts ------------------------------------------------------------------------

std::string MvXmlFormatterBase::GetArgumentFormat(pugi::xml_node ev, size_t index) {
  for (pugi::xml_node f = ev.child("ParaFormat"); f; f = f.next_sibling("ParaFormat")) {
    pugi::xml_attribute a = f.attribute("ParaNo");
    // ParaNo counts from 1 while index counts from 0: the format for index 0 is the one with
    // ParaNo 1.
    if (a && static_cast<long long>(a.as_int()) == static_cast<long long>(index) + 1)
      return Text(f);
  }
  return {};
}

namespace {

std::string Prefix(uint32_t eventId) {
  char b[16];
  // Shows the low 16 bits with at least four digits, so event id 0x12345678 gives "(0x5678) " and
  // 26 gives "(0x001A) ".
  std::snprintf(b, sizeof(b), "(0x%.4X) ", eventId & 0xFFFF);
  return b;
}

// Replaces whole-number printf placeholders "%<n>" (so %1 never matches the start of %10).
bool ReplacePrintf(std::string& msg, size_t n, const std::function<std::string()>& text) {
  std::string ph = "%" + std::to_string(n);
  bool found = false;
  std::string value;
  size_t pos = 0;
  while ((pos = msg.find(ph, pos)) != std::string::npos) {
    size_t after = pos + ph.size();
    if (after < msg.size() && std::isdigit(static_cast<unsigned char>(msg[after]))) {
      pos = after;
      continue;
    }
    // The value is produced on the first real hit only, so an argument that is not mentioned is
    // never formatted here, and a repeated placeholder reuses it.
    if (!found) value = text();
    found = true;
    msg.replace(pos, ph.size(), value);
    // Continues behind the inserted value; a value that contains the placeholder itself would
    // otherwise be replaced without end.
    pos += value.size();
  }
  return found;
}

}  // namespace

void MvXmlFormatterBase::FormatMessageString(const MvEventKey& key, std::string& msg,
                                             pugi::xml_node ev, unsigned lcid) {
  FillPlaceholders(key, msg, ev, EventArgumentList(), lcid, true);
}

void MvXmlFormatterBase::FormatMessageString(const MvEventKey& key, std::string& msg,
                                             pugi::xml_node ev, const EventArgumentList& args,
                                             unsigned lcid, bool hide) {
  if (!args.empty()) FillPlaceholders(key, msg, ev, args, lcid, hide);
}

// Runs one round per argument and accepts both placeholder styles, %n counting from 1 and {n} from
// 0. With the arguments X and 5, "Axis %1 at {1}" becomes "Axis X at {1}" in the first round and
// "Axis X at 5" in the second. A third argument 7 has no placeholder and appends " (7)" unless
// hide is set.
void MvXmlFormatterBase::FillPlaceholders(const MvEventKey& key, std::string& msg,
                                          pugi::xml_node ev, const EventArgumentList& args,
                                          unsigned lcid, bool hide) {
  const std::string cls = StringHelpers::GuidToString(key.eventClass, StringHelpers::Upper);
  // Without arguments only the named placeholders are filled, in one pass.
  size_t rounds = args.empty() ? 1 : args.size();
  for (size_t i = 0; i < rounds; ++i) {
    bool used = false;
    const EventArgument* arg = args.empty() ? nullptr : args[i].get();
    if (arg != nullptr) {
      used = ReplacePrintf(
          msg, i + 1, [&] { return arg->GetString(lcid, GetArgumentFormat(ev, i), PrintfStyle); });
    }
    size_t pos = 0;
    while (true) {
      size_t open = msg.find('{', pos);
      if (open == std::string::npos) break;
      size_t close = msg.find('}', open + 1);
      if (close == std::string::npos) break;
      std::string ph = msg.substr(open, close - open + 1);
      StringHelpers::Trim(ph);
      std::string inner = ph.substr(1, ph.size() - 2);
      size_t comma = inner.find(',');
      // Everything after the first comma is the format, passed on unchanged; further commas belong
      // to it.
      std::string num = comma == std::string::npos ? inner : inner.substr(0, comma);
      std::string fmt = comma == std::string::npos ? std::string() : inner.substr(comma + 1);
      std::string repl;
      bool replace = false;
      char* end = nullptr;
      unsigned long v = std::strtoul(num.c_str(), &end, 10);
      // An empty number counts as 0, so "{}" names the first argument. The digit check rejects the
      // signs and leading blanks that strtoul would accept, and the end check rejects text such as
      // "12x".
      bool whole = num.empty() || (end == num.c_str() + num.size() &&
                                   std::isdigit(static_cast<unsigned char>(num[0])));
      if (arg != nullptr && whole && v == i) {
        repl = arg->GetString(lcid, fmt, DotNetStyle);
        replace = used = true;
      } else if (Lower(num) == "eventid") {
        repl = ToString<unsigned int>(key.eventId, fmt, lcid);
        replace = true;
      } else if (Lower(num) == "eventclass") {
        repl = cls;
        replace = true;
      }
      if (replace) {
        msg.replace(open, close - open + 1, repl);
        // Resuming behind the inserted text keeps this round from reading braces inside the value
        // as placeholders. Groups that are not replaced are skipped and stay in the message for a
        // later round.
        pos = open + repl.size();
      } else {
        pos = close + 1;
      }
    }
    if (arg != nullptr && !used && !hide)
      msg += " (" + arg->GetString(lcid, std::string(), PrintfStyle) + ")";
  }
}

std::string MvXmlFormatterBase::GetMessageString(const MvEventKey& key,
                                                 const MvEventArguments& args, const void* base,
                                                 size_t baseSize, unsigned lcid) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  return FormatMessageLocked(key, args, base, baseSize, lcid);
}

// The caller must hold m_sourcesLock. DeserializeEventArguments receives this object during that
// time, so a text it asks for has to come from GetLocalizationTextLocked: locking a
// std::shared_mutex again on the same thread is undefined.
std::string MvXmlFormatterBase::FormatMessageLocked(const MvEventKey& key,
                                                    const MvEventArguments& args, const void* base,
                                                    size_t baseSize, unsigned lcid) {
  const std::string cls = StringHelpers::GuidToString(key.eventClass, StringHelpers::Upper);
  if (GuidTextEquals(cls, kAdsLogClass) && args.count != 0) {
    std::string r;
    // The arguments are the message here, joined without separators and without any lookup in the
    // sources.
    for (const auto& a : DeserializeEventArguments(this, key, args, base, baseSize))
      r += a->GetString(lcid, std::string(), PrintfStyle);
    return r;
  }
  pugi::xml_node src = SearchSource(cls);
  pugi::xml_node ev = SearchEvent(src, key.eventId);
  // The event id doubles as the hash, so a text may be found although src and ev are null. The
  // property lookups below then yield null nodes, which read as false.
  std::string text = GetTranslation(ev, "Message", lcid, key.eventId);
  bool display = false, hide = false;
  if (!text.empty()) {
    display = GetPropertyValue(src, "DisplayTxtId").text().as_bool();
    hide = GetPropertyValue(src, "HideNeedlessArguments").text().as_bool();
  } else {
    for (IMvTextProvider* p : m_textProviders) {
      if (p == nullptr) continue;
      std::string t;
      if (p->GetEventText(cls.c_str(), key.eventId, lcid, t) != 0) continue;
      text = t;
      for (const auto& prop : p->GetClassProperties(cls.c_str())) {
        if (prop.Name == "DisplayTxtId") display = Truthy(prop.Value);
        if (prop.Name == "HideNeedlessArguments") hide = Truthy(prop.Value);
      }
      // The first provider that returns 0 decides, together with its properties. If its text is
      // empty, the failure text below is used and later providers are not asked.
      break;
    }
  }
  if (!text.empty()) {
    if (display) text = Prefix(key.eventId) + text;
    if (args.count != 0) {
      auto list = DeserializeEventArguments(this, key, args, base, baseSize);
      FormatMessageString(key, text, ev, list, lcid, hide);
    } else {
      FormatMessageString(key, text, ev, lcid);
    }
    return text;
  }
  char b[160];
  // The failure text names the class only when the class itself is unknown. The arguments are
  // appended afterwards so that their values still reach the reader.
  if (!src)
    std::snprintf(b, sizeof(b), "EventClass not found! ==> EventClass = %s, EventId = %u",
                  cls.c_str(), key.eventId);
  else
    std::snprintf(b, sizeof(b), "EventText not found! ==> EventId = %u", key.eventId);
  text = b;
  if (args.count != 0)
    for (const auto& a : DeserializeEventArguments(this, key, args, base, baseSize))
      text += " (" + a->GetString(lcid, std::string(), PrintfStyle) + ")";
  return text;
}

std::string MvXmlFormatterBase::GetLocalizationText(const std::string& cls, unsigned id,
                                                    unsigned lcid) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  return LocalizationText(cls, id, lcid);
}

// For callers that already hold m_sourcesLock; GetLocalizationText is the entry that takes it.
std::string MvXmlFormatterBase::GetLocalizationTextLocked(const std::string& cls, unsigned id,
                                                          unsigned lcid) {
  return LocalizationText(cls, id, lcid);
}

// Returns the raw message with its placeholders unfilled. Hash 0 is passed, so unlike
// FormatMessageLocked it does not try to match the event id against hashed TxtIds.
std::string MvXmlFormatterBase::LocalizationText(const std::string& cls, unsigned id,
                                                 unsigned lcid) {
  pugi::xml_node src = SearchSource(cls);
  std::string text = GetTranslation(SearchEvent(src, id), "Message", lcid, 0);
  bool display = false;
  if (!text.empty()) {
    display = GetPropertyValue(src, "DisplayTxtId").text().as_bool();
  } else {
    for (IMvTextProvider* p : m_textProviders) {
      if (p == nullptr) continue;
      std::string t;
      if (p->GetEventText(cls.c_str(), id, lcid, t) != 0) continue;
      text = t;
      display = Truthy(p->GetClassPropertyValue(cls.c_str(), "DisplayTxtId"));
      break;
    }
  }
  if (text.empty()) return "!not found!";
  return display ? Prefix(id) + text : text;
}

// ---- class texts --------------------------------------------------------------------------

pugi::xml_node MvXmlFormatterBase::GetPropertyValue(pugi::xml_node src, const char* name) {
  // Takes the first Property whose Name text matches exactly. The result is null when the property
  // or its Value is absent, which callers read as false or empty.
  for (pugi::xml_node p = src.child("Property"); p; p = p.next_sibling("Property"))
    if (Text(p.child("Name")) == name) return p.child("Value");
  return {};
}

int32_t MvXmlFormatterBase::GetCauseRemedy(const std::string& cls, unsigned id, unsigned lcid,
                                           std::vector<CauseRemedy>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node ev = SearchEvent(SearchSource(cls), id);
  // Once the event is in a source, the providers are not asked, even if it has no CauseRemedy. The
  // status is MV_S_OK either way, so callers have to look at the list, to which entries are
  // appended.
  if (ev) {
    for (pugi::xml_node c = ev.child("CauseRemedy"); c; c = c.next_sibling("CauseRemedy")) {
      CauseRemedy r{c.attribute("Idx").value(), GetTranslation(c, "Cause", lcid, 0),
                    GetTranslation(c, "Remedy", lcid, 0)};
      // One of the two texts is enough to keep an entry; it is dropped only when both are empty.
      if (!r.Cause.empty() || !r.Remedy.empty()) list.push_back(r);
    }
    return MV_S_OK;
  }
  for (IMvTextProvider* p : m_textProviders)
    if (p && p->GetCauseRemedy(cls.c_str(), id, lcid, list) == 0) break;
  return MV_S_OK;
}

bool MvXmlFormatterBase::GetCauseRemedyDefinition(const std::string& cls, unsigned id,
                                                  std::vector<CauseRemedyDefinition>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node ev = SearchEvent(SearchSource(cls), id);
  if (!ev) return false;
  for (pugi::xml_node c = ev.child("CauseRemedy"); c; c = c.next_sibling("CauseRemedy")) {
    CauseRemedyDefinition d;
    d.Idx = c.attribute("Idx").value();
    // The statuses are ignored on purpose of the result: a missing Cause or Remedy leaves that map
    // empty and the entry is still added.
    GetTranslations(c, "Cause", d.Cause);
    GetTranslations(c, "Remedy", d.Remedy);
    list.push_back(std::move(d));
  }
  // Looks at the whole list, so entries the caller passed in count as well. Pass an empty list to
  // learn whether this event has any.
  return !list.empty();
}

namespace {

// The child `name` of `parent` whose attribute Id is `id`; null when there is none.
pugi::xml_node ChildWithId(pugi::xml_node parent, const char* name, const std::string& id) {
  for (pugi::xml_node c = parent.child(name); c; c = c.next_sibling(name))
    if (c.attribute("Id") && std::string(c.attribute("Id").value()) == id) return c;
  return {};
}

// A detail that refers to a DetailSource of the event source by its SourceId: that DetailSource
// (which gives the name) and the element that gives the text and comment (the DetailSource's
// Detail that the detail's Id names, else the detail itself). False when one is missing.
bool ReferredDetail(pugi::xml_node src, pugi::xml_node d, pugi::xml_node& ds,
                    pugi::xml_node& from) {
  pugi::xml_node sid = d.child("SourceId");
  if (!sid) return false;
  ds = ChildWithId(src, "DetailSource", Text(sid));
  if (!ds) return false;
  from = d;
  // An Id that names no Detail of the DetailSource makes the whole reference fail; it does not
  // fall back to the detail's own text.
  if (pugi::xml_node id = d.child("Id")) from = ChildWithId(ds, "Detail", Text(id));
  return static_cast<bool>(from);
}

}  // namespace

bool MvXmlFormatterBase::GetDetail(pugi::xml_node src, pugi::xml_node d, unsigned lcid,
                                   Detail& out) {
  if (!d || !d.first_child()) return false;
  // A Name of its own makes the detail self-contained, and a SourceId next to it is then not
  // looked at.
  if (d.child("Name")) {
    out = {GetTranslation(d, "Name", lcid, 0), GetTranslation(d, "Text", lcid, 0),
           GetTranslation(d, "Comment", lcid, 0)};
    return true;
  }
  pugi::xml_node ds, from;
  if (!ReferredDetail(src, d, ds, from)) return false;
  out = {GetTranslation(ds, "Name", lcid, 0), GetTranslation(from, "Text", lcid, 0),
         GetTranslation(from, "Comment", lcid, 0)};
  return true;
}

bool MvXmlFormatterBase::GetDetailDefinition(pugi::xml_node src, pugi::xml_node d,
                                             DetailDefinition& out) {
  if (!d || !d.first_child()) return false;
  // Both nodes start as the detail itself, which is right when it has its own Name. ReferredDetail
  // runs only without one and then redirects them to the DetailSource and to the element with the
  // text.
  pugi::xml_node name = d, from = d;
  if (!d.child("Name") && !ReferredDetail(src, d, name, from)) return false;
  GetTranslations(name, "Name", out.Name);
  GetTranslations(from, "Text", out.Text);
  GetTranslations(from, "Comment", out.Comment);
  return true;
}

int32_t MvXmlFormatterBase::GetEventClassDetails(const std::string& cls, unsigned lcid,
                                                 std::vector<Detail>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node src = SearchSource(cls);
  if (src) {
    for (pugi::xml_node d = src.child("Detail"); d; d = d.next_sibling("Detail")) {
      Detail x;
      // Details that are empty or whose reference cannot be resolved are left out without an
      // error.
      if (GetDetail(src, d, lcid, x)) list.push_back(x);
    }
    return MV_S_OK;
  }
  for (IMvTextProvider* p : m_textProviders)
    if (p && p->GetEventClassDetails(cls.c_str(), lcid, list) == 0) break;
  return MV_S_OK;
}

int32_t MvXmlFormatterBase::GetEventDetails(const std::string& cls, unsigned id, unsigned lcid,
                                            std::vector<Detail>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  // The source is kept besides the event because a SourceId in an event's Detail refers to a
  // DetailSource at class level.
  pugi::xml_node src = SearchSource(cls);
  pugi::xml_node ev = SearchEvent(src, id);
  if (ev) {
    for (pugi::xml_node d = ev.child("Detail"); d; d = d.next_sibling("Detail")) {
      Detail x;
      if (GetDetail(src, d, lcid, x)) list.push_back(x);
    }
    return MV_S_OK;
  }
  for (IMvTextProvider* p : m_textProviders)
    if (p && p->GetEventDetails(cls.c_str(), id, lcid, list) == 0) break;
  return MV_S_OK;
}

bool MvXmlFormatterBase::GetEventClassDetailsDefinition(const std::string& cls,
                                                        std::vector<DetailDefinition>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node src = SearchSource(cls);
  if (!src) return false;
  for (pugi::xml_node d = src.child("Detail"); d; d = d.next_sibling("Detail")) {
    DetailDefinition x;
    if (GetDetailDefinition(src, d, x)) list.push_back(std::move(x));
  }
  return !list.empty();
}

bool MvXmlFormatterBase::GetEventDetailsDefinition(const std::string& cls, unsigned id,
                                                   std::vector<DetailDefinition>& list) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  pugi::xml_node src = SearchSource(cls);
  pugi::xml_node ev = SearchEvent(src, id);
  // An unknown class ends here too, since SearchEvent returns null for a null source.
  if (!ev) return false;
  for (pugi::xml_node d = ev.child("Detail"); d; d = d.next_sibling("Detail")) {
    DetailDefinition x;
    if (GetDetailDefinition(src, d, x)) list.push_back(std::move(x));
  }
  return !list.empty();
}

// Reads the event source alone and does not ask the text providers, so a class that only a
// provider knows gives an empty list. Missing children of a Property become empty strings.
std::vector<PropertyType> MvXmlFormatterBase::GetClassProperties(const std::string& cls) {
  std::shared_lock<std::shared_mutex> g(m_sourcesLock);
  std::vector<PropertyType> r;
  pugi::xml_node src = SearchSource(cls);
  for (pugi::xml_node p = src.child("Property"); p; p = p.next_sibling("Property"))
    r.push_back({Text(p.child("Name")), Text(p.child("Value")), Text(p.child("Comment"))});
  return r;
}

}  // namespace MvEventLoggerCommon
