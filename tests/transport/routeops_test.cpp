// Route operations of the connection owner on the native router: adding routes from records
// (replacing, keeping, temporary, refused), listing them as records, deleting, disabling and
// enabling by name, and sub-routes, each checked in the live list and in StaticRoutes.xml.
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <functional>
#include <future>

#include "RouteOpsSupport.h"
#include "platform/OsUserFault.h"

using namespace routetest;

namespace {

const char* kTwoRoutes =
    "<Route><Name>Alpha</Name><Address>10.9.9.1</Address><NetId>10.0.0.1.1.1</NetId>"
    "<Type>TCP_IP</Type><SubRoute><Name>AlphaSub</Name><NetId>10.0.1.1.1.1</NetId></SubRoute>"
    "</Route>"
    "<Route><Name>Beta</Name><Address>10.9.9.2</Address><NetId>10.0.0.2.1.1</NetId>"
    "<Type>TCP_IP</Type></Route><Server><Tls/></Server>";

// Waits (5 s at most) for a message to the logger port, after its first `from` ones, whose bytes
// hold text (a message carries its format and its arguments apart).
bool Logged(porttest::RecordingPort& logger, const std::string& text, size_t from = 0) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (size_t seen = from;;) {
    std::vector<std::vector<uint8_t>> frames = logger.Frames();
    for (; seen < frames.size(); ++seen)
      if (std::search(frames[seen].begin(), frames[seen].end(), text.begin(), text.end()) !=
          frames[seen].end())
        return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    logger.WaitFor(seen + 1, static_cast<int>(left.count()));
  }
}

pugi::xml_node RouteByName(pugi::xml_document& doc, const char* name) {
  for (pugi::xml_node r : doc.child("MvConfig").child("RemoteConnections").children("Route"))
    if (std::string(r.child("Name").text().as_string()) == name) return r;
  return {};
}

TEST_F(RouteOpsFixture, AddedRouteIsLiveListedAndWrittenBeforeServer) {
  SetDword("LogAdsRemoteChanges", 1);
  Start(kTwoRoutes);
  AddRemoteRecord r = TcpRecord("Gamma", "10.9.9.3", "10.0.0.3.1.1", MV_ADDROUTE_UNIDIRECTIONAL);
  r.timeout = 7000;
  r.maxFragment = 1200;
  ASSERT_EQ(Add(r), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
  CAmsTcpSocket* c = owner->FindRoute("Gamma");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->IsUnidirectional());
  EXPECT_EQ(c->GetTimeout(), 7000u);
  c->SocketRelease();

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  pugi::xml_node g = RouteByName(doc, "GAMMA");
  ASSERT_TRUE(g);
  EXPECT_STREQ(g.next_sibling().name(), "Server");
  EXPECT_STREQ(g.child("NetId").text().as_string(), "10.0.0.3.1.1");
  EXPECT_STREQ(g.child("Type").text().as_string(), "TCP_IP");
  EXPECT_STREQ(g.attribute("Unidirectional").value(), "true");
  EXPECT_EQ(g.child("Timeout").text().as_uint(), 7000u);
  EXPECT_EQ(g.child("MaxFragment").text().as_uint(), 1200u);
  EXPECT_EQ(g.child("Flags").text().as_uint(), MV_ADDROUTE_UNIDIRECTIONAL);
  EXPECT_EQ(FileMode(StaticRoutes()), 0600u);
  EXPECT_TRUE(service.HasEvent(
      "46:Remote computer 'Name: Gamma NetId: 10.0.0.3.1.1 Address: 10.9.9.3' added by "
      "'7.7.7.7.1.1:33000'"));
  EXPECT_FALSE(owner->StaticRouteFilesChanged());  // the owner's own edit
}

