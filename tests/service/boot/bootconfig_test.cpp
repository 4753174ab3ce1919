// The boot configuration document: the file chosen by target state, the merge of a
// "DefaultConfig/" folder, parse-error reports, the real-time parameters and the locked router
// memory, against a registry and directories in a temporary root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ams/routerlink/DrvControl.h"
#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/boot/SysBootConfig.h"
#include "service/base/SysEventSink.h"

namespace fs = std::filesystem;

namespace {

// Swallows the registry trace text while a test runs; TearDown hands the trace a nullptr in its
// place.
void Quiet(const char*, size_t) {}

struct Event {
  uint16_t type;
  uint32_t id;
  std::string text;
};

// Keeps type, id and first text of each LogEvent call and drops verbose events, so the event
// counts checked in the tests cover LogEvent alone.
class RecordingSink : public ISysEventSink {
 public:
  void LogEvent(uint16_t type, uint32_t id, const char* t1, const char*, const char*) override {
    // A null text is stored as an empty string, because std::string cannot be built from a null
    // pointer.
    events.push_back({type, id, t1 ? t1 : ""});
  }
  void VerboseLogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  std::vector<Event> events;
};

// Records the router requests instead of sending them.
class RecordingDrv : public CDrvControl {
 public:
  RecordingDrv() : CDrvControl(0u) {}
  DWORD IoControl(int code, void* in, unsigned long inLength, void*, unsigned long outLength,
                  unsigned*, _OVERLAPPED*) override {
    const uint8_t* p = static_cast<const uint8_t*>(in);
    // The input bytes are copied so that a test can look at them after the caller's buffer is
    // gone. The output buffer stays unwritten; only its length is noted.
    calls.push_back({code, std::vector<uint8_t>(p, p + inLength), outLength});
    return result;
  }
  struct Call {
    int code;
    std::vector<uint8_t> in;
    unsigned long outLength;
  };
  std::vector<Call> calls;
  // Returned by each IoControl call; a test sets it to see how a router error travels back to the
  // caller.
  DWORD result = 0;
};

class BootConfig : public RegistryRoot {
 protected:
  void SetUp() override {
    // The base set-up comes first, because the two paths read below come from the registry it
    // prepares.
    RegistryRoot::SetUp();
    MvRegistrySetTraceOutput(Quiet);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    // The tests append file names directly to target and boot, so both strings have to end with a
    // separator.
    ASSERT_TRUE(MorvReg::ReadRegPath(target, eMorvRegTargetPath, false));
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    fs::create_directories(target);
    fs::create_directories(boot);
  }
  void TearDown() override {
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  // Replaces an existing file. The temporary stream is closed at the end of its statement, so the
  // text is on disk before a test goes on to load it.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  std::string target, boot;
  RecordingSink sink;
  pugi::xml_document doc;
  uint64_t memSize = 0;
  // Declared last: members are built in this order and destroyed in reverse, so the sink, the
  // document and the size exist for as long as config does.
  CSysBootConfig config{&sink, doc, memSize};
};

// Places extra inside System and the other two texts inside their own sections. Nothing is
// escaped, so callers pass finished XML.
std::string Doc(const std::string& drivers, const std::string& cmds,
                const std::string& extra = "") {
  return "<MvBootProject><System>" + extra + "</System><Drivers>" + drivers +
         "</Drivers><InitCmds>" + cmds + "</InitCmds></MvBootProject>";
}
std::string Drv(const char* name) {
  return std::string("<Driver><ServiceName>") + name + "</ServiceName></Driver>";
}
std::string Cmd(const char* key) {
  return std::string("<InitCmd><key>") + key + "</key></InitCmd>";
}

// Collects the field of each matching child in document order, which lets the tests check sorting
// as well as content. A missing parent gives an empty list and a missing field an empty string,
// since pugixml's null nodes can be queried.
std::vector<std::string> Texts(pugi::xml_node parent, const char* child, const char* field) {
  std::vector<std::string> out;
  for (pugi::xml_node n : parent.children(child)) out.push_back(n.child(field).text().get());
  return out;
}

TEST_F(BootConfig, FileByTargetState) {
  EXPECT_EQ(CSysBootConfig::GetXmlConfigPath(5), fs::path(boot + "CurrentConfig.xml"));
  EXPECT_EQ(CSysBootConfig::GetXmlConfigPath(15), fs::path(target + "DefaultConfig.xml"));
  // Any entry of that name selects the folder, even a plain file.
  Write(target + "DefaultConfig", "x");
  EXPECT_EQ(CSysBootConfig::GetXmlConfigPath(15), fs::path(target + "DefaultConfig/"));

  Write(boot + "CurrentConfig.xml", Doc(Drv("Run"), ""));
  // State 5 reads the file in the boot folder, so the one driver "Run" shows which file was taken.
  ASSERT_EQ(config.LoadCurrentConfig(5, 0, 1), 0);
  EXPECT_EQ(
      Texts(config.Document().child("MvBootProject").child("Drivers"), "Driver", "ServiceName"),
      std::vector<std::string>{"Run"});
  // A loaded document stays until it is emptied, whatever the state asks for.
  EXPECT_EQ(config.LoadCurrentConfig(15, 0, 1), 0);
  EXPECT_TRUE(config.IsLoaded());
}

TEST_F(BootConfig, FolderMergesDriversAndInitCommandsInNameOrder) {
  std::string dir = target + "DefaultConfig/";
  // Names sort "a" before "b": the first file is taken whole.
  Write(dir + "a.xml", Doc(Drv("EcatDrv") + Drv("Other"), Cmd("Init5\\Baz") + Cmd("Init7\\Bar"),
                           "<LockedMemSize>5</LockedMemSize>"));
  // "ECATDRV" differs from the "EcatDrv" of a.xml only in case and still counts as a duplicate.
  // "NoNumber" tests a key without a number, and PostCmds a section that the merge does not take
  // over from a later file.
  Write(dir + "b.xml", "<MvBootProject><Drivers>" + Drv("ECATDRV") + Drv("New") +
                           "</Drivers><InitCmds>" + Cmd("Init5\\Foo") + Cmd("Init9\\Last") +
                           Cmd("NoNumber") + "</InitCmds><PostCmds>" + Cmd("Init1\\Post") +
                           "</PostCmds></MvBootProject>");
  fs::create_directories(dir + "sub.xml");  // not a regular file: skipped
  ASSERT_EQ(config.LoadCurrentConfig(15, 0, 1), 0);

  pugi::xml_node root = config.Document().child("MvBootProject");
  EXPECT_EQ(Texts(root.child("Drivers"), "Driver", "ServiceName"),
            (std::vector<std::string>{"EcatDrv", "Other", "New"}));
  // Commands of both files are ordered by the number after "Init": the two with 5, then 7 from
  // a.xml, then 9 from b.xml. The key without a number moves to the front although it was the last
  // one read.
  EXPECT_EQ(Texts(root.child("InitCmds"), "InitCmd", "key"),
            (std::vector<std::string>{"NoNumber", "Init5\\Baz", "Init5\\Foo", "Init7\\Bar",
                                      "Init9\\Last"}));
  EXPECT_FALSE(root.child("PostCmds"));
  EXPECT_STREQ(root.child("System").child("LockedMemSize").text().get(), "5");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].type, 2);
  EXPECT_EQ(sink.events[0].id, 43u);
  // The warning quotes the name as the later file spells it, while the merged list keeps the
  // spelling of the first.
  EXPECT_EQ(sink.events[0].text,
            "Warning: " + dir + "b.xml ignored duplicate service entry ECATDRV");
}

