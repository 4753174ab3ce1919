// MvXmlFormatter: the event logger's text service (IMvFormatter). It finds the "Source" element
// of an event class in the event-message files (location files first, then the EventMessages
// folder, then the boot project's files), keeps what it found in the source cache, remembers
// which classes came from the boot project or from resource files loaded over ADS (volatile
// classes), loads the translation files, and renders classes and translations as XML for
// clients.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "eventlogger/texts/MvXmlFormatterBase.h"

namespace MvEventLoggerUm {

using namespace MvEventLoggerCommon;

// The folders the formatter reads, as the logger's registry access reports them. A folder whose
// read failed is passed with its flag false.
struct MvFormatterFolders {
  bool haveResource = false;
  std::string resource;
  bool haveBootProject = false;
  std::string bootProject;
  std::string target;
  std::string eventMessages;
};

class MvXmlFormatter : public MvXmlFormatterBase, public IMvFormatter {
 public:
  explicit MvXmlFormatter(const MvFormatterFolders& folders);
  ~MvXmlFormatter() override;

  uint32_t MvAddRef() override;
  int32_t MvQueryInterface(const _GUID& iid, void** out) override;
  uint32_t MvRelease() override;

  std::string GetTranslation(const std::string& txtId, unsigned lcid) override {
    return MvXmlFormatterBase::GetTranslation(txtId, lcid);
  }
  std::string GetLocalizationText(const std::string& cls, unsigned id, unsigned lcid) override {
    return MvXmlFormatterBase::GetLocalizationText(cls, id, lcid);
  }
  std::string GetMessageString(const MvEventKey& key, const MvEventArguments& args,
                               const void* base, size_t baseSize, unsigned lcid) override {
    return MvXmlFormatterBase::GetMessageString(key, args, base, baseSize, lcid);
  }
  std::string GetEventClassName(const std::string& cls, unsigned lcid) override {
    return MvXmlFormatterBase::GetEventClassName(cls, lcid);
  }
  int32_t IsVolatile(const std::string& cls, bool& isVolatile) override;
  int32_t GetEventClassNames(const std::string& cls, LcidTexts& names) override {
    return MvXmlFormatterBase::GetEventClassNames(cls, names);
  }
  LcidTexts GetEventClassNames(const MvEventKey& key);
  int32_t GetEventTexts(const std::string& cls, unsigned id, LcidTexts& texts) override {
    return MvXmlFormatterBase::GetEventTexts(cls, id, texts);
  }
  int32_t RegisterTextProvider(IMvTextProvider* p) override {
    return MvXmlFormatterBase::RegisterTextProvider(p);
  }
  int32_t UnregisterTextProvider(IMvTextProvider* p) override {
    return MvXmlFormatterBase::UnregisterTextProvider(p);
  }
  int32_t GetCauseRemedy(const std::string& cls, unsigned id, unsigned lcid,
                         std::vector<CauseRemedy>& list) override {
    return MvXmlFormatterBase::GetCauseRemedy(cls, id, lcid, list);
  }
  bool GetCauseRemedyDefinition(const std::string& cls, unsigned id,
                                std::vector<CauseRemedyDefinition>& list) override {
    return MvXmlFormatterBase::GetCauseRemedyDefinition(cls, id, list);
  }
  int32_t GetEventClassDetails(const std::string& cls, unsigned lcid,
                               std::vector<Detail>& list) override {
    return MvXmlFormatterBase::GetEventClassDetails(cls, lcid, list);
  }
  bool GetEventClassDetailsDefinition(const std::string& cls,
                                      std::vector<DetailDefinition>& list) override {
    return MvXmlFormatterBase::GetEventClassDetailsDefinition(cls, list);
  }
  int32_t GetEventDetails(const std::string& cls, unsigned id, unsigned lcid,
                          std::vector<Detail>& list) override {
    return MvXmlFormatterBase::GetEventDetails(cls, id, lcid, list);
  }
  bool GetEventDetailsDefinition(const std::string& cls, unsigned id,
                                 std::vector<DetailDefinition>& list) override {
    return MvXmlFormatterBase::GetEventDetailsDefinition(cls, id, list);
  }
  int32_t ClearSourceCache() override;
  void ClearResourceCache(ICommandResponse* response) override;
  void LoadResourceFile(ICommandResponse* response, const char* path, size_t length) override;
  void UnloadResourceFile(ICommandResponse* response, const char* path, size_t length) override;
  std::string GetResourceString(const char* name, int64_t number, const AdsLogHeader* header,
                                size_t size) override;
  std::vector<PropertyType> GetClassProperties(const std::string& cls) override {
    return MvXmlFormatterBase::GetClassProperties(cls);
  }
  bool SerializeEventClass(const _GUID& cls, IXmlWriter* writer) override;
  void SerializeTranslations(IXmlWriter* writer) override;
  void LoadTranslationsAsync() override;
  void Init(IMvEventPublisher* publisher) override { m_publisher = publisher; }

  pugi::xml_node SearchSource(const std::string& cls) override;
  void LoadTranslations();

 protected:
  bool LoadXmlDocument(const std::string& path, pugi::xml_document& doc);
  void MakeAbsPath(const std::string& folder, pugi::xml_document& doc);
  int32_t InitSourceLocation(const std::string& resourceFolder);
  void AddUserEventSourceLocations(const std::string& bootFolder);
  std::string GetLocationPath(const std::string& cls);
  pugi::xml_node SearchPortEvents(const std::string& cls);
  pugi::xml_node SearchEventSource(const std::string& path, const std::string& cls);
  pugi::xml_node SearchEventSourceInFolder(const std::string& folder, const std::string& cls);
  // Looks the header's message id up in an ADS log message text file (`size` bytes of message
  // at `header`); true with the text filled from the message's arguments, false with the
  // failure text of the ADS log formatter (missing file or id).
  virtual bool LoadAdsLogString(const std::string& file, const AdsLogHeader& header, size_t size,
                                std::string& text);

 private:
  // The path of a resource request: an absolute path as given, any other in the boot-project
  // folder.
  std::string ResourcePath(const char* data, size_t length) const;
  void ErrorAnswer(ICommandResponse* response, const std::string& path,
                   const pugi::xml_parse_result& r);

  volatile ULONG m_refCount = 0;
  pugi::xml_document m_locations;
  std::string m_resourceFolder, m_bootFolder, m_targetFolder;
  std::string m_currentFile, m_configModeFile;
  std::string m_eventMessagesFolder;
  IMvEventPublisher* m_publisher = nullptr;
  std::vector<std::string> m_volatileClasses;
};

}  // namespace MvEventLoggerUm
