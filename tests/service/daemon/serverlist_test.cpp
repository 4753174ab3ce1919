// User-server and external-module lists: StartMan files in the target directory, the boot
// project's drivers, and the event reports for servers that cannot be created.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/TempDir.h"
#include "service/daemon/MvServerList.h"

namespace {

// One call of the list's report callback. Both strings are copied, because the pointers belong to
// the caller and the tests look at the events later.
struct Event {
  uint16_t type;
  uint32_t id;
  std::string a, b;
};

// The fixture records both callbacks of the list. It sets no factory, so here every attempt to
// create a server fails with 0x80004001; ServerLifeCycle below adds a factory.
class ServerList : public ::testing::Test {
 protected:
  ServerList()
      : list(
            [this](uint16_t t, uint32_t id, const char* a, const char* b) {
              // A null text becomes an empty string, since building a std::string from a null
              // pointer is undefined behaviour.
              events.push_back({t, id, a ? a : "", b ? b : ""});
            },
            [this](const std::string& s) { texts.push_back(s); }) {}

  std::string Target() const { return dir.path() + "/"; }
  // Wraps the given server entries in the StartMan frame. `file` is relative to the temporary
  // directory; tests that write below StartManConfig/ make that folder first.
  void StartMan(const std::string& file, const std::string& servers) {
    dir.Write(file, "<StartMan><MorvaneServers>" + servers + "</MorvaneServers></StartMan>");
  }
  // Names in list order, so one comparison checks both the selection and the order.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const MvComServerDesc& d : list.Servers()) out.push_back(d.name);
    return out;
  }

  TempDir dir;
  std::vector<Event> events;
  std::vector<std::string> texts;
  // Must stay the last member: its callbacks write into `events` and `texts`, and members are
  // destroyed in reverse order, so the list goes while both vectors still exist.
  CMvServerList list;
};

// Two entries per file cover the rule. In the folder, A has no Enabled attribute and is taken,
// while B says 'no' and is dropped. In StartManConfig.xml, C has no attribute and is dropped,
// while D says 'Yes' and is taken. The folder's entries come first in the list.
TEST_F(ServerList, EnabledAbsentCountsOnlyInTheFolder) {
  ASSERT_EQ(mkdir((dir / "StartManConfig").c_str(), 0755), 0);
  const std::string server =
      "<MorvaneServer><Path>/opt/a/SrvA</Path><Name>A</Name></MorvaneServer>"
      "<MorvaneServer Enabled='no'><Path>/opt/b</Path><Name>B</Name></MorvaneServer>";
  StartMan("StartManConfig/one.xml", server);
  StartMan("StartManConfig.xml",
           "<MorvaneServer><Path>/opt/c</Path><Name>C</Name></MorvaneServer>"
           "<MorvaneServer Enabled='Yes'><Path>/opt/d</Path><Name>D</Name></MorvaneServer>");
  EXPECT_TRUE(list.BuildServerList(Target()));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "D"}));
  auto s = list.Servers();
  EXPECT_FALSE(s[0].quiet);  // from the folder
  EXPECT_TRUE(s[1].quiet);   // from StartManConfig.xml
}