TEST_F(RouteOpsFixture, SameNetIdOrPeerReplacesTheOlderRoute) {
  Start(kTwoRoutes);
  // By NetId of a sub-route: Alpha goes with its sub-routes, and so does its element.
  ASSERT_EQ(Add(TcpRecord("Delta", "10.9.9.4", "10.0.1.1.1.1")), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Beta", "Delta"}));
  EXPECT_FALSE(owner->ConnectionExists(NetId("10.0.0.1.1.1")));
  // By peer address, ignoring case, with another NetId.
  ASSERT_EQ(Add(TcpRecord("Epsilon", "10.9.9.2", "10.0.0.5.1.1")), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Delta", "Epsilon"}));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_FALSE(RouteByName(doc, "Alpha"));
  EXPECT_FALSE(RouteByName(doc, "Beta"));
  EXPECT_TRUE(RouteByName(doc, "DELTA"));
  EXPECT_TRUE(RouteByName(doc, "EPSILON"));
}

TEST_F(RouteOpsFixture, RefusedAddsLeaveRoutesAndFileAsTheyWere) {
  Start(kTwoRoutes);
  std::string before = FileText(StaticRoutes());
  struct Case {
    const char* what;
    AddRemoteRecord record;
    uint32_t want;
  } cases[] = {
      {"keep", TcpRecord("Other", "10.9.9.7", "10.0.0.1.1.1", MV_ADDROUTE_KEEP), 1807},
      {"keep by sub-route", TcpRecord("Other", "10.9.9.7", "10.0.1.1.1.1", MV_ADDROUTE_KEEP), 1807},
      {"transport 2", TcpRecord("Other", "10.9.9.7", "10.0.0.1.1.1"), 1792},
      {"mqtt without section", TcpRecord("Other", "10.9.9.7", "10.0.0.1.1.1"), 1792},
  };
  cases[2].record.transport = 2;
  cases[3].record.transport = 14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Add(c.record), c.want);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(FileText(StaticRoutes()), before);
  }
  // A record whose name length reaches beyond the data.
  std::vector<uint8_t> bytes = BuildAdsSysAddRemote(TcpRecord("Zed", "10.9.9.8", "10.0.0.1.1.1"));
  EXPECT_EQ(owner->AddRemoteComputer(reinterpret_cast<const TAdsSysAddRemote*>(bytes.data()),
                                     static_cast<uint32_t>(bytes.size() - 1), from),
            ADSERR_DEVICE_INVALIDSIZE);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
}

TEST_F(RouteOpsFixture, TemporaryRouteLeavesEveryFileAlone) {
  Start(kTwoRoutes);
  std::string before = FileText(StaticRoutes());
  ASSERT_EQ(Add(TcpRecord("Temp", "10.9.9.9", "10.0.0.9.1.1", MV_ADDROUTE_TEMPORARY)), 0u);
  EXPECT_EQ(Listed().size(), 3u);
  EXPECT_EQ(FileText(StaticRoutes()), before);
  EXPECT_FALSE(std::filesystem::exists(service.target + "Routes"));
}

TEST_F(RouteOpsFixture, RouteListIsNotBoundedByTheRouterTable) {
  // Routes added by request are not counted against MaxTransportPorts; each needs a NetId and
  // a port at the router, whose tables must hold them.
  constexpr int kRoutes = 600;
  Start("");
  for (int i = 0; i < kRoutes; ++i) {
    std::string name = "R" + std::to_string(i);
    std::string address = "10.8." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    std::string netId = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ".1.1";
    ASSERT_EQ(Add(TcpRecord(name.c_str(), address.c_str(), netId.c_str(), MV_ADDROUTE_TEMPORARY)),
              0u)
        << i;
  }
  EXPECT_EQ(owner->RouteCount(), static_cast<size_t>(kRoutes));
}

TEST_F(RouteOpsFixture, FirstRouteOnAFreshDeviceCreatesTheFile) {
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  ASSERT_EQ(Add(TcpRecord("First", "10.9.9.1", "10.0.0.1.1.1")), 0u);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_TRUE(RouteByName(doc, "FIRST"));
  EXPECT_EQ(FileMode(StaticRoutes()), 0600u);
}

TEST_F(RouteOpsFixture, UnreadableFileIsNotOverwrittenAndTheAddSaysSo) {
  owner = std::make_unique<CTcpIpConnection>(&service);
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  WriteFile(StaticRoutes(), "<MvConfig><RemoteConnections>");
  ASSERT_EQ(Add(TcpRecord("Live", "10.9.9.1", "10.0.0.1.1.1")), 1792u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{}));
  EXPECT_FALSE(owner->ConnectionExists(NetId("10.0.0.1.1.1")));
  EXPECT_EQ(FileText(StaticRoutes()), "<MvConfig><RemoteConnections>");
}