TEST_F(BootConfig, FolderFailures) {
  std::string dir = target + "DefaultConfig/";
  fs::create_directories(dir + "onlyadir");
  // No regular file: failure without a message.
  EXPECT_EQ(config.LoadCurrentConfig(15, 0, 1), kBootConfigLoadFailed);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_FALSE(config.IsLoaded());

  // The broken file sits between two good ones. 1.xml has been read by the time 2.xml fails, so
  // the IsLoaded check shows that no half-merged document is left behind.
  Write(dir + "1.xml", Doc(Drv("A"), ""));
  Write(dir + "2.xml", "<MvBootProject><Drivers>");
  Write(dir + "3.xml", Doc(Drv("C"), ""));
  EXPECT_EQ(config.LoadCurrentConfig(15, 0, 1), kBootConfigLoadFailed);
  EXPECT_FALSE(config.IsLoaded());
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].type, 1);
  EXPECT_EQ(sink.events[0].id, 5u);
  // rfind with start position 0 is a prefix test; the offset and the parser's own wording after it
  // are left open.
  EXPECT_EQ(
      sink.events[0].text.rfind("Error while parsing XML-File " + dir + "2.xml at Offset ", 0), 0u);

  // Without the log flag nothing is reported.
  sink.events.clear();
  pugi::xml_document other;
  EXPECT_EQ(config.XmlDocLoadAndValidate(dir, other, 0, 0), kBootConfigLoadFailed);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(BootConfig, MissingOrBrokenFile) {
  // SetUp creates only the folders, so there is no CurrentConfig.xml to open.
  EXPECT_EQ(config.LoadCurrentConfig(5, 0, 1), kBootConfigLoadFailed);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_NE(sink.events[0].text.find("File was not found"), std::string::npos)
      << sink.events[0].text;
}

