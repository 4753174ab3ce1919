// Address and tap services against real interfaces, inside a network namespace that the test
// creates for itself: the outer test re-runs this program under "unshare -rn" with the inner
// tests selected, so nothing here touches this machine's own network. Where namespaces cannot
// be made, the outer test is skipped with a message; it fails when an inner test skips.
//
// Inside: a veth pair v0/v1. The adapter list is compared with what "ip" reports; addresses are
// added, replaced and deleted through index group 701; a gateway route shows in the adapter
// list; a tap interface is created through group 1700 with a description holding blanks; the
// AMS NetId made from an adapter's MAC address. With only the loopback interface: the adapter
// list is empty (never a record read from an empty buffer), and the NetId falls back to
// 1.2.3.4.1.1.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "OwnNetNamespace.h"
#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsNetConfig.h"
#include "service/network/IpHelper.h"

using namespace systest;

namespace {

constexpr const char* kMarker = "MV_NETCFG_IN_NETNS";

bool InNamespace() { return netns::Inside(kMarker); }

TEST(NetNs, InnerTestsPassInOwnNamespace) {
  netns::RunInnerSuites(kMarker, "NetNsInner.*:NetNsLoopbackOnlyInner.*", "the address tests");
}

// The output of a command (test helper; the test builds every command itself).
std::string Output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// "address/prefix" entries of an interface as "ip" lists them.
std::vector<std::string> IpAddresses(const std::string& dev) {
  std::istringstream in(Output("ip -4 -o addr show dev " + dev));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w;
    while (words >> w)
      if (w == "inet" && words >> w) out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint8_t> Mac(const std::string& dev) {
  std::istringstream in(Output("ip -o link show dev " + dev));
  std::string w;
  std::vector<uint8_t> mac;
  while (in >> w)
    if (w == "link/ether" && in >> w) {
      unsigned b[6];
      if (std::sscanf(w.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) ==
          6)
        for (unsigned x : b) mac.push_back(static_cast<uint8_t>(x));
    }
  return mac;
}

class NetNsInner : public RegistryRoot {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of NetNs only";
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    // Made with "ip" itself: a machine without veth support skips, whatever the service does.
    if (netns::Spawn({"ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"}) != 0)
      GTEST_SKIP() << "veth interfaces cannot be created in this namespace";
    ASSERT_EQ(OsNetDefaultRunner({"ip", "link", "set", "v0", "up"}, 5000), 0);
    mac = Mac("v0");
    ASSERT_EQ(mac.size(), 6u);
  }
  void TearDown() override {
    if (!InNamespace()) return;
    OsNetDefaultRunner({"ip", "link", "del", "v0"}, 5000);
    RegistryRoot::TearDown();
  }
  std::vector<uint8_t> Request(const char* a, const char* m, const char* a2, const char* m2) {
    std::vector<uint8_t> r(38, 0);
    uint32_t v[4] = {inet_addr(a), inet_addr(m), a2 ? inet_addr(a2) : 0, m2 ? inet_addr(m2) : 0};
    std::memcpy(&r[4], &v[0], 4);
    std::memcpy(&r[8], &v[1], 4);
    std::memcpy(&r[20], &v[2], 4);
    std::memcpy(&r[24], &v[3], 4);
    std::memcpy(&r[32], mac.data(), 6);
    return r;
  }
  TestService s;
  std::vector<uint8_t> mac;
};

using Addrs = std::vector<std::string>;

TEST_F(NetNsInner, AddReplaceDeleteTouchOnlyTheNamedAddress) {
  EXPECT_EQ(Write(s, 701, 12, Request("10.77.0.1", "255.255.255.0", nullptr, nullptr)).result, 0u);
  EXPECT_EQ(Write(s, 701, 12, Request("10.77.0.2", "255.255.255.0", nullptr, nullptr)).result, 0u);
  EXPECT_EQ(Write(s, 701, 12, Request("10.78.0.1", "255.255.0.0", nullptr, nullptr)).result, 0u);
  EXPECT_EQ(IpAddresses("v0"), (Addrs{"10.77.0.1/24", "10.77.0.2/24", "10.78.0.1/16"}));

  // Adding an address that is there already replaces that one only.
  EXPECT_EQ(Write(s, 701, 12, Request("10.77.0.2", "255.255.255.0", nullptr, nullptr)).result, 0u);
  EXPECT_EQ(IpAddresses("v0").size(), 3u);

  // Deleting the primary address of a subnet keeps its secondary one.
  EXPECT_EQ(Write(s, 701, 15, Request("0.0.0.0", "0.0.0.0", "10.77.0.1", nullptr)).result, 0u);
  EXPECT_EQ(IpAddresses("v0"), (Addrs{"10.77.0.2/24", "10.78.0.1/16"}));

  // Setting replaces every address of the adapter.
  EXPECT_EQ(Write(s, 701, 13, Request("10.88.0.5", "255.255.0.0", nullptr, nullptr)).result, 0u);
  EXPECT_EQ(IpAddresses("v0"), (Addrs{"10.88.0.5/16"}));
}

TEST_F(NetNsInner, FailedAddIsReportedAndSecondAddressIsTried) {
  // A mask with holes cannot be added: an error, not success.
  EXPECT_EQ(Write(s, 701, 12, Request("10.66.0.1", "255.0.255.0", nullptr, nullptr)).result, 1792u);
  EXPECT_TRUE(IpAddresses("v0").empty());
  // With a second address that one is added and 1803 tells the first failed.
  EXPECT_EQ(
      Write(s, 701, 12, Request("10.66.0.1", "255.0.255.0", "10.67.0.1", "255.255.255.0")).result,
      1803u);
  EXPECT_EQ(IpAddresses("v0"), (Addrs{"10.67.0.1/24"}));
}

TEST_F(NetNsInner, AdapterListMatchesIpAndShowsGateway) {
  ASSERT_EQ(Write(s, 701, 12, Request("10.88.0.5", "255.255.0.0", nullptr, nullptr)).result, 0u);
  ASSERT_EQ(OsNetDefaultRunner({"ip", "route", "add", "default", "via", "10.88.0.1"}, 5000), 0);
  Response size = Read(s, 701, 1, 4);
  ASSERT_EQ(size.result, 0u);
  Response list = Read(s, 701, 1, At<uint32_t>(size.data, 0));
  ASSERT_EQ(list.result, 0u);
  std::map<std::string, size_t> records;  // name -> offset
  for (uint32_t at = 0;;) {
    ASSERT_LE(at + 648, list.data.size());
    records[reinterpret_cast<const char*>(&list.data[at + 8])] = at;
    uint32_t next = At<uint32_t>(list.data, at);
    if (!next) break;
    ASSERT_GT(next, at);
    at = next;
  }
  EXPECT_EQ(records.size(), 2u);  // v0 and v1; loopback is left out
  ASSERT_TRUE(records.count("v0"));
  ASSERT_TRUE(records.count("v1"));
  size_t v0 = records["v0"];
  EXPECT_EQ(std::vector<uint8_t>(&list.data[v0 + 404], &list.data[v0 + 410]), mac);
  EXPECT_EQ(At<uint32_t>(list.data, v0 + 412), OsNetIndexOf("v0"));
  EXPECT_STREQ(reinterpret_cast<const char*>(&list.data[v0 + 432]), "10.88.0.5");
  EXPECT_STREQ(reinterpret_cast<const char*>(&list.data[v0 + 448]), "255.255.0.0");
  EXPECT_STREQ(reinterpret_cast<const char*>(&list.data[v0 + 472]), "10.88.0.1");
  EXPECT_EQ(At<uint32_t>(list.data, v0 + 424), v0 + 648);
  size_t v1 = records["v1"];
  EXPECT_EQ(At<uint32_t>(list.data, v1 + 424), 0u);  // no address

  // Own address towards a destination, the address of an adapter.
  uint32_t dst = inet_addr("10.88.7.7");
  Response best = ReadWrite(s, 701, 2, 4, std::vector<uint8_t>((uint8_t*)&dst, (uint8_t*)&dst + 4));
  ASSERT_EQ(best.result, 0u);
  EXPECT_EQ(At<uint32_t>(best.data, 0), inet_addr("10.88.0.5"));
  dst = inet_addr("192.0.2.1");
  EXPECT_EQ(
      ReadWrite(s, 701, 2, 4, std::vector<uint8_t>((uint8_t*)&dst, (uint8_t*)&dst + 4)).result,
      1804u);
  Response adapter = ReadWrite(s, 701, 7, 4, Bytes("v0"));
  ASSERT_EQ(adapter.result, 0u);
  EXPECT_EQ(At<uint32_t>(adapter.data, 0), 0x0A580005u);
}

std::string NetIdText(const AmsNetId_& id) {
  char text[32];
  id.Id2String(text, sizeof(text));
  return text;
}

TEST_F(NetNsInner, NetIdFromTheMacOfTheFirstOrTheDefaultAdapter) {
  ASSERT_EQ(OsNetDefaultRunner({"ip", "link", "set", "v0", "address", "02:11:22:33:44:55"}, 5000),
            0);
  ASSERT_EQ(OsNetDefaultRunner({"ip", "link", "set", "v1", "address", "02:aa:bb:cc:dd:ee"}, 5000),
            0);
  // The first adapter of the list is the one with the lower interface index.
  bool v0First = OsNetIndexOf("v0") < OsNetIndexOf("v1");
  EXPECT_EQ(NetIdText(s.Settings().GenerateAmsNetIdFromMac()),
            v0First ? "34.51.68.85.1.1" : "187.204.221.238.1.1");

  HKEY key = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  auto setDefault = [&](const char* name) {
    ASSERT_EQ(
        OsRegSetValueExA(key, "DefaultAdapter", 0, REG_SZ, reinterpret_cast<const BYTE*>(name),
                         static_cast<DWORD>(strlen(name) + 1)),
        0);
  };
  setDefault("v1");
  EXPECT_EQ(NetIdText(s.Settings().GenerateAmsNetIdFromMac()), "187.204.221.238.1.1");
  setDefault("v0");
  EXPECT_EQ(NetIdText(s.Settings().GenerateAmsNetIdFromMac()), "34.51.68.85.1.1");
  setDefault("eth9");  // no such adapter: the first one
  EXPECT_EQ(NetIdText(s.Settings().GenerateAmsNetIdFromMac()),
            v0First ? "34.51.68.85.1.1" : "187.204.221.238.1.1");
  OsRegCloseKey(key);
}

// Only the loopback interface, as in containers and on CI machines.
class NetNsLoopbackOnlyInner : public RegistryRoot {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of NetNs only";
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    std::vector<OsNetLink> links;
    ASSERT_TRUE(OsNetListLinks(links));
    for (const OsNetLink& l : links) ASSERT_TRUE(l.loopback) << l.name;
  }
  TestService s;
};