// A route file of deeply nested unknown elements, as a client may write it through the file
// services: the add, the delete and the loader answer without work that grows with the depth
// (its indented copy would grow with the square of it), the file stays as it was and the
// refusal is reported.
TEST_F(RouteOpsFixture, DeeplyNestedRouteFileIsRefusedAndKeptAsItIs) {
  porttest::RecordingPort logger("Logger");
  ASSERT_EQ(1, logger.AmsConnect(100, 4096, 80));
  Start(kTwoRoutes);
  std::string nest;
  for (int i = 0; i < 100000; ++i) nest += "<a>";
  for (int i = 0; i < 100000; ++i) nest += "</a>";
  WriteRoutes(std::string(kTwoRoutes) + nest);
  const std::string before = FileText(StaticRoutes());
  // Each step is waited for 20 s at most (it takes well under a second in a release build; a
  // sanitizer build on a busy machine is slower): the indented copy of the file that an add wrote
  // before took over a minute and gigabytes.
  auto answered = [](std::future<uint32_t>& f) {
    return f.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  };
  std::future<uint32_t> add = std::async(std::launch::async, [&] {
    return Add(TcpRecord("Gamma", "10.9.9.3", "10.0.0.3.1.1"));
  });
  ASSERT_TRUE(answered(add));
  EXPECT_EQ(add.get(), 1792u);
  EXPECT_TRUE(Logged(logger, "nests elements deeper than %u levels"));
  EXPECT_TRUE(Logged(logger, "Route '%s' not added: failed to save to file.%s%s%s"));
  std::future<uint32_t> del =
      std::async(std::launch::async, [&] { return owner->DelRemoteComputer("Alpha", from); });
  ASSERT_TRUE(answered(del));
  EXPECT_EQ(del.get(), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(FileText(StaticRoutes()), before);
  EXPECT_NE(access((StaticRoutes() + ".tmp").c_str(), F_OK), 0);

  // At start the file adds nothing and is said to be refused.
  owner->RemoveServerSockets();
  owner->RemoveClientSockets();
  owner.reset();
  const size_t earlier = logger.Frames().size();
  owner = std::make_unique<CTcpIpConnection>(&service);
  std::future<uint32_t> load = std::async(std::launch::async, [&] {
    return static_cast<uint32_t>(owner->LoadTcpIpConnections());
  });
  ASSERT_TRUE(answered(load));
  EXPECT_TRUE(load.get());
  EXPECT_TRUE(Listed().empty());
  EXPECT_TRUE(Logged(logger, "nests elements deeper than %u levels", earlier));
  EXPECT_EQ(FileText(StaticRoutes()), before);
}

// A route file whose new copy cannot be opened, written, synced or renamed over it keeps its last
// content, no temporary file stays, and the add says that it failed and leaves no live route, as
// a restart would; the next add saves the file again.
TEST_F(RouteOpsFixture, FailedOpenWriteFsyncOrRenameKeepsTheRouteFile) {
  Start(kTwoRoutes);
  const std::string before = FileText(StaticRoutes());
  for (OsUserFaultKind kind : {OS_FAULT_OPEN, OS_FAULT_WRITE, OS_FAULT_SYNC, OS_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    OsUserFaultArm(kind, 1, EIO);
    std::string name = "Fault" + std::to_string(kind);
    std::string id = "10.0.0." + std::to_string(10 + kind) + ".1.1";
    EXPECT_EQ(Add(TcpRecord(name.c_str(), "10.9.9.5", id.c_str())), 1792u);
    EXPECT_TRUE(OsUserFaultDisarm(kind));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_FALSE(owner->ConnectionExists(NetId(id.c_str())));
    EXPECT_EQ(FileText(StaticRoutes()), before);
    EXPECT_NE(access((StaticRoutes() + ".tmp").c_str(), F_OK), 0);
  }
  ASSERT_EQ(Add(TcpRecord("After", "10.9.9.6", "10.0.0.20.1.1")), 0u);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_TRUE(RouteByName(doc, "Alpha"));
  EXPECT_TRUE(RouteByName(doc, "AFTER"));
}

// Replacing a route writes the route file once, with the old route gone and the new one in: a
// crash can leave only the one or the other.
TEST_F(RouteOpsFixture, ReplacingARouteSavesTheFileOnce) {
  for (const char* peer : {"10.9.9.4", "10.9.9.2"}) {  // by sub-route NetId, by peer address
    SCOPED_TRACE(peer);
    Start(kTwoRoutes);
    // A second rename of the route file fails: there must be none.
    OsUserFaultArm(OS_FAULT_RENAME, 2, EIO);
    uint32_t rc = Add(TcpRecord("Delta", peer, peer[7] == '4' ? "10.0.1.1.1.1" : "10.0.0.5.1.1"));
    EXPECT_FALSE(OsUserFaultDisarm(OS_FAULT_RENAME));
    EXPECT_EQ(rc, 0u);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
    EXPECT_TRUE(RouteByName(doc, "DELTA"));
    EXPECT_NE(!RouteByName(doc, "Alpha"), !RouteByName(doc, "Beta"));  // exactly one went
    owner->RemoveClientSockets();
    owner.reset();
  }
}

// A replace whose save fails keeps the old route in the file and brings it back live; the new
// route is not live: the answer, the list and a restart agree.
TEST_F(RouteOpsFixture, FailedSaveOfAReplaceKeepsTheOldRoute) {
  struct Case {
    const char* what;
    const char* address;
    const char* netId;
    const char* old;
  } cases[] = {
      {"same sub-route NetId", "10.9.9.4", "10.0.1.1.1.1", "Alpha"},
      {"same peer", "10.9.9.2", "10.0.0.5.1.1", "Beta"},
  };
  for (const Case& c : cases) {
    for (OsUserFaultKind kind : {OS_FAULT_WRITE, OS_FAULT_RENAME}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(kind));
      Start(kTwoRoutes);
      const std::string before = FileText(StaticRoutes());
      OsUserFaultArm(kind, 1, ENOSPC);
      EXPECT_EQ(Add(TcpRecord("Delta", c.address, c.netId)), 1792u);
      EXPECT_TRUE(OsUserFaultDisarm(kind));
      EXPECT_EQ(FileText(StaticRoutes()), before);
      std::vector<std::string> live = Listed();
      EXPECT_EQ(std::count(live.begin(), live.end(), "Delta"), 0);
      EXPECT_EQ(std::count(live.begin(), live.end(), c.old), 1);
      EXPECT_EQ(live.size(), 2u);
      EXPECT_TRUE(owner->ConnectionExists(NetId("10.0.1.1.1.1")));  // Alpha's sub-route
      owner->RemoveClientSockets();
      owner.reset();
    }
  }
}

// Every allocation of pugixml in turn fails while a route is added: an add that answers 0 has
// its whole route in the file, a failed one says so, and the routes already in the file stay.
TEST_F(RouteOpsFixture, EachFailedAllocationKeepsTheRouteFileWhole) {
  Start(kTwoRoutes);
  pugi::set_memory_management_functions(OsUserFaultMalloc, std::free);
  unsigned long n = 1;
  for (; n < 3000; ++n) {
    std::string name = "Alloc" + std::to_string(n);
    std::string id = "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200 + 1) + ".1.1";
    OsUserFaultArm(OS_FAULT_ALLOC, n, ENOMEM);
    uint32_t result = Add(TcpRecord(name.c_str(), "10.9.9.5", id.c_str()));
    bool fired = OsUserFaultDisarm(OS_FAULT_ALLOC);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(StaticRoutes().c_str())) << n;
    EXPECT_TRUE(RouteByName(doc, "Alpha")) << n;
    EXPECT_TRUE(RouteByName(doc, "Beta")) << n;
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    pugi::xml_node r = RouteByName(doc, upper.c_str());
    if (result == 0) {
      ASSERT_TRUE(r) << n;
      EXPECT_EQ(std::string(r.child("NetId").text().as_string()), id) << n;
      EXPECT_STREQ(r.child("Address").text().as_string(), "10.9.9.5") << n;
      EXPECT_STREQ(r.child("Type").text().as_string(), "TCP_IP") << n;
    } else {
      EXPECT_TRUE(fired) << n;
    }
    if (!fired) break;
  }
  pugi::set_memory_management_functions(std::malloc, std::free);
  EXPECT_LT(n, 3000u);
  EXPECT_GT(n, 2u);
}

