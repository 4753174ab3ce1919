// The text formatter over a fixture tree: class search and volatility, translations and the
// language fallback, class texts, resource files loaded over ADS and the XML payloads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "TextsTestUtil.h"

using namespace MvEventLoggerCommon;
using MvEventLoggerUm::MvXmlFormatter;
using MvTest::Guid;

namespace {

// Looks up class names, event texts, causes, details and translations in a tree of XML files and
// compares the answers with what the tree holds. The fixture makes a new formatter for each test
// and drops it before the tree goes away. The formatter keeps state between calls: looked-up
// classes stay cached, resource files add classes until they are unloaded, and a registered
// provider is asked for classes the files lack. The order of calls inside a test therefore
// matters. Small recording objects take the place of the caller, the event publisher and the XML
// writer, so that responses, notifications and output can be checked afterwards.
const std::string A = "{AAAAAAAA-0000-0000-0000-000000000001}";
const std::string A2 = "{AAAAAAAA-0000-0000-0000-000000000002}";
const std::string U = "{BBBBBBBB-0000-0000-0000-000000000001}";
const std::string C = "{CCCCCCCC-0000-0000-0000-000000000001}";
const std::string P = "{DDDDDDDD-0000-0000-0000-000000000001}";
const std::string E = "{EEEEEEEE-0000-0000-0000-000000000001}";
const std::string F = "{FFFFFFFF-0000-0000-0000-000000000001}";

// Lives on the test's stack, so the reference count is a constant and no release may lead to a
// delete.
struct Answer : ICommandResponse {
  uint32_t MvAddRef() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override { return MV_E_NOINTERFACE; }
  uint32_t MvRelease() override { return 1; }
  void Response(uint32_t e, uint64_t len, const void* data) override {
    error = e;
    // The explicit length keeps NUL bytes in the text, which lets the resource file test see the
    // terminator that the response counts in its length.
    text.assign(static_cast<const char*>(data ? data : ""), len);
    ++calls;
  }
  // Drops the 16-bit argument and forwards to the other overload, so a response counts once
  // whichever form is used.
  void Response(uint32_t e, uint16_t, uint64_t len, const void* data) override {
    Response(e, len, data);
  }
  uint32_t GetReadDataLength() override { return 0; }
  // Starts at a value no test expects, so that a later 0 proves a response has arrived.
  uint32_t error = 99;
  std::string text;
  int calls = 0;
};

struct Listener : IMvEventPublisher {
  uint32_t MvAddRef() override { return 1; }
  int32_t MvQueryInterface(const _GUID&, void**) override { return MV_E_NOINTERFACE; }
  uint32_t MvRelease() override { return 1; }
  void NotifyListener(EventCategory, std::shared_ptr<MvEventEntity>) override {}
  void NotifyDatabaseChanged(DatabaseChangeReason) override {}
  void FireResetEventList(int64_t) override {}
  void NotifyShutdown() override {}
  void SendPing() override {}
  // Keeps one flag per notification: the size of the vector tells how often the listener was
  // called, the values tell which kind of change was reported.
  void NotifyTranslationsChanged(bool reload) override { calls.push_back(reload); }
  std::vector<bool> calls;
};

struct Collect : IXmlWriter {
  void Write(const char* d, size_t n) override {
    text.append(d, n);
    // Counts the calls and not the bytes, because one test requires the whole document to come in
    // a single write.
    ++chunks;
  }
  std::string text;
  int chunks = 0;
};

// xmllint's verdict on a text.
bool XmlValid(const std::string& root, const std::string& xml) {
  std::string f = root + "/check.xml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(f) << xml;
  std::string cmd = "xmllint --noout " + f + " 2>/dev/null";
  // The shell also returns non-zero when xmllint is not installed, so a missing tool reads as
  // invalid XML.
  return std::system(cmd.c_str()) == 0;
}

class Formatter : public MvTest::TextsTree {
 protected:
  void SetUp() override {
    TextsTree::SetUp();
    fmt = new MvXmlFormatter(Folders());
    // TearDown gives this reference back, and does so before the base class tears down the tree.
    fmt->MvAddRef();
  }
  void TearDown() override {
    fmt->MvRelease();
    TextsTree::TearDown();
  }
  // Expects the lookup to succeed, so that an unknown class fails the test instead of passing as
  // "not volatile". Tests that expect a missing class call IsVolatile directly and compare its
  // code.
  bool Volatile(const std::string& cls) {
    bool v = false;
    EXPECT_EQ(fmt->IsVolatile(cls, v), 0) << cls;
    return v;
  }
  MvXmlFormatter* fmt = nullptr;
};

}  // namespace

