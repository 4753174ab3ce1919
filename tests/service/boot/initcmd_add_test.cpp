// Runtime-added init commands (index groups 170-172) against a "CurrentConfig.xml" in a
// temporary boot folder: commands are placed by their init number, replaced by key, removed only
// when they carry "runtimeadded", every malformed request leaves the file as it was, and a save
// that cannot complete never truncates the file.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "service/boot/SysXmlValues.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;
namespace fs = std::filesystem;

namespace {

// Sends runtime init commands to the service as binary requests and checks the boot configuration
// file they leave behind. A Cmd is turned into bytes by Record, the fixture's Add and Remove write
// those bytes to groups 170 and 171, and group 172 is written directly. Results are read in two
// ways: the returned code, and the file itself, parsed by Keys or compared as raw text by Text.
// Each test writes its own starting file, which needs the folder and path that SetUp prepares.
struct Cmd {
  uint32_t n = 1;
  const char* netId = "0.0.0.0.0.0";
  uint16_t port = 851;
  uint32_t group = 0x4020;
  uint32_t offset = 0;
  uint32_t timeout = 0;
  std::string name = "Cmd";
  std::string message = "msg";
  std::vector<uint8_t> data;
};

// The request is a 40-byte header followed by name, NUL, message, NUL and the data. A default Cmd
// gives 40 + 3 + 1 + 3 + 1 = 48 bytes. Bytes 30 to 39 are never filled and stay zero.
std::vector<uint8_t> Record(const Cmd& c) {
  std::vector<uint8_t> v(40, 0);
  auto put = [&](size_t at, const void* p, size_t n) { std::memcpy(&v[at], p, n); };
  AmsNetId_ id;
  id = c.netId;
  // The three lengths leave out the terminators that are appended below. They are 16 bits wide, so
  // a text or data block above 65535 bytes would wrap and no longer match the record.
  auto nameLen = static_cast<uint16_t>(c.name.size());
  auto msgLen = static_cast<uint16_t>(c.message.size());
  auto dataLen = static_cast<uint16_t>(c.data.size());
  put(0, &c.n, 4);
  put(4, id.b, 6);
  put(10, &c.port, 2);
  put(12, &c.group, 4);
  put(16, &c.offset, 4);
  put(20, &c.timeout, 4);
  put(24, &nameLen, 2);
  put(26, &msgLen, 2);
  put(28, &dataLen, 2);
  v.insert(v.end(), c.name.begin(), c.name.end());
  v.push_back(0);
  v.insert(v.end(), c.message.begin(), c.message.end());
  v.push_back(0);
  v.insert(v.end(), c.data.begin(), c.data.end());
  return v;
}

class InitCmdAdd : public RegistryRoot {
 protected:
  // The base class has to set up its registry before the boot path can be read from it. The folder
  // is created here because opening an output stream does not create missing directories.
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    fs::create_directories(boot);
    file = boot + "/CurrentConfig.xml";
  }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // text is flushed and closed before the next request reads it.
  void Config(const std::string& initCmds) {
    std::ofstream(file) << "<?xml version=\"1.0\"?>\n<MvBootProject><System/><InitCmds>" << initCmds
                        << "</InitCmds></MvBootProject>\n";
  }
  uint32_t Add(const Cmd& c) { return Write(s, 170, 0, Record(c)).result; }
  uint32_t Remove(const Cmd& c) { return Write(s, 171, 0, Record(c)).result; }
  // Parses the file anew on each call, so it shows what was really saved, in document order. If
  // the file cannot be parsed the test is marked failed but goes on with an empty list.
  std::vector<std::string> Keys() {
    pugi::xml_document d;
    EXPECT_TRUE(d.load_file(file.c_str()));
    std::vector<std::string> keys;
    for (pugi::xml_node c : d.child("MvBootProject").child("InitCmds").children("InitCmd"))
      keys.push_back(c.child_value("key"));
    return keys;
  }
  std::string Text() { return ReadFile(file); }

  std::string boot, file;
  TestService s;
};

