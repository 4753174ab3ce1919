// MvXmlFormatterBase: the shared part of the event logger's text service. It owns the source
// cache (copies of the "Source" elements found for event classes, one document per class so that
// an addition never touches an element a reader is walking), the translation table with its
// language fallback, the text provider list, and the lookups built on them: names and texts by
// language, causes, remedies, details, properties, and message formatting with arguments.
//
// Locks, always taken in this order: sources lock (shared by readers for the whole use of an
// element, exclusive for removals), search lock (searches, additions, the volatile class list),
// translations lock. The cache index itself is guarded by a short inner mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "eventlogger/texts/EventArguments.h"
#include "eventlogger/base/MvFormatterInterfaces.h"

namespace MvEventLoggerCommon {

class MvXmlFormatterBase {
 public:
  MvXmlFormatterBase();
  virtual ~MvXmlFormatterBase();
  MvXmlFormatterBase(const MvXmlFormatterBase&) = delete;
  MvXmlFormatterBase& operator=(const MvXmlFormatterBase&) = delete;

  // Text of an ADS log message from the resource files (`size` bytes at `header`).
  virtual std::string GetResourceString(const char* name, int64_t number,
                                        const AdsLogHeader* header, size_t size) = 0;
  // The Source element of a class in the source cache (searching the files on a miss), or an
  // empty node. Callers hold the sources lock shared while they use it.
  virtual pugi::xml_node SearchSource(const std::string& cls) = 0;
  LcidTexts GetEventTexts(const std::string& cls, unsigned eventId);
  // Formats an ADS log message text with its packed arguments (`length` bytes at `args`).
  virtual std::string FormatAdsLogMessage(const char* format, uint32_t length, const void* args);

  static pugi::xml_node SearchEvent(pugi::xml_node source, uint32_t eventId);
  static uint32_t XmlGetUlong(pugi::xml_node element, uint32_t def);
  static bool GuidTextEquals(const std::string& a, const std::string& b);

  // Translations.
  std::string GetTranslation(const std::string& txtId, unsigned lcid);
  std::string GetTranslation(pugi::xml_node element, const char* name, unsigned lcid,
                             uint32_t hash);
  int32_t GetTranslations(pugi::xml_node element, const char* name, LcidTexts& out);
  static pugi::xml_node GetTranslationKey(pugi::xml_node element, const char* name);
  static pugi::xml_node SearchLCID(pugi::xml_node element, const char* name, unsigned lcid);
  std::string GetEventClassName(const std::string& cls, unsigned lcid);
  int32_t GetEventClassNames(const std::string& cls, LcidTexts& names);
  int32_t GetEventTexts(const std::string& cls, unsigned eventId, LcidTexts& texts);
  // Merges the "Translations" of a document; the caller holds the translations lock exclusive.
  bool LoadTranslationsFromDocument(const pugi::xml_document& doc);
  bool LoadTranslationsFromFile(const std::string& path);
  void LoadTranslationsFromFolder(const std::string& folder, std::string extension);
  static unsigned ProcessLcid();

  // Message texts.
  std::string GetMessageString(const MvEventKey& key, const MvEventArguments& args,
                               const void* base, size_t baseSize, unsigned lcid);
  std::string GetLocalizationText(const std::string& cls, unsigned eventId, unsigned lcid);
  // The same for a caller that already holds the sources lock (event-reference arguments).
  std::string GetLocalizationTextLocked(const std::string& cls, unsigned eventId, unsigned lcid);
  void FormatMessageString(const MvEventKey& key, std::string& message, pugi::xml_node event,
                           const MvEventArgDeserialization::EventArgumentList& args, unsigned lcid,
                           bool hide);
  void FormatMessageString(const MvEventKey& key, std::string& message, pugi::xml_node event,
                           unsigned lcid);
  static std::string GetArgumentFormat(pugi::xml_node event, size_t index);

  // Class texts.
  int32_t GetCauseRemedy(const std::string& cls, unsigned eventId, unsigned lcid,
                         std::vector<CauseRemedy>& list);
  bool GetCauseRemedyDefinition(const std::string& cls, unsigned eventId,
                                std::vector<CauseRemedyDefinition>& list);
  int32_t GetEventClassDetails(const std::string& cls, unsigned lcid, std::vector<Detail>& list);
  bool GetEventClassDetailsDefinition(const std::string& cls, std::vector<DetailDefinition>& list);
  int32_t GetEventDetails(const std::string& cls, unsigned eventId, unsigned lcid,
                          std::vector<Detail>& list);
  bool GetEventDetailsDefinition(const std::string& cls, unsigned eventId,
                                 std::vector<DetailDefinition>& list);
  std::vector<PropertyType> GetClassProperties(const std::string& cls);
  static pugi::xml_node GetPropertyValue(pugi::xml_node source, const char* name);
  bool GetDetail(pugi::xml_node source, pugi::xml_node detail, unsigned lcid, Detail& out);
  bool GetDetailDefinition(pugi::xml_node source, pugi::xml_node detail, DetailDefinition& out);

  int32_t RegisterTextProvider(IMvTextProvider* provider);
  int32_t UnregisterTextProvider(IMvTextProvider* provider);

 protected:
  using TranslationTable =
      std::unordered_map<std::string, std::unordered_map<uint32_t, std::string>>;

  // Cache access; the caller holds the search lock for additions and both outer locks for
  // removals.
  pugi::xml_node CacheFind(const std::string& cls) const;
  pugi::xml_node CacheAdd(pugi::xml_node source);
  bool CacheRemove(const std::string& cls);
  void CacheClear();
  std::vector<pugi::xml_node> CacheSources() const;

  // Without arguments only {eventId} and {eventClass} are filled.
  void FillPlaceholders(const MvEventKey& key, std::string& message, pugi::xml_node event,
                        const MvEventArgDeserialization::EventArgumentList& args, unsigned lcid,
                        bool hide);
  std::string LocalizationText(const std::string& cls, unsigned eventId, unsigned lcid);
  std::string FormatMessageLocked(const MvEventKey& key, const MvEventArguments& args,
                                  const void* base, size_t baseSize, unsigned lcid);

  std::shared_mutex m_sourcesLock;  // guards the cached Source elements while one is in use
  std::mutex m_searchLock;  // guards searches, cache additions and the volatile class list
  std::vector<IMvTextProvider*> m_textProviders;
  std::shared_mutex m_translationsLock;  // guards m_translations
  TranslationTable m_translations;

 private:
  mutable std::mutex m_cacheLock;  // guards m_cache, the cache index
  struct CachedSource {
    std::string key;  // lower-cased GUID text
    std::unique_ptr<pugi::xml_document> doc;
  };
  std::vector<CachedSource> m_cache;
};

}  // namespace MvEventLoggerCommon