TEST_F(Formatter, SearchOrderLocationsAndVolatility) {
  // System location wins over the user location for the same class.
  EXPECT_EQ(fmt->GetEventClassName(A, 1033), "Motor");
  EXPECT_EQ(fmt->GetEventClassName(U, 1033), "User class");  // relative user path
  // Located in a file that does not hold it: not found, though EventMessages has it.
  EXPECT_EQ(fmt->GetEventClassName(A2, 1033), "Event class (" + A2 + ") not found!");
  // Needs no start value here, since the calls that use it are checked for their return code
  // alone.
  bool v;
  EXPECT_EQ(fmt->IsVolatile(A2, v), MV_E_FAIL);
  EXPECT_FALSE(Volatile(E));
  EXPECT_TRUE(Volatile(C));
  EXPECT_TRUE(Volatile(P));  // from the non-empty port file
  EXPECT_FALSE(Volatile(A));
  // Letter case of the GUID text does not matter; braces do.
  std::string lower = E;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_EQ(fmt->GetEventClassName(lower, 1033), "Installed class");
  // Cuts the 38 characters down to the 36 between the braces. The message repeats the id just as
  // it was passed in.
  EXPECT_EQ(fmt->GetEventClassName(E.substr(1, 36), 1033),
            "Event class (" + E.substr(1, 36) + ") not found!");
  // ADS log messages have a name of their own.
  EXPECT_EQ(fmt->GetEventClassName("{97933333-e672-4590-ae31-3f2c0f1fc391}", 1033),
            "AdsLogMessage");

  // C was found above, so it can go missing only if the sources are read again. No lookup may
  // stand between the clear and the removal, or C could be cached anew from the file.
  fmt->ClearSourceCache();
  std::filesystem::remove(root + "/boot/CurrentEventMessages.xml");
  EXPECT_EQ(fmt->IsVolatile(C, v), MV_E_FAIL);  // the cache was emptied and re-read
}

TEST_F(Formatter, EventIdsAndNoBootProject) {
  LcidTexts t;
  EXPECT_EQ(fmt->GetEventTexts(A, 7, t), 0);
  // The index operator adds an empty text for a missing language, so a gap shows up as a failed
  // comparison.
  EXPECT_EQ(t[1031], "Temperatur %1 hoch");
  // This overload returns the map itself. If the language is missing, at() throws and the test
  // fails.
  EXPECT_EQ(fmt->MvXmlFormatterBase::GetEventTexts(A, 31).at(1033), "Thirty-one");
  EXPECT_EQ(fmt->MvXmlFormatterBase::GetEventTexts(A, 0xFFFFFFFF).at(1033), "Default id");
  // Ids 8 and 9 both yield no text but give different codes, so a caller that wants to catch both
  // cases has to test for both.
  EXPECT_EQ(fmt->GetEventTexts(A, 8, t), MV_ERROR_NOT_FOUND);
  EXPECT_EQ(fmt->GetEventTexts(A, 9, t), MV_E_NOTFOUND);  // event without Message
  EXPECT_EQ(fmt->GetEventClassNames("{00000000-0000-0000-0000-000000000000}", t),
            MV_ERROR_NOT_FOUND);

  // Without a resource folder the installed classes are still found.
  MvXmlFormatter other(Folders(false));
  EXPECT_EQ(other.GetEventClassName(E, 1033), "Installed class");
}

TEST_F(Formatter, TranslationFallbackTable) {
  Listener l;
  // The listener must be set before the load, or the notification checked below would have nobody
  // to go to.
  fmt->Init(&l);
  fmt->LoadTranslationsAsync();
  // Checked right after the call with no wait, so despite its name the load must have reported by
  // the time it returns.
  ASSERT_EQ(l.calls, std::vector<bool>{true});
  // The low ten bits of an LCID are its primary language: 2055 is 0x0807 and 1031 is 0x0407, both
  // 7, so 2055 gets the German text. Where no entry fits, as for Hello in 1040, the English text
  // is used, and an unknown id gives an empty string.
  struct {
    const char* id;
    unsigned lcid;
    const char* want;
  } cases[] = {
      {"Hello", 1031, "Hallo"},
      {"Hello", 2055, "Hallo"},  // same primary language
      {"Hello", 1040, "Hello"},
      {"Hello", 1036, "Bonjour"},
      {"OnlyGerman", 1033, "OnlyGerman"},  // English never takes LcId 0
      {"OnlyGerman", 1040, "Neutral"},
      {"Missing", 1031, ""},
      {"Motor stopped", 1031, "Motor gestoppt"},  // Translations folder before the current file
  };
  for (const auto& c : cases) EXPECT_EQ(fmt->GetTranslation(c.id, c.lcid), c.want) << c.id;
  // Names and texts through the table and the element fallback.
  EXPECT_EQ(fmt->GetEventClassName(A, 3079), "Motor (de)");  // element rank 2
  EXPECT_EQ(fmt->GetEventClassName(A, 1036), "Motor");       // no LcId beats 1033
  LcidTexts names;
  EXPECT_EQ(fmt->GetEventClassNames(C, names), 0);
  EXPECT_EQ(names, (LcidTexts{{1033, "Current class"}}));
  LcidTexts texts;
  EXPECT_EQ(fmt->GetEventTexts(C, 1, texts), 0);
  // The German text matches the translation of "Motor stopped" in the table above, so a text can
  // gain languages from the translations. The class name has no such entry and stays with 1033
  // alone.
  EXPECT_EQ(texts, (LcidTexts{{1031, "Motor gestoppt"}, {1033, "Motor stopped"}}));
}