// Of the six entries in the folder file only Plc and Q become servers. An AdsControl entry without
// a port, an unknown type and an empty path are dropped, and Drv goes to the separate list of
// configured servers.
TEST_F(ServerList, KindsPortsNamesAndDuplicates) {
  ASSERT_EQ(mkdir((dir / "StartManConfig").c_str(), 0755), 0);
  StartMan("StartManConfig/a.xml",
           "<MorvaneServer Type='AdsControl' ServerPort='851'><Path>/opt/bin/Plc</Path>"
           "<ConfigPath>/cfg</ConfigPath></MorvaneServer>"
           "<MorvaneServer Type='AdsQueue'><Path>/opt/q</Path><Name>Q</Name></MorvaneServer>"
           "<MorvaneServer Type='AdsControl'><Path>/opt/noport</Path></MorvaneServer>"
           "<MorvaneServer Type='Other'><Path>/opt/other</Path></MorvaneServer>"
           "<MorvaneServer><Path></Path><Name>Empty</Name></MorvaneServer>"
           "<MorvaneServer LoadFromCurrentConfig='1'><Path>/opt/cfg/Drv</Path>"
           "<Name>Drv</Name></MorvaneServer>");
  StartMan("StartManConfig.xml",
           "<MorvaneServer Enabled='1' Type='Queue'><Path>/x/Q</Path><Name>Q</Name>"
           "</MorvaneServer>");
  EXPECT_TRUE(list.BuildServerList(Target()));
  auto s = list.Servers();
  // Fatal on purpose: the checks below index s[0] and s[1], which would read past the end of a
  // shorter vector.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].name, "Plc");  // named after the last component of its path
  EXPECT_EQ(s[0].port, 851);
  EXPECT_EQ(s[0].configPath, "/cfg");
  // Class ids are compared as raw memory; 16 is the size of a GUID in bytes.
  EXPECT_EQ(memcmp(&s[0].classId, &CLSID_MvServerAdsControl, 16), 0);
  EXPECT_EQ(s[1].name, "Q");
  EXPECT_EQ(s[1].path, "/opt/q");  // the first Q wins
  EXPECT_EQ(memcmp(&s[1].classId, &CLSID_MvServerAdsQueue, 16), 0);
  EXPECT_TRUE(list.IsAdsControlPort(851));
  EXPECT_FALSE(list.IsAdsControlPort(852));
  // LoadFromCurrentConfig='1' keeps an entry out of Servers(). It waits here until a driver of the
  // boot project with the same name asks for it.
  auto c = list.ConfigServers();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path, "/opt/cfg/Drv");
}

// Three kinds of bad input give false: an empty target, a target whose only StartMan file is not
// well-formed XML, and a direct parse of a file that does not exist.
TEST_F(ServerList, UnreadableTargetAndBadFilesAddNothing) {
  EXPECT_FALSE(list.BuildServerList(""));
  dir.Write("StartManConfig.xml", "<StartMan><unclosed>");
  EXPECT_FALSE(list.BuildServerList(Target()));
  EXPECT_FALSE(list.ParseServerConfig(dir / "missing.xml", true));
}

// Neither server can be created, as no factory is set. A comes from the folder and is reported
// with type 1 and id 25; B comes from StartManConfig.xml, is quiet and leaves no event. Both are
// then removed, so the init and shutdown calls find nothing to do and return 0.
TEST_F(ServerList, ServersWithoutControllerAreReportedUnlessQuietAndDropped) {
  ASSERT_EQ(mkdir((dir / "StartManConfig").c_str(), 0755), 0);
  StartMan("StartManConfig/a.xml", "<MorvaneServer><Path>/opt/A</Path></MorvaneServer>");
  StartMan("StartManConfig.xml", "<MorvaneServer Enabled='1'><Path>/opt/B</Path></MorvaneServer>");
  ASSERT_TRUE(list.BuildServerList(Target()));
  list.CreateServers("");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 1);
  EXPECT_EQ(events[0].id, 25u);
  EXPECT_EQ(events[0].a, "A");
  EXPECT_EQ(events[0].b, "0x80004001");
  EXPECT_TRUE(list.Servers().empty());
  EXPECT_EQ(list.InitServer(), 0);
  EXPECT_EQ(list.ShutdownServer(true), 0);
}

// Builds a boot project with a fixed GUID and name, so that a test spells out only its Driver
// elements.
std::string Boot(const std::string& drivers) {
  return "<MvBootProject><ProjectInfo><ProjectGuid>{00112233-4455-6677-8899-aabbccddeeff}"
         "</ProjectGuid><ProjectName>Line 4</ProjectName></ProjectInfo><Drivers>" +
         drivers + "</Drivers></MvBootProject>";
}

