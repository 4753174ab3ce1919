// Feeds arbitrary bytes as an event-message file: the boot project's current file, a resource
// file loaded over ADS and a translation file. Every lookup, the translation load and both XML
// payloads run over what was read; the temporary folder is removed afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlogger/texts/MvXmlFormatter.h"

using namespace MvEventLoggerCommon;

namespace {

// Discards the text and adds up only its length, so the serializers run in full without their
// output being kept.
struct Sink : IXmlWriter {
  void Write(const char*, size_t n) override { total += n; }
  size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // mkdtemp overwrites the X's in place, so this must be a writable array; each run gets a folder
  // of its own.
  char tmpl[] = "/tmp/mvmsgfuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  std::string root = tmpl;
  // Creates boot and Translations in one call; fopen makes no folders, so this has to come first.
  std::filesystem::create_directories(root + "/boot/Translations");
  for (const char* name : {"/boot/CurrentEventMessages.xml", "/boot/Translations/t.xml"}) {
    FILE* f = std::fopen((root + name).c_str(), "wb");
    if (f) {
      std::fwrite(data, 1, size, f);
      std::fclose(f);
    }
  }
  {
    // This scope destroys the formatter before its folder is removed below.
    MvEventLoggerUm::MvFormatterFolders fo;
    fo.haveResource = fo.haveBootProject = true;
    fo.resource = root + "/res";
    fo.bootProject = root + "/boot";
    MvEventLoggerUm::MvXmlFormatter fmt(fo);
    fmt.LoadTranslationsAsync();
    // The input is parsed here a second time to get class and event ids that occur in it, so the
    // lookups ask for keys from the same bytes. The parse result is ignored: without an
    // MvEventSources root the loop just runs zero times.
    pugi::xml_document doc;
    doc.load_buffer(data, size);
    for (pugi::xml_node s : doc.child("MvEventSources").children("Source")) {
      std::string cls = s.child("GUID").text().get();
      fmt.GetEventClassName(cls, 1031);
      LcidTexts names;
      fmt.GetEventClassNames(cls, names);
      for (pugi::xml_node e : s.children("Event")) {
        uint32_t id = MvXmlFormatterBase::XmlGetUlong(e.child("Id"), 0);
        LcidTexts t;
        fmt.GetEventTexts(cls, id, t);
        std::vector<CauseRemedy> cr;
        fmt.GetCauseRemedy(cls, id, 3079, cr);
        std::vector<DetailDefinition> dd;
        fmt.GetEventDetailsDefinition(cls, id, dd);
        fmt.GetLocalizationText(cls, id, 1036);
      }
      std::vector<Detail> d;
      fmt.GetEventClassDetails(cls, 1033, d);
      fmt.GetClassProperties(cls);
      bool v;
      fmt.IsVolatile(cls, v);
    }
    // Both payloads are written between this load and the matching unload.
    fmt.LoadResourceFile(nullptr, "CurrentEventMessages.xml", 64);
    Sink sink;
    fmt.SerializeTranslations(&sink);
    fmt.SerializeEventClass(_GUID{}, &sink);
    fmt.UnloadResourceFile(nullptr, "CurrentEventMessages.xml", 64);
  }
  // With an error code, remove_all reports a file system failure there instead of throwing.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