// Shows the order of choice: the exact LcId first, then the neutral language, then the element
// without an LcId. 3079 has primary language 7 and takes the element with LcId 7, although 1031
// belongs to the same language. 1036 has no relative here and takes "none", ahead of the English
// element.
TEST_F(Formatter, ElementFallbackRanks) {
  pugi::xml_document d;
  d.load_string(
      "<S><Name LcId='1033'>en</Name><Name LcId='1031'>de</Name><Name>none</Name>"
      "<Name LcId='7'>neutral de</Name></S>");
  pugi::xml_node s = d.child("S");
  // Returns a pointer into the document, so it stays valid only while d is alive and unchanged.
  auto pick = [&](unsigned lcid) {
    return MvXmlFormatterBase::SearchLCID(s, "Name", lcid).text().get();
  };
  EXPECT_STREQ(pick(1036), "none");
  EXPECT_STREQ(pick(3079), "neutral de");
  EXPECT_STREQ(pick(1031), "de");
  pugi::xml_document k;
  // With neither an English element nor one without LcId, the key comes from the last element and
  // not from the first.
  k.load_string("<S><Name LcId='1031'>a</Name><Name LcId='1036'>b</Name></S>");
  EXPECT_STREQ(MvXmlFormatterBase::GetTranslationKey(k.child("S"), "Name").text().get(), "b");
}

TEST_F(Formatter, CausesRemediesDetailsProperties) {
  std::vector<CauseRemedy> cr;
  EXPECT_EQ(fmt->GetCauseRemedy(A, 5, 1031, cr), 0);
  // Stops the test on a wrong size, since the indexing below would otherwise run past the end.
  ASSERT_EQ(cr.size(), 2u);
  EXPECT_EQ(cr[0].Idx, "1");
  EXPECT_EQ(cr[0].Cause, "Lüfter defekt");
  // The cause came in German but the remedy in English, so each of the two falls back on its own.
  EXPECT_EQ(cr[0].Remedy, "Replace fan");
  // An entry without an index is kept, with an empty Idx.
  EXPECT_EQ(cr[1].Idx, "");
  EXPECT_EQ(cr[1].Cause, "No index");
  std::vector<CauseRemedyDefinition> crd;
  EXPECT_TRUE(fmt->GetCauseRemedyDefinition(A, 5, crd));
  // One entry more than the list for 1031 above, so positions in the two results must not be
  // matched by index.
  ASSERT_EQ(crd.size(), 3u);
  EXPECT_EQ(crd[0].Cause.size(), 2u);
  EXPECT_FALSE(fmt->GetCauseRemedyDefinition(A, 8, crd));

  std::vector<Detail> det;
  EXPECT_EQ(fmt->GetEventClassDetails(A, 1033, det), 0);
  ASSERT_EQ(det.size(), 3u);  // the unresolvable reference is left out
  EXPECT_EQ(det[0].Name, "Vendor");
  EXPECT_EQ(det[1].Name, "Shared");
  EXPECT_EQ(det[1].Text, "inner");
  EXPECT_EQ(det[1].Comment, "inner c");
  EXPECT_EQ(det[2].Text, "direct");
  std::vector<DetailDefinition> dd;
  EXPECT_TRUE(fmt->GetEventDetailsDefinition(A, 5, dd));
  // Both at() calls throw on a missing entry, which fails the test cleanly where plain indexing
  // would be undefined.
  EXPECT_EQ(dd.at(0).Text.at(1033), "T1");

  auto props = fmt->GetClassProperties(A);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[1].Value, "false");
  EXPECT_TRUE(fmt->GetClassProperties("{00000000-0000-0000-0000-000000000000}").empty());
}