// Offers 200 names where only 93 fit. The call still returns true: the 107 names left over are
// dropped without making it fail.
TEST_F(ServerList, ExternalModulesKeepAFinalEmptyName) {
  std::string drivers;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    // "Driver" and four digits make 10 characters, 11 bytes with the NUL, which is the step width
    // the walk below relies on.
    snprintf(name, sizeof name, "Driver%04d", i);  // 10 characters
    drivers +=
        std::string("<Driver><ServiceName>") + name + "</ServiceName><Type>1</Type></Driver>";
  }
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(Boot(drivers).c_str()));
  MvBootProjectInfo info;
  ASSERT_TRUE(list.BuildExternalModulesList(doc, info));
  EXPECT_EQ(info.name, "Line 4");
  // Data1 is the first group of the GUID text, "00112233", read as a hexadecimal number.
  EXPECT_EQ(info.projectGuid.Data1, 0x00112233u);
  const char* l = list.ExtModuleList();
  // 93 names of 11 bytes fill 1023 bytes; the 1024th stays the list's final NUL.
  size_t count = 0, pos = 0;
  // The list is a row of NUL-terminated names ended by an empty one. Each step skips a name and
  // its NUL, so `pos` goes 0, 11, 22 and so on; after 93 names it is 1023, where the final NUL
  // ends the loop.
  while (l[pos] != 0) {
    EXPECT_EQ(strlen(l + pos), 10u);
    pos += strlen(l + pos) + 1;
    ++count;
  }
  EXPECT_EQ(count, 93u);
  EXPECT_EQ(l[CMvServerList::kExtModuleListSize - 1], 0);
}

// Tests both sides of the limit with a single driver. Its entry has no Type element and still
// counts as an external module.
TEST_F(ServerList, ExternalModulesOfOneByteTooManyStop) {
  // A single name of 1022 characters with its NUL fills 1023 bytes: taken. 1023 is not.
  for (size_t n : {1022u, 1023u}) {
    pugi::xml_document doc;
    std::string drv = "<Driver><ServiceName>" + std::string(n, 'x') + "</ServiceName></Driver>";
    ASSERT_TRUE(doc.load_string(Boot(drv).c_str()));
    MvBootProjectInfo info;
    // One expectation serves both rounds: true for 1022, false for 1023, where the name's own NUL
    // would take the byte needed for the empty final name.
    EXPECT_EQ(list.BuildExternalModulesList(doc, info), n == 1022) << n;
  }
}

// Drivers of type 16 are user servers and are created at once; the others go into the module list.
// The type 1 driver without a name adds nothing, so "Kernel" stands alone. The result is true
// although all three user servers failed, so failures must be read from the events.
TEST_F(ServerList, UserServerDriversNeedAPlainNameAndAreReported) {
  // The name "../Cfg" is not a plain file name, but it matches this configured entry. The third
  // driver below therefore passes the name check and fails only for want of a factory.
  StartMan("StartManConfig.xml",
           "<MorvaneServer Enabled='1' LoadFromCurrentConfig='1'><Path>/opt/cfg/Srv</Path>"
           "<Name>../Cfg</Name></MorvaneServer>");
  list.BuildServerList(Target());
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string(Boot("<Driver><ServiceName>Plain</ServiceName><Type>16</Type></Driver>"
                           "<Driver><ServiceName>../../tmp/x</ServiceName><Type>16</Type></Driver>"
                           "<Driver><ServiceName>../Cfg</ServiceName><Type>16</Type></Driver>"
                           "<Driver><Type>1</Type></Driver>"
                           "<Driver><ServiceName>Kernel</ServiceName></Driver>")
                          .c_str()));
  MvBootProjectInfo info;
  ASSERT_TRUE(list.BuildExternalModulesList(doc, info));
  EXPECT_STREQ(list.ExtModuleList(), "Kernel");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].b, "0x80004001");
  EXPECT_EQ(events[1].a, "../../tmp/x");
  EXPECT_EQ(events[1].b, "0x80070057");  // refused: not a plain file name
  EXPECT_EQ(events[2].b, "0x80004001");  // configured program: its own path is used
}

// Queries a port from a second thread while this one builds and empties the list 200 times. The
// answers given meanwhile are not checked, since the port comes and goes; the point is that
// reading during a change does no harm.
TEST_F(ServerList, ControlPortQueriesWhileTheListChanges) {
  ASSERT_EQ(mkdir((dir / "StartManConfig").c_str(), 0755), 0);
  std::string servers;
  // Ports run from 900 to 949, so the queried 925 belongs to S25, in the middle of the list.
  for (int i = 0; i < 50; ++i)
    servers += "<MorvaneServer Type='AdsControl' ServerPort='" + std::to_string(900 + i) +
               "'><Path>/p/S" + std::to_string(i) + "</Path></MorvaneServer>";
  StartMan("StartManConfig/a.xml", servers);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) list.IsAdsControlPort(925);
  });
  // No fatal assertion may stand between here and the join: leaving the test with a joinable
  // std::thread ends the whole program.
  for (int i = 0; i < 200; ++i) {
    list.BuildServerList(Target());
    list.DestroyServerList();
  }
  // Has to come before the join, because the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_FALSE(list.IsAdsControlPort(925));
}

}  // namespace

