// Test support of the route operations: an owner on the native router with its route files in a
// temporary target directory, add-route records built in the test, and a look into the files.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <pugixml.hpp>

#include "RouteTestSupport.h"
#include "transport/TcpIpConnection.h"
#include "transport/routes/AdsSysAddRemote.h"

namespace routetest {

inline AmsNetId_ NetId(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

inline AddRemoteRecord TcpRecord(const char* name, const char* address, const char* netId,
                                 uint32_t flags = 0) {
  AddRemoteRecord r;
  r.netId = NetId(netId);
  r.transport = 1;
  r.flags = flags;
  r.name = name;
  r.address = address;
  return r;
}

class RouteOpsFixture : public RouteFixture {
 protected:
  void TearDown() override {
    if (owner) {
      owner->RemoveServerSockets();
      owner->RemoveClientSockets();
      owner.reset();
    }
    RouteFixture::TearDown();
  }
  CTcpIpConnection& Start(const std::string& routes) {
    WriteRoutes(routes);
    owner = std::make_unique<CTcpIpConnection>(&service);
    EXPECT_TRUE(owner->LoadTcpIpConnections());
    return *owner;
  }
  uint32_t Add(const AddRemoteRecord& r) {
    std::vector<uint8_t> bytes = BuildAdsSysAddRemote(r);
    return owner->AddRemoteComputer(reinterpret_cast<const TAdsSysAddRemote*>(bytes.data()),
                                    static_cast<uint32_t>(bytes.size()), from);
  }
  std::string StaticRoutes() { return service.target + "StaticRoutes.xml"; }
  // The route names of the live list, in list order.
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    for (uint32_t i = 0;; ++i) {
      uint8_t buf[4096];
      uint32_t n = sizeof(buf);
      if (owner->EnumRemoteComputer(i, buf, n) != 0) break;
      AddRemoteRecord r;
      EXPECT_EQ(ParseAdsSysAddRemote(buf, n, r), 0u);
      names.push_back(r.name);
    }
    return names;
  }
  std::unique_ptr<CTcpIpConnection> owner;
  AmsAddr_ from{NetId("7.7.7.7.1.1"), 33000};
};

inline std::string FileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline unsigned FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace routetest