TEST_F(Formatter, AbsoluteLocationPathOutsideTheBootProjectIsUsedAsGiven) {
  // Written before the new formatter is built, and that one is used instead of fmt, so no state
  // from an earlier read can play a part.
  std::ofstream(root + "/boot/UserEventSourceLocation.xml")
      << "<MvEventSourceLocation><Location><SourceGUID>" << F << "</SourceGUID><Path>" << root
      << "/other/res.xml</Path></Location></MvEventSourceLocation>";
  MvXmlFormatter located(Folders());
  EXPECT_EQ(located.GetEventClassName(F, 1033), "Loaded & volatile");
}

TEST_F(Formatter, ResourceFilesLoadUnloadAndPaths) {
  Listener l;
  fmt->Init(&l);
  std::filesystem::copy(root + "/other/res.xml", root + "/boot/res.xml");
  std::filesystem::copy(root + "/other/notxml.xml", root + "/boot/notxml.xml");
  // Puts E into the cache before the file is loaded. The later check that E is still not volatile
  // depends on this lookup.
  EXPECT_EQ(fmt->GetEventClassName(E, 1033), "Installed class");  // cached first
  Answer r;
  // The path comes as pointer and length, and 7 is the exact length of "res.xml".
  fmt->LoadResourceFile(&r, "res.xml", 7);
  EXPECT_EQ(r.error, 0u);
  EXPECT_TRUE(Volatile("{ffffffff-0000-0000-0000-000000000001}"));
  EXPECT_FALSE(Volatile(E));  // already cached: skipped
  EXPECT_EQ(l.calls, std::vector<bool>{false});
  // The receiver may be null. The length is an upper bound: 100 is more than the string holds, and
  // the path ends at its NUL.
  fmt->LoadResourceFile(nullptr, "res.xml", 100);  // nothing new: nobody told
  EXPECT_EQ(l.calls.size(), 1u);
  // The resource file brings its translations along, though this test never calls
  // LoadTranslationsAsync.
  EXPECT_EQ(fmt->GetTranslation("Loaded & volatile", 1031), "Geladen");

  // An absolute path is used as given, inside the boot project or not; a relative one is taken
  // in the boot-project folder, ".." included.
  std::string abs = root + "/boot/res.xml";
  // Loaded by relative name and unloaded by absolute path, so both forms must lead to the same
  // file entry.
  fmt->UnloadResourceFile(&r, abs.c_str(), abs.size());
  EXPECT_EQ(r.error, 0u);
  bool v;
  EXPECT_EQ(fmt->IsVolatile(F, v), MV_E_FAIL);
  std::string outside = root + "/other/res.xml";
  // Both forms name the same file, because "../other" is taken from the boot folder. Each round
  // has to unload again: a class left over from the first round would let the second pass without
  // loading anything.
  for (const std::string& path : {outside, std::string("../other/res.xml")}) {
    fmt->LoadResourceFile(&r, path.c_str(), path.size());
    EXPECT_EQ(r.error, 0u) << path;
    EXPECT_TRUE(Volatile("{ffffffff-0000-0000-0000-000000000001}")) << path;
    fmt->UnloadResourceFile(&r, path.c_str(), path.size());
    EXPECT_EQ(r.error, 0u) << path;
    EXPECT_EQ(fmt->IsVolatile(F, v), MV_E_FAIL) << path;
  }
  fmt->LoadResourceFile(&r, "notxml.xml", 100);
  // A file that is not XML and a missing file give the same code, so only the text can tell them
  // apart.
  EXPECT_EQ(r.error, 1792u);
  EXPECT_EQ(r.text.substr(0, 5), "XML [");
  // Guards the two index expressions below, where size() - 2 would wrap around on a shorter text.
  ASSERT_GE(r.text.size(), 2u);
  EXPECT_EQ(r.text[r.text.size() - 1], '\0');
  EXPECT_EQ(r.text[r.text.size() - 2], '\n');
  fmt->LoadResourceFile(&r, "missing.xml", 100);
  EXPECT_EQ(r.error, 1792u);

  fmt->ClearResourceCache(&r);
  EXPECT_EQ(r.error, 0u);
  // Clearing reports true, whereas loading a single file reported false.
  EXPECT_EQ(l.calls.back(), true);
}

