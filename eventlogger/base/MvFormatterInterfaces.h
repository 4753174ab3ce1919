// Interfaces around the event logger's text service: the formatter itself (IMvFormatter), the
// fallback text sources it asks (IMvTextProvider), the receiver of XML text (IXmlWriter), the
// deferred answer of a request and the publisher come from their own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "eventlogger/base/ICommandResponse.h"
#include "eventlogger/base/IMvEventPublisher.h"
#include "eventlogger/base/MvClassTexts.h"
#include "eventlogger/base/MvEventEntity.h"
#include "eventlogger/base/MvEventKey.h"
#include "eventlogger/base/MvUnknown.h"

struct AdsLogHeader;

namespace MvEventLoggerCommon {

inline constexpr _GUID IID_IMvFormatter{
    0x47a9344d, 0x4e69, 0x4728, {0xa1, 0x84, 0xf9, 0x13, 0xa1, 0xe4, 0x4d, 0x44}};
inline constexpr _GUID IID_IMvTextProvider{
    0x02e4f4e2, 0x4eb9, 0x459f, {0xb0, 0xbe, 0x9a, 0x29, 0x58, 0xe5, 0x53, 0xea}};

constexpr int32_t MV_E_NOTFOUND = static_cast<int32_t>(0x9811070C);       // ADS 1804
constexpr int32_t MV_E_ALREADYEXISTS = static_cast<int32_t>(0x9811070F);  // ADS 1807
constexpr int32_t MV_ERROR_NOT_FOUND = 1168;

// Receives XML text in one or more consecutive chunks.
class IXmlWriter {
 public:
  virtual void Write(const char* data, size_t size) = 0;

 protected:
  ~IXmlWriter() = default;
};

// A fallback source of class texts (the history database), asked when no file knows a class.
class IMvTextProvider : public IMvUnknown {
 public:
  virtual int32_t GetEventClassName(const char* cls, unsigned lcid, std::string& name) = 0;
  virtual int32_t GetEventText(const char* cls, unsigned eventId, unsigned lcid,
                               std::string& text) = 0;
  virtual int32_t GetCauseRemedy(const char* cls, unsigned eventId, unsigned lcid,
                                 std::vector<CauseRemedy>& list) = 0;
  virtual int32_t GetEventClassDetails(const char* cls, unsigned lcid,
                                       std::vector<Detail>& list) = 0;
  virtual int32_t GetEventDetails(const char* cls, unsigned eventId, unsigned lcid,
                                  std::vector<Detail>& list) = 0;
  virtual std::vector<PropertyType> GetClassProperties(const char* cls) = 0;
  virtual std::string GetClassPropertyValue(const char* cls, const char* name) = 0;
  virtual bool SerializeEventClass(const char* cls, IXmlWriter* writer) = 0;

 protected:
  ~IMvTextProvider() = default;
};

// The event logger's text service. Class GUIDs are braced GUID texts; `base` and `baseSize`
// give the record (or request payload) that holds an argument block, which is read only within
// it.
class IMvFormatter : public IMvUnknown {
 public:
  virtual std::string GetTranslation(const std::string& txtId, unsigned lcid) = 0;
  virtual std::string GetLocalizationText(const std::string& cls, unsigned eventId,
                                          unsigned lcid) = 0;
  virtual std::string GetMessageString(const MvEventKey& key, const MvEventArguments& args,
                                       const void* base, size_t baseSize, unsigned lcid) = 0;
  virtual std::string GetEventClassName(const std::string& cls, unsigned lcid) = 0;
  virtual int32_t IsVolatile(const std::string& cls, bool& isVolatile) = 0;
  virtual int32_t GetEventClassNames(const std::string& cls, LcidTexts& names) = 0;
  virtual int32_t GetEventTexts(const std::string& cls, unsigned eventId, LcidTexts& texts) = 0;
  virtual int32_t RegisterTextProvider(IMvTextProvider* provider) = 0;
  virtual int32_t UnregisterTextProvider(IMvTextProvider* provider) = 0;
  virtual int32_t GetCauseRemedy(const std::string& cls, unsigned eventId, unsigned lcid,
                                 std::vector<CauseRemedy>& list) = 0;
  virtual bool GetCauseRemedyDefinition(const std::string& cls, unsigned eventId,
                                        std::vector<CauseRemedyDefinition>& list) = 0;
  virtual int32_t GetEventClassDetails(const std::string& cls, unsigned lcid,
                                       std::vector<Detail>& list) = 0;
  virtual bool GetEventClassDetailsDefinition(const std::string& cls,
                                              std::vector<DetailDefinition>& list) = 0;
  virtual int32_t GetEventDetails(const std::string& cls, unsigned eventId, unsigned lcid,
                                  std::vector<Detail>& list) = 0;
  virtual bool GetEventDetailsDefinition(const std::string& cls, unsigned eventId,
                                         std::vector<DetailDefinition>& list) = 0;
  virtual int32_t ClearSourceCache() = 0;
  virtual void ClearResourceCache(ICommandResponse* response) = 0;
  virtual void LoadResourceFile(ICommandResponse* response, const char* path, size_t length) = 0;
  virtual void UnloadResourceFile(ICommandResponse* response, const char* path, size_t length) = 0;
  virtual std::string GetResourceString(const char* name, int64_t number,
                                        const AdsLogHeader* header, size_t size) = 0;
  virtual std::vector<PropertyType> GetClassProperties(const std::string& cls) = 0;
  virtual bool SerializeEventClass(const _GUID& cls, IXmlWriter* writer) = 0;
  virtual void SerializeTranslations(IXmlWriter* writer) = 0;
  virtual void LoadTranslationsAsync() = 0;
  virtual void Init(IMvEventPublisher* publisher) = 0;

 protected:
  ~IMvFormatter() = default;
};

}  // namespace MvEventLoggerCommon