TEST_F(InitCmdAdd, CommandsAreOrderedByNumberAndReplacedByKey) {
  Config("<InitCmd><key>Init4\\Project</key><port>852</port></InitCmd>");
  Cmd five;
  five.n = 5;
  five.name = "Motor";
  ASSERT_EQ(Add(five), 0u);
  Cmd three;
  three.n = 3;
  three.name = "Axis";
  ASSERT_EQ(Add(three), 0u);
  // Motor went in behind the existing Init4 and Axis, though added last, went in front of it. The
  // hand-written command takes part in the ordering although it is not marked as runtime-added.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Init3\\Axis", "Init4\\Project", "Init5\\Motor"}));

  // Same number, same name in other case: the command is replaced in place.
  Cmd again = five;
  again.name = "MOTOR";
  again.port = 999;
  ASSERT_EQ(Add(again), 0u);
  // The match ignores case, but the stored key takes the spelling of the newest request.
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Init3\\Axis", "Init4\\Project", "Init5\\MOTOR"}));
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(file.c_str()));
  // XPath compares text case-sensitively, so this finds the element only under its new spelling.
  // The port then shows that the contents were replaced and not just the key.
  auto motor = d.select_node("//InitCmd[key='Init5\\MOTOR']").node();
  EXPECT_STREQ(motor.child_value("port"), "999");

  // Same number, other name: both stay, the new one after the first.
  Cmd other = five;
  other.name = "Pump";
  ASSERT_EQ(Add(other), 0u);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Init3\\Axis", "Init4\\Project", "Init5\\MOTOR",
                                              "Init5\\Pump"}));
}

TEST_F(InitCmdAdd, AddedCommandHoldsEveryFieldAndHighGroupsRoundTrip) {
  Config("");
  Cmd c;
  c.n = 7;
  c.netId = "10.1.2.3.1.1";
  c.port = 300;
  // The highest bit is set on purpose: the file stores the number as signed decimal, so 0x80000010
  // = 2147483664 is written as 2147483664 - 4294967296 = -2147483632.
  c.group = 0x80000010u;
  c.offset = 0xFFFFFFFFu;
  c.timeout = 2500;
  c.name = "Drive";
  c.message = "Configure drive";
  // The leading zero byte shows that the data is taken by its length and not as a text that ends
  // at the first NUL.
  c.data = {0x00, 0xAB, 0x7F};
  ASSERT_EQ(Add(c), 0u);
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(file.c_str()));
  pugi::xml_node cmd = d.child("MvBootProject").child("InitCmds").child("InitCmd");
  EXPECT_STREQ(cmd.attribute("runtimeadded").value(), "true");
  // Comparing the complete list fixes the order of the children and also shows that no additional
  // ones are written.
  std::vector<std::string> names;
  for (pugi::xml_node ch : cmd.children()) names.push_back(ch.name());
  EXPECT_EQ(names, (std::vector<std::string>{"key", "port", "netId", "iGrp", "iOffs", "data",
                                             "message", "timeout"}));
  EXPECT_STREQ(cmd.child_value("key"), "Init7\\Drive");
  EXPECT_STREQ(cmd.child_value("netId"), "10.1.2.3.1.1");
  EXPECT_STREQ(cmd.child_value("iGrp"), "-2147483632");
  // The reader returns a signed long; the cast to 32 bits brings back the unsigned value that was
  // sent.
  EXPECT_EQ(static_cast<uint32_t>(XmlGetLong(cmd.child("iGrp"))), 0x80000010u);
  EXPECT_EQ(static_cast<uint32_t>(XmlGetLong(cmd.child("iOffs"))), 0xFFFFFFFFu);
  EXPECT_STREQ(cmd.child_value("data"), "00ab7f");
  EXPECT_STREQ(cmd.child_value("message"), "Configure drive");
  EXPECT_STREQ(cmd.child_value("timeout"), "2500");
  // Tab indentation.
  EXPECT_NE(Text().find("\n\t\t<InitCmd"), std::string::npos);

  // No NetId and no time-out: neither child is written.
  Cmd plain;
  plain.n = 8;
  ASSERT_EQ(Add(plain), 0u);
  // Loading again discards the previous tree, so node handles taken from it, such as cmd, must not
  // be used from here on.
  ASSERT_TRUE(d.load_file(file.c_str()));
  pugi::xml_node p = d.select_node("//InitCmd[key='Init8\\Cmd']").node();
  ASSERT_TRUE(p);
  // The default Cmd carries 0.0.0.0.0.0 and a time-out of 0, and these values are what counts as
  // absent.
  EXPECT_FALSE(p.child("netId"));
  EXPECT_FALSE(p.child("timeout"));
}