TEST_F(RouteOpsFixture, ListingChecksIndexAndLengthAndWritesSubRoutes) {
  Start(kTwoRoutes);
  uint8_t buf[512];
  uint32_t n = sizeof(buf);
  ASSERT_EQ(owner->EnumRemoteComputer(0, buf, n), 0u);
  AddRemoteRecord r;
  ASSERT_EQ(ParseAdsSysAddRemote(buf, n, r), 0u);
  EXPECT_EQ(n, 44u + 9 + 6 + 24 + 9);
  EXPECT_EQ(r.address, "10.9.9.1");
  EXPECT_EQ(r.timeout, 60000u);
  ASSERT_EQ(r.subRoutes.size(), 1u);
  EXPECT_EQ(r.subRoutes[0].name, "AlphaSub");
  EXPECT_EQ(r.subRoutes[0].netId, NetId("10.0.1.1.1.1"));

  uint32_t shortLength = n - 1;
  EXPECT_EQ(owner->EnumRemoteComputer(0, buf, shortLength), ADSERR_DEVICE_INVALIDSIZE);
  EXPECT_EQ(shortLength, n - 1);
  uint32_t any = sizeof(buf);
  EXPECT_EQ(owner->EnumRemoteComputer(2, buf, any), 1814u);
}

TEST_F(RouteOpsFixture, DeleteRemovesRouteElementAndSubRoutes) {
  SetDword("LogAdsRemoteChanges", 1);
  Start(kTwoRoutes);
  ASSERT_EQ(owner->DelRemoteComputer("alpha", from), 0u);
  EXPECT_TRUE(service.HasEvent("46:Remote computer 'alpha' removed by '7.7.7.7.1.1:33000'"));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Beta"}));
  EXPECT_FALSE(owner->ConnectionExists(NetId("10.0.1.1.1.1")));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_FALSE(RouteByName(doc, "Alpha"));
  EXPECT_TRUE(RouteByName(doc, "Beta"));
  // Unknown names and invalid names.
  EXPECT_EQ(owner->DelRemoteComputer("Nobody", from), 1792u);
  EXPECT_EQ(owner->DelRemoteComputer("Foo:Bar", from), 1798u);
  EXPECT_EQ(owner->DelRemoteComputer("Mqtt:host:", from), 1798u);
}