namespace {

// A controller that records its calls; Init fails for servers named "InitFails".
class FakeServer final : public IMvServer {
 public:
  // The object starts with one reference, which belongs to whoever receives it from the factory.
  // The log is not owned and must outlive the last Release.
  FakeServer(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  HRESULT QueryInterface(const _GUID&, void**) override {
    return static_cast<HRESULT>(0x80004002u);
  }
  uint32_t AddRef() override { return ++refs_; }
  // Logs first, while name_ still exists, and keeps the count in a local because refs_ may not be
  // read after the delete.
  uint32_t Release() override {
    log_->push_back(name_ + " release");
    uint32_t r = --refs_;
    if (r == 0) delete this;
    return r;
  }
  HRESULT Init(tagVARIANT) override { return Call("init", name_ == "InitFails" ? -5 : 0); }
  HRESULT Start(tagVARIANT) override { return Call("start", 0); }
  HRESULT Shutdown(tagVARIANT) override { return Call("shutdown", 0); }
  HRESULT Stop(tagVARIANT) override { return Call("stop", 0); }
  // The calls from here to OnMvSysStop succeed without a log entry, so using one of them would not
  // show in `calls`.
  HRESULT Reset(tagVARIANT) override { return 0; }
  HRESULT LoadConfig(IStorage*) override { return 0; }
  HRESULT SaveConfig(IStorage*) override { return 0; }
  HRESULT OnMvSysStart() override { return 0; }
  HRESULT OnMvSysStop() override { return 0; }

 private:
  HRESULT Call(const char* what, HRESULT r) {
    log_->push_back(name_ + " " + what);
    return r;
  }
  std::string name_;
  std::vector<std::string>* log_;
  uint32_t refs_ = 1;
};

// Adds a factory that hands out FakeServer objects. `created` holds the arguments of each factory
// call, `calls` what the servers were asked to do afterwards.
class ServerLifeCycle : public ServerList {
 protected:
  ServerLifeCycle() {
    list.SetFactory([this](const char* path, const char* config, const char* param, IMvServer** out,
                           uint16_t port, const _GUID& clsid) -> HRESULT {
      std::string name = FileName(path);
      // One line per request: name, configuration path ("-" for null), parameter, port and class.
      // Server A gives "A /cfg -umRuntime=x 0 queue".
      created.push_back(name + " " + (config ? config : "-") + " " + param + " " +
                        std::to_string(port) + " " +
                        (memcmp(&clsid, &CLSID_MvServer, 16) == 0 ? "queue" : "other"));
      // Fails like a missing program file and leaves *out alone; the request is already recorded
      // by then.
      if (name == "Bad") return static_cast<HRESULT>(0x80070002u);
      *out = new FakeServer(name, &calls);
      return 0;
    });
  }
  // The servers report their release into `calls`: let them go while it still exists.
  ~ServerLifeCycle() override { list.DestroyServerList(); }
  // Last component of a path: in "/opt/A" the last slash is at 4, so the rest from 5 is "A".
  // Without a slash, npos + 1 wraps to 0 and the whole text is returned.
  static std::string FileName(const std::string& p) { return p.substr(p.find_last_of('/') + 1); }
  std::vector<std::string> created, calls;
};

// Three servers take three courses: A works throughout, Bad is never created, and InitFails is
// created but refuses its Init.
TEST_F(ServerLifeCycle, CreationFailuresAreDroppedAndTheLifeCycleKeepsItsOrder) {
  ASSERT_EQ(mkdir((dir / "StartManConfig").c_str(), 0755), 0);
  StartMan("StartManConfig/a.xml",
           "<MorvaneServer><Path>/opt/A</Path><ConfigPath>/cfg</ConfigPath></MorvaneServer>"
           "<MorvaneServer><Path>/opt/Bad</Path></MorvaneServer>"
           "<MorvaneServer Type='AdsControl' ServerPort='851'><Path>/opt/InitFails</Path>"
           "</MorvaneServer>");
  ASSERT_TRUE(list.BuildServerList(Target()));
  list.CreateServers("-umRuntime=x");
  EXPECT_EQ(created,
            (std::vector<std::string>{"A /cfg -umRuntime=x 0 queue", "Bad - -umRuntime=x 0 queue",
                                      "InitFails - -umRuntime=x 851 other"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].a, "Bad");
  EXPECT_EQ(events[0].b, "0x80070002");
  // Creation is enough for the port to count; InitFails has not been initialised yet.
  EXPECT_TRUE(list.IsAdsControlPort(851));
  // Drops the creation failure so that the list of ids at the end starts with the init calls.
  events.clear();

  EXPECT_EQ(list.InitServer(), -5);  // the last call's result
  // No fake returns 1. The value comes from the list itself for the skipped server, which is last
  // in order and so hides the 0 of A.
  EXPECT_EQ(list.StartServer(), 1);  // InitFails was not initialised: not called
  EXPECT_EQ(list.ShutdownServer(false), 1);
  EXPECT_EQ(list.StopServer(), 1);  // InitFails is still in state 0: not called
  list.DestroyServerList();
  // Destroying the list releases InitFails as well, although it never got past its Init.
  EXPECT_EQ(calls, (std::vector<std::string>{"A init", "InitFails init", "A start", "A shutdown",
                                             "A stop", "A release", "InitFails release"}));
  // Before each call an information event; a failure adds a warning.
  std::vector<std::pair<uint16_t, uint32_t>> ids;
  for (const Event& e : events) ids.push_back({e.type, e.id});
  // Ids 26, 27, 28 and 39 stand for init, start, shutdown and stop, twice each because the skipped
  // server is announced too. The warning 24 follows the second 26, the failed Init.
  EXPECT_EQ(ids,
            (std::vector<std::pair<uint16_t, uint32_t>>{
                {4, 26}, {4, 26}, {2, 24}, {4, 27}, {4, 27}, {4, 28}, {4, 28}, {4, 39}, {4, 39}}));
}

// With a factory set, type 16 drivers really are created while the boot project is read, and they
// join the server list in driver order.
TEST_F(ServerLifeCycle, UserServerDriversOfTheBootProject) {
  StartMan("StartManConfig.xml",
           "<MorvaneServer Enabled='1' LoadFromCurrentConfig='1'><Path>/opt/cfg/Cfg</Path>"
           "<Name>Cfg</Name></MorvaneServer>");
  list.BuildServerList(Target());
  pugi::xml_document doc;
  ASSERT_TRUE(
      doc.load_string(Boot("<Driver><ServiceName>Plain</ServiceName><Type>16</Type></Driver>"
                           "<Driver><ServiceName>../../tmp/x</ServiceName><Type>16</Type></Driver>"
                           "<Driver><ServiceName>Cfg</ServiceName><Type>16</Type></Driver>")
                          .c_str()));
  MvBootProjectInfo info;
  // False although two servers were created: no driver went into the module list, and the result
  // does not speak for the user servers.
  EXPECT_FALSE(list.BuildExternalModulesList(doc, info, "-umRuntime=y"));
  EXPECT_EQ(created, (std::vector<std::string>{"Plain - -umRuntime=y 0 queue",
                                               "Cfg - -umRuntime=y 0 queue"}));
  auto s = list.Servers();
  ASSERT_EQ(s.size(), 2u);
  // A driver without a configured entry is looked for in /usr/local/bin; Cfg below keeps the path
  // of its StartMan entry.
  EXPECT_EQ(s[0].path, "/usr/local/bin/Plain");
  EXPECT_EQ(s[1].path, "/opt/cfg/Cfg");
  ASSERT_EQ(events.size(), 1u);  // the name with a path is refused without starting anything
  EXPECT_EQ(events[0].a, "../../tmp/x");
  // Already created: a later CreateServers leaves them alone.
  list.CreateServers("");
  EXPECT_EQ(created.size(), 2u);
}

}  // namespace