TEST_F(BootConfig, RealTimeParameters) {
  pugi::xml_document d;
  d.load_string(
      "<MvBootProject><System><RtParam><P0 Desc='a'>#x10</P0><P1>7</P1>"
      "<P2 Desc='c'>42</P2><P3 Desc='d'>bad</P3></RtParam></System></MvBootProject>");
  unsigned int v[8];
  // The filler 99 makes untouched entries visible: entries 4 to 7 have no element in the document
  // and still have to come back as 0.
  std::fill(std::begin(v), std::end(v), 99u);
  // P0, P2 and P3 carry a Desc, matching the result 3. "#x10" is read as hexadecimal 16 and "bad"
  // gives 0. P1 has no Desc, so its 7 is not taken over and its entry is 0.
  EXPECT_EQ(XmlParseRtParams(d, v, 8), 3u);
  EXPECT_EQ(std::vector<unsigned>(v, v + 8), (std::vector<unsigned>{16, 0, 42, 0, 0, 0, 0, 0}));
  EXPECT_EQ(XmlParseRtParams(d, nullptr, 8), 0u);
  pugi::xml_document none;
  EXPECT_EQ(XmlParseRtParams(none, v, 8), 0u);
  // The entry held 16 from the first call, so a 0 here shows that the array is cleared even when
  // the document has no parameters.
  EXPECT_EQ(v[0], 0u);
}

TEST_F(BootConfig, LockedRouterMemory) {
  RecordingDrv drv;
  // No document: the registry default only, no request.
  EXPECT_EQ(config.RouterVerifyMemory(&drv), 0);
  EXPECT_TRUE(drv.calls.empty());
  EXPECT_EQ(config.LockedMemSize(), kDefaultLockedMemSize);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events[0].id, 44u);

  Write(boot + "CurrentConfig.xml",
        Doc("", "",
            "<LockedMemSize>0x2000000</LockedMemSize><LockedMemConfig>0102ab</LockedMemConfig>"));
  ASSERT_EQ(config.LoadCurrentConfig(5, 0, 1), 0);
  drv.result = 87;
  EXPECT_EQ(config.RouterVerifyMemory(&drv), 87);
  // Both requests go out although the first already returned 87: the configuration bytes, then the
  // size.
  ASSERT_EQ(drv.calls.size(), 2u);
  EXPECT_EQ(drv.calls[0].code, AMS_ROUTER_LOCKED_MEMORY);
  // Two hex digits make one byte, so "0102ab" becomes three bytes.
  EXPECT_EQ(drv.calls[0].in, (std::vector<uint8_t>{0x01, 0x02, 0xAB}));
  EXPECT_EQ(drv.calls[0].outLength, 0u);
  uint64_t size = 0;
  // The size travels as a 64-bit value, hence the eight bytes copied back into size.
  ASSERT_EQ(drv.calls[1].in.size(), 8u);
  memcpy(&size, drv.calls[1].in.data(), 8);
  EXPECT_EQ(size, 0x2000000u);
  EXPECT_EQ(drv.calls[1].outLength, 8u);

  // An empty element sends size 0; a bad configuration text sends no configuration.
  config.Reset();
  Write(boot + "CurrentConfig.xml",
        Doc("", "", "<LockedMemSize/><LockedMemConfig>zz</LockedMemConfig>"));
  ASSERT_EQ(config.LoadCurrentConfig(5, 0, 1), 0);
  drv.calls.clear();
  config.RouterVerifyMemory(&drv);
  // The one remaining call is the size request. The variable still holds 0x2000000 from above, so
  // the 0 checked below can only come from this call.
  ASSERT_EQ(drv.calls.size(), 1u);
  memcpy(&size, drv.calls[0].in.data(), 8);
  EXPECT_EQ(size, 0u);
}

}  // namespace
