// The route groups of port 10000 end to end: add-route records written to group 801, the route
// list read from group 803, enable and disable through 808, sub-routes through 806 and delete
// through 802, each reaching the connection owner and its StaticRoutes.xml on the native router.
#include "SysServiceHarness.h"
#include "transport/RouteOpsSupport.h"

using namespace routetest;

namespace {

// A service whose route groups act on the connection owner set by the test. The pointer is
// borrowed and null at first, so it has to be set before a route request is sent.
class RouteService : public systest::TestService {
 public:
  CTcpSocketOwner* owner = nullptr;
  CTcpSocketOwner* GetTcpIpConnection() override { return owner; }
};

class ServiceRoutesTest : public RouteOpsFixture {
 protected:
  void SetUp() override {
    RouteOpsFixture::SetUp();
    Start(
        "<Route><Name>Alpha</Name><Address>10.9.9.1</Address><NetId>10.0.0.1.1.1</NetId>"
        "<Type>TCP_IP</Type></Route>");
    server.owner = owner.get();
  }
  // Reads the list by index until a read fails, and that failure must be 1814, the end of the
  // list. The limit of ten keeps the loop finite should the end never be reported.
  std::vector<std::string> ListedThroughAds() {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < 10; ++i) {
      systest::Response r = systest::Read(server, 803, i, 1024);
      if (r.result != 0) {
        EXPECT_EQ(r.result, 1814u);
        break;
      }
      const std::vector<uint8_t>& record = r.data;
      AddRemoteRecord parsed;
      // Parsed with the length of the reply, not the 1024 bytes asked for.
      EXPECT_EQ(ParseAdsSysAddRemote(record.data(), record.size(), parsed), 0u);
      names.push_back(parsed.name);
    }
    return names;
  }
  RouteService server;
};

TEST_F(ServiceRoutesTest, RouteGroupsReachTheOwner) {
  std::vector<uint8_t> record = BuildAdsSysAddRemote(TcpRecord("Beta", "10.9.9.2", "10.0.0.2.1.1"));
  EXPECT_EQ(systest::Write(server, 801, 0, record).result, 0u);
  EXPECT_EQ(ListedThroughAds(), (std::vector<std::string>{"Alpha", "Beta"}));

  // Fixed part of 20 bytes: the NetId of the existing route at 0, the new one at 6, the name
  // length at 16. The length 4 counts "Sub" and its NUL, which follow from 20 on.
  std::vector<uint8_t> sub(20, 0);
  memcpy(sub.data(), NetId("10.0.0.2.1.1").b, 6);
  memcpy(sub.data() + 6, NetId("10.0.3.2.1.1").b, 6);
  uint32_t nameLength = 4;
  memcpy(sub.data() + 16, &nameLength, 4);
  for (char c : std::string("Sub")) sub.push_back(static_cast<uint8_t>(c));
  sub.push_back(0);
  EXPECT_EQ(systest::Write(server, 806, 0, sub).result, 0u);
  EXPECT_TRUE(owner->ConnectionExists(NetId("10.0.3.2.1.1")));

  auto name = [](const char* n) {
    std::vector<uint8_t> v(n, n + strlen(n) + 1);
    return v;
  };
  EXPECT_EQ(systest::Write(server, 808, 1, name("Beta")).result, 0u);  // disable
  EXPECT_EQ(ListedThroughAds(), (std::vector<std::string>{"Alpha"}));
  // Enabled again from the file, which holds the name in upper case.
  EXPECT_EQ(systest::Write(server, 808, 2, name("Beta")).result, 0u);
  // "Beta" finds the stored "BETA", so case doesn't matter in the lookup. The route returns at the
  // end of the list.
  EXPECT_EQ(ListedThroughAds(), (std::vector<std::string>{"Alpha", "BETA"}));
  EXPECT_EQ(systest::Write(server, 802, 0, name("Alpha")).result, 0u);
  EXPECT_EQ(ListedThroughAds(), (std::vector<std::string>{"BETA"}));
  // The file is read back to show that the delete reached it and not only the list in memory.
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(StaticRoutes().c_str()));
  EXPECT_EQ(doc.select_nodes("//Route").size(), 1u);
  EXPECT_STREQ(doc.select_node("//Route/Name").node().text().as_string(), "BETA");
}

TEST_F(ServiceRoutesTest, RecordsReachingBeyondTheWriteAreRefused) {
  AddRemoteRecord r = TcpRecord("Gamma", "10.9.9.3", "10.0.0.3.1.1");
  r.subRoutes = {{NetId("10.0.4.3.1.1"), "Sub"}};
  std::vector<uint8_t> record = BuildAdsSysAddRemote(r);
  // The lengths inside the record stay as built, so the last name now claims two bytes more than
  // were written.
  record.resize(record.size() - 2);  // the sub-route's name is cut
  EXPECT_EQ(systest::Write(server, 801, 0, record).result, ADSERR_DEVICE_INVALIDSIZE);
  // The record is refused as a whole: Gamma isn't added without its sub-route.
  EXPECT_EQ(ListedThroughAds(), (std::vector<std::string>{"Alpha"}));
}

}  // namespace