// A delete or disable whose route file cannot be read or saved leaves the route live and in its
// file, as a restart would find it; once the file can be written the same request works.
TEST_F(RouteOpsFixture, FailedSaveOfADeleteKeepsTheRoute) {
  Start(kTwoRoutes);
  const std::string before = FileText(StaticRoutes());
  struct Case {
    const char* what;
    std::function<uint32_t()> request;
    const char* netId;  // still registered after the failure
  } cases[] = {
      {"delete", [&] { return owner->DelRemoteComputer("Beta", from); }, "10.0.0.2.1.1"},
      {"delete sub-route", [&] { return owner->DelRemoteComputer("AlphaSub", from); },
       "10.0.1.1.1.1"},
      {"disable", [&] { return owner->DisableRemoteComputer("Alpha", false, from); },
       "10.0.0.1.1.1"},
  };
  for (const Case& c : cases) {
    for (OsUserFaultKind kind : {OS_FAULT_OPEN, OS_FAULT_READ, OS_FAULT_WRITE, OS_FAULT_SYNC,
                                OS_FAULT_RENAME}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(kind));
      OsUserFaultArm(kind, 1, ENOSPC);
      EXPECT_EQ(c.request(), 1792u);
      EXPECT_TRUE(OsUserFaultDisarm(kind));
      EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
      EXPECT_TRUE(owner->ConnectionExists(NetId(c.netId)));
      EXPECT_EQ(FileText(StaticRoutes()), before);
    }
  }
  for (const Case& c : cases) EXPECT_EQ(c.request(), 0u) << c.what;
  EXPECT_EQ(Listed(), (std::vector<std::string>{}));
}