TEST_F(InitCmdAdd, MalformedRequestsLeaveTheFileUntouched) {
  Config("<InitCmd runtimeadded=\"true\"><key>Init1\\A</key></InitCmd>");
  const std::string before = Text();
  Cmd c;
  // The header still announces 48 bytes while the vectors hold 49 and 47, so the size has to match
  // exactly in both directions.
  std::vector<uint8_t> longer = Record(c);
  longer.push_back(0);
  std::vector<uint8_t> shorter = Record(c);
  shorter.pop_back();
  std::vector<uint8_t> noNul = Record(c);
  // Index 40 + 3 = 43 is the terminator of the name. The total size stays 48, so the request
  // passes the length check and is refused for its text, with 1798 instead of 1797.
  noNul[40 + c.name.size()] = 'x';  // the name runs into the message
  struct Case {
    uint32_t group;
    std::vector<uint8_t> data;
    uint32_t result;
  } cases[] = {
      {170, longer, 1797}, {170, shorter, 1797}, {171, std::vector<uint8_t>(39, 0), 1797},
      {170, {}, 1797},     {172, {1}, 1797},     {170, noNul, 1798},
      {171, noNul, 1798},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(Write(s, k.group, 0, k.data).result, k.result) << k.group;
    // Comparing raw text would also reveal a save that kept the commands but changed the
    // formatting. One reference copy is enough for the loop because no case may alter the file.
    EXPECT_EQ(Text(), before);
  }
}

TEST_F(InitCmdAdd, RemoveTakesOnlyRuntimeAddedCommands) {
  // Written by hand, out of order: the command behind a higher number is still found.
  Config(
      "<InitCmd><key>Init2\\Project</key></InitCmd>"
      "<InitCmd runtimeadded=\"true\"><key>Init9\\Late</key></InitCmd>"
      "<InitCmd runtimeadded=\"Yes\"><key>Init3\\Valve</key></InitCmd>"
      "<InitCmd runtimeadded=\"1\"><key>NoNumber\\Valve</key></InitCmd>");
  const std::string before = Text();
  Cmd project;
  project.n = 2;
  project.name = "Project";
  // The key exists but the command lacks the attribute, which gives the same code as a key that is
  // not found, as the second removal of the valve shows.
  EXPECT_EQ(Remove(project), 1804u);
  EXPECT_EQ(Text(), before);

  Cmd valve;
  valve.n = 3;
  // Init3\vALVE matches Init3\Valve without regard to case. NoNumber\Valve stays, since the number
  // part of the key has to match as well as the name.
  valve.name = "vALVE";
  EXPECT_EQ(Remove(valve), 0u);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Init2\\Project", "Init9\\Late", "NoNumber\\Valve"}));
  EXPECT_EQ(Remove(valve), 1804u);

  // 172 removes every runtime-added command, whatever its key.
  EXPECT_EQ(Write(s, 172, 0, {}).result, 0u);
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Init2\\Project"}));
  // Nothing left to remove: still 0, the file saved unchanged.
  const std::string after = Text();
  // The comparison is made against the text after the first save, which is already in the saved
  // layout, and not against the hand-written input.
  EXPECT_EQ(Write(s, 172, 0, {}).result, 0u);
  EXPECT_EQ(Text(), after);
}

TEST_F(InitCmdAdd, MissingElementsAndBrokenFiles) {
  Cmd c;
  // Without an InitCmds element there is no place to insert, so adding fails. Removing by key
  // finds nothing, and removing all has nothing to do and succeeds.
  std::ofstream(file) << "<MvBootProject><System/></MvBootProject>";
  EXPECT_EQ(Add(c), 1792u);
  EXPECT_EQ(Remove(c), 1804u);
  EXPECT_EQ(Write(s, 172, 0, {}).result, 0u);

  // The elements are never closed, so the file does not parse and all three requests fail with the
  // same code.
  std::ofstream(file) << "<MvBootProject><InitCmds>";
  EXPECT_EQ(Add(c), 1792u);
  EXPECT_EQ(Remove(c), 1792u);
  EXPECT_EQ(Write(s, 172, 0, {}).result, 1792u);

  fs::remove(file);
  EXPECT_EQ(Add(c), 1792u);
}

TEST_F(InitCmdAdd, FailedSaveKeepsTheOldFile) {
  Config("<InitCmd><key>Init1\\Keep</key></InitCmd>");
  // A directory that already has the name of the temporary file keeps a file of that name from
  // being opened for writing.
  const std::string before = Text();
  // The temporary file cannot be created: the request fails and the file stays whole.
  fs::create_directory(file + ".tmp");
  Cmd c;
  EXPECT_EQ(Add(c), 1792u);
  EXPECT_EQ(Text(), before);
  fs::remove(file + ".tmp");
  // The same request succeeds once the obstacle is gone, so the failed attempt left nothing behind
  // that blocks later ones.
  EXPECT_EQ(Add(c), 0u);
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

}  // namespace
