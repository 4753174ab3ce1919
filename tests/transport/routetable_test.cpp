// The connection owner's route table on its own: look-ups by NetId (sub-routes included), route
// name, host name and peer address, and the cap of counted adds.
#include "transport/RouteTable.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

// Connections without an owner that are never connected: the table only lists them.
struct Routes {
  Routes() {
    alpha = new CAmsTcpSocket(nullptr, false, Id("1.1.1.1.1.1"), "10.0.0.1");
    alpha->SetRouteName("Alpha");
    CAmsTcpSocket::AddRoute sub;
    sub.name = "AlphaSub";
    alpha->SubRoutes()[CAmsNetId(Id("2.2.2.2.1.1"))] = sub;
    beta = new CAmsTcpSocket(nullptr, false, Id("3.3.3.3.1.1"), "plc-b");
    beta->SetRouteName("Beta");
    table.Add(alpha);
    table.Add(beta);
  }
  ~Routes() {
    for (CAmsTcpSocket* c : table.TakeAll()) c->SocketRelease();
  }
  CRouteTable table;
  CAmsTcpSocket* alpha;
  CAmsTcpSocket* beta;
};

TEST(RouteTable, FindsRoutesByNetIdNameHostAndAddress) {
  Routes r;
  struct Case {
    const char* netId;
    bool served;
    CAmsTcpSocket* asking;  // ServedElsewhere on behalf of this connection
    bool elsewhere;
  } cases[] = {
      {"1.1.1.1.1.1", true, r.alpha, false},  // its own NetId
      {"1.1.1.1.1.1", true, r.beta, true},
      {"2.2.2.2.1.1", true, r.beta, true},  // a sub-route of another route
      {"2.2.2.2.1.1", true, r.alpha, false},
      {"3.3.3.3.1.1", true, nullptr, true},
      {"9.9.9.9.1.1", false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.netId);
    EXPECT_EQ(r.table.ServesNetId(CAmsNetId(Id(c.netId))), c.served);
    EXPECT_EQ(r.table.ServedElsewhere(c.asking, Id(c.netId), nullptr), c.elsewhere);
  }
  EXPECT_EQ(r.table.FindByNetId(Id("3.3.3.3.1.1")), r.beta);
  EXPECT_EQ(r.table.FindByNetId(Id("2.2.2.2.1.1")), nullptr) << "a sub-route is no route's NetId";

  CAmsTcpSocket* found = r.table.FindByName("aLPHA");
  ASSERT_EQ(found, r.alpha);
  found->SocketRelease();  // the reference FindByName took
  EXPECT_EQ(r.table.FindByName("Gamma"), nullptr);

  AmsNetId_ out;
  ASSERT_TRUE(r.table.NetIdOfHost("PLC-B", out));
  EXPECT_TRUE(out == Id("3.3.3.3.1.1"));
  EXPECT_FALSE(r.table.NetIdOfHost("plc-c", out));
  EXPECT_TRUE(r.table.HasPeerAddress("10.0.0.1"));
  EXPECT_FALSE(r.table.HasPeerAddress("10.0.0.2"));
  EXPECT_FALSE(r.table.HasPeerAddress("plc-b")) << "a host name is no peer address";
}

TEST(RouteTable, CountedAddsStopAtTheCapAndRemovalsMakeRoom) {
  Routes r;
  auto* gamma = new CAmsTcpSocket(nullptr, false, Id("4.4.4.4.1.1"), "10.0.0.4");
  EXPECT_FALSE(r.table.AddBelow(gamma, 2));
  EXPECT_FALSE(r.table.Contains(gamma));
  EXPECT_TRUE(r.table.AddBelow(gamma, 3));
  EXPECT_EQ(r.table.At(2), gamma);
  EXPECT_EQ(r.table.At(3), nullptr);

  EXPECT_TRUE(r.table.Remove(r.alpha));
  EXPECT_FALSE(r.table.Remove(r.alpha)) << "removed twice";
  r.alpha->SocketRelease();
  EXPECT_EQ(r.table.Count(), 2u);
  EXPECT_EQ(r.table.At(0), r.beta) << "the list keeps its order";
}

}  // namespace