TEST_F(RouteOpsFixture, DisableAndEnableFollowTheFile) {
  Start(kTwoRoutes);
  ASSERT_EQ(owner->DisableRemoteComputer("Beta", false, from), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha"}));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_STREQ(RouteByName(doc, "Beta").attribute("Disabled").value(), "true");
  std::string disabled = FileText(StaticRoutes());
  // A second disable finds no live route and leaves the file alone.
  EXPECT_EQ(owner->DisableRemoteComputer("Beta", false, from), 1792u);
  EXPECT_EQ(FileText(StaticRoutes()), disabled);

  ASSERT_EQ(owner->EnableRemoteComputer("BETA", false, from), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_FALSE(RouteByName(doc, "Beta").attribute("Disabled"));
  // Enabling a live route keeps the one connection.
  EXPECT_EQ(owner->EnableRemoteComputer("Beta", false, from), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
  EXPECT_EQ(owner->EnableRemoteComputer("Nobody", false, from), 1792u);

  // Temporary: the live route goes, the file stays.
  std::string enabled = FileText(StaticRoutes());
  ASSERT_EQ(owner->DisableRemoteComputer("Alpha", true, from), 0u);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Beta"}));
  EXPECT_EQ(FileText(StaticRoutes()), enabled);
}

TEST_F(RouteOpsFixture, SubRoutesAreAddedAndDeletedInListAndFile) {
  Start(kTwoRoutes);
  ASSERT_EQ(owner->AddSubRoute(NetId("10.0.0.2.1.1"), NetId("10.0.2.2.1.1"), "BetaSub", true), 0u);
  EXPECT_TRUE(owner->ConnectionExists(NetId("10.0.2.2.1.1")));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_STREQ(RouteByName(doc, "Beta").child("SubRoute").child("NetId").text().as_string(),
               "10.0.2.2.1.1");
  EXPECT_EQ(owner->AddSubRoute(NetId("10.0.0.99.1.1"), NetId("10.0.2.3.1.1"), "X", true), 1804u);

  // Deleting by the sub-route's name takes it out of the live route and of its route's element.
  ASSERT_EQ(owner->DelRemoteComputer("betasub"), 0u);
  EXPECT_FALSE(owner->ConnectionExists(NetId("10.0.2.2.1.1")));
  EXPECT_EQ(Listed(), (std::vector<std::string>{"Alpha", "Beta"}));
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_FALSE(RouteByName(doc, "Beta").child("SubRoute"));
  // A disabled sub-route stays in the file, marked, and is not loaded again.
  ASSERT_EQ(owner->DisableRemoteComputer("AlphaSub", false, from), 0u);
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_STREQ(RouteByName(doc, "Alpha").child("SubRoute").attribute("Disabled").value(), "true");
  owner->RemoveClientSockets();
  ASSERT_TRUE(owner->LoadTcpIpConnections());
  EXPECT_TRUE(owner->ConnectionExists(NetId("10.0.0.1.1.1")));
  EXPECT_FALSE(owner->ConnectionExists(NetId("10.0.1.1.1.1")));
}

TEST(RouteSourceText, DiscoverySourcesAreWrittenByFamily) {
  sockaddr_storage v4{}, mapped{}, v6{}, unix{};
  auto* a = reinterpret_cast<sockaddr_in*>(&v4);
  a->sin_family = AF_INET;
  a->sin_port = htons(48899);
  inet_pton(AF_INET, "192.168.1.5", &a->sin_addr);
  auto* m = reinterpret_cast<sockaddr_in6*>(&mapped);
  m->sin6_family = AF_INET6;
  m->sin6_port = htons(5000);
  inet_pton(AF_INET6, "::ffff:10.1.2.3", &m->sin6_addr);
  auto* b = reinterpret_cast<sockaddr_in6*>(&v6);
  b->sin6_family = AF_INET6;
  b->sin6_port = htons(7);
  inet_pton(AF_INET6, "fe80::1", &b->sin6_addr);
  unix.ss_family = AF_UNIX;
  EXPECT_EQ(CTcpSocketOwner::GetUdpRemoteSource("admin", &v4),
            "user: admin udp: 192.168.1.5:48899");
  EXPECT_EQ(CTcpSocketOwner::GetUdpRemoteSource(nullptr, &mapped), "udp: 10.1.2.3:5000");
  EXPECT_EQ(CTcpSocketOwner::GetUdpRemoteSource("", &v6), "udp: fe80::1:7");
  EXPECT_EQ(CTcpSocketOwner::GetUdpRemoteSource("bob", &unix), "user: bob ");
}

}  // namespace