TEST_F(Formatter, PayloadsAreWellFormedXml) {
  fmt->LoadTranslationsAsync();
  Collect c;
  fmt->SerializeTranslations(&c);
  EXPECT_EQ(c.chunks, 1);
  EXPECT_NE(c.text.find("TxtId=\"Hello\""), std::string::npos);
  EXPECT_TRUE(XmlValid(root, c.text)) << c.text;

  Collect s;
  EXPECT_TRUE(fmt->SerializeEventClass(Guid(0xAAAAAAAA), &s));
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(s.text.rfind("<Source><GUID>", 0), 0u);
  EXPECT_EQ(s.text.find('\n'), std::string::npos);
  EXPECT_TRUE(XmlValid(root, s.text)) << s.text;
  Collect none;
  EXPECT_FALSE(fmt->SerializeEventClass(Guid(0x12345678), &none));
  // An unknown class must leave the writer untouched, not hand it half a document.
  EXPECT_TRUE(none.text.empty());

  MvXmlFormatter empty(MvEventLoggerUm::MvFormatterFolders{});
  Collect e;
  empty.SerializeTranslations(&e);
  // Without folders the output is still a complete document with an empty list.
  EXPECT_EQ(e.text, "<MvEventSources><Translations/></MvEventSources>");
}

TEST_F(Formatter, ProvidersRegistration) {
  // Hides the GUID constant P inside this test.
  struct P : IMvTextProvider {
    uint32_t MvAddRef() override { return 1; }
    int32_t MvQueryInterface(const _GUID&, void**) override { return MV_E_NOINTERFACE; }
    uint32_t MvRelease() override { return 1; }
    int32_t GetEventClassName(const char*, unsigned, std::string& n) override {
      n = "stored";
      return 0;
    }
    int32_t GetEventText(const char*, unsigned, unsigned, std::string&) override { return 1; }
    int32_t GetCauseRemedy(const char*, unsigned, unsigned, std::vector<CauseRemedy>& l) override {
      l.push_back({"1", "c", "r"});
      return 0;
    }
    int32_t GetEventClassDetails(const char*, unsigned, std::vector<Detail>&) override { return 0; }
    int32_t GetEventDetails(const char*, unsigned, unsigned, std::vector<Detail>&) override {
      return 0;
    }
    std::vector<PropertyType> GetClassProperties(const char*) override { return {}; }
    std::string GetClassPropertyValue(const char*, const char*) override { return {}; }
    bool SerializeEventClass(const char*, IXmlWriter*) override { return false; }
  } p;
  EXPECT_EQ(fmt->UnregisterTextProvider(&p), MV_E_NOTFOUND);
  EXPECT_EQ(fmt->RegisterTextProvider(&p), 0);
  // A second registration is refused and not counted, so the single unregister at the end is
  // enough.
  EXPECT_EQ(fmt->RegisterTextProvider(&p), MV_E_ALREADYEXISTS);
  const std::string gone = "{12345678-0000-0000-0000-000000000001}";
  // No file holds this class, so the name can come only from the provider.
  EXPECT_EQ(fmt->GetEventClassName(gone, 1033), "stored");
  std::vector<CauseRemedy> cr;
  fmt->GetCauseRemedy(gone, 1, 1033, cr);
  EXPECT_EQ(cr.size(), 1u);
  std::vector<CauseRemedyDefinition> crd;
  // The provider supplies causes for one language but no definitions, so this lookup still fails.
  EXPECT_FALSE(fmt->GetCauseRemedyDefinition(gone, 1, crd));
  // The provider is a local object and dies before TearDown releases the formatter, so it must be
  // taken out here.
  EXPECT_EQ(fmt->UnregisterTextProvider(&p), 0);
}

// The writer loads and unloads a class the readers never ask for, and a cleared cache is filled
// again from unchanged files. The readers must therefore get the same answers at every moment.
TEST_F(Formatter, ReadersRunBesideClearsAndLoads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_EQ(fmt->GetEventClassName(A, 1033), "Motor");
        EXPECT_EQ(fmt->GetEventClassName(P, 1031), "Port class");
        std::vector<Detail> d;
        fmt->GetEventClassDetails(A, 1033, d);
        // The reader-preferring lock would starve the writers under a closed loop of reads.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::filesystem::copy(root + "/other/res.xml", root + "/boot/res.xml");
  for (int k = 0; k < 20; ++k) {
    fmt->LoadResourceFile(nullptr, "res.xml", 7);
    fmt->UnloadResourceFile(nullptr, "res.xml", 7);
    // Clears in rounds 0, 5, 10 and 15, so most rounds load and unload over a filled cache.
    if (k % 5 == 0) fmt->ClearSourceCache();
  }
  // Must come before the joins, since the readers loop until they see it. The joins in turn must
  // come before the captured locals go out of scope.
  stop = true;
  for (auto& t : readers) t.join();
}