TEST_F(NetNsLoopbackOnlyInner, EmptyAdapterListAndTheNetIdFallsBack) {
  uint32_t size = 12345;
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), MV_WIN32_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 0u);
  Response count = Read(s, 701, 1, 4);
  ASSERT_EQ(count.result, 0u);
  EXPECT_EQ(At<uint32_t>(count.data, 0), 0u);
  for (uint32_t length : {1u, 8u, 648u, 4096u}) {
    Response list = Read(s, 701, 1, length);
    EXPECT_EQ(list.result, 0u) << length;
    EXPECT_TRUE(list.data.empty()) << length;
  }
  EXPECT_EQ(ReadWrite(s, 701, 7, 4, Bytes("lo")).result, 1804u);
  std::vector<uint8_t> request(38, 0);
  EXPECT_EQ(Write(s, 701, 13, request).result, 1803u);
  EXPECT_EQ(NetIdText(s.Settings().GenerateAmsNetIdFromMac()), "1.2.3.4.1.1");
}

TEST_F(NetNsInner, TapInterfaceWithDescription) {
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  // Whether this machine can make a tap interface here, asked of "ip" itself.
  if (netns::Spawn({"ip", "tuntap", "add", "dev", "mvprobe0", "mode", "tap"}) != 0)
    GTEST_SKIP() << "tap interfaces cannot be created here";
  netns::Spawn({"ip", "link", "del", "mvprobe0"});
  std::string rcconf = root + "/rc.conf";
  HKEY key = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  ASSERT_EQ(
      OsRegSetValueExA(key, "RcConfFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(rcconf.c_str()),
                       static_cast<DWORD>(rcconf.size() + 1)),
      0);
  OsRegCloseKey(key);
  std::vector<uint8_t> desc = Bytes("Office tap 1");
  desc.push_back(0);
  Response r = ReadWrite(s, 1700, 0, 4, desc);
  ASSERT_EQ(r.result, 0u);
  std::string name = "mvtap" + std::to_string(At<int32_t>(r.data, 0));
  EXPECT_NE(Output("ip -o link show dev " + name).find("alias Office tap 1"), std::string::npos);
  EXPECT_NE(ReadFile(rcconf).find("cloned_interfaces=\"" + name + "\""), std::string::npos);
  OsNetDefaultRunner({"ip", "link", "del", name}, 5000);
}

}  // namespace
