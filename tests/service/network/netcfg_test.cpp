// Network configuration services without touching this machine's network: the rc.conf editors
// and file replacement on temporary files, the description filter, the tap group 1700 through a
// recording command runner, the ADS form of the adapter list built from a fixed chain, the route
// file parser, and the adapter-list reads of group 701 (read-only, on this machine's interfaces).
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsNetConfig.h"
#include "platform/TempDir.h"
#include "service/network/IpHelper.h"
#include "service/network/MvTapConfig.h"

using namespace systest;

namespace {

// Runs both rc.conf editors over a text in memory, for one unit. A non-zero result of
// MvTap_EditText comes back as "<error>", so a table row that fails can't pass for an edited text;
// callers that want the code itself pass rc.
std::string Edit(const std::string& text, int32_t unit, const std::string& description,
                 int* rc = nullptr) {
  _ConfigFileCtx ctx;
  ctx.interfaceName = "mvtap" + std::to_string(unit);
  // The "=" belongs to the prefix: it keeps "ifconfig_mvtap2=" from matching the line
  // "ifconfig_mvtap20=" of another unit.
  ctx.prefix = "ifconfig_" + ctx.interfaceName + "=";
  ctx.description = description;
  // The order shows in the expected texts: when both entries are missing, the ifconfig line is
  // appended first and cloned_interfaces second. The count 2 passed below must match this array.
  const MvTapEditor editors[] = {MvTap_SetInterfaceDescription, MvTap_SetClonedInterfaceOption};
  std::string out;
  int r = MvTap_EditText(text, 2, editors, ctx, out);
  if (rc) *rc = r;
  return r == 0 ? out : "<error>";
}

// Each row compares the whole resulting text, so lines that should stay untouched and the order of
// the entries are checked too. An entry that exists is edited where it stands, and a missing one
// goes to the end: with "lo1" listed and unit 0, the list line becomes "lo1 mvtap0" in place and
// the ifconfig line follows as a new last line.
TEST(RcConfEditors, Table) {
  struct Case {
    const char* what;
    const char* in;
    int unit;
    const char* description;
    const char* out;
  } cases[] = {
      {"cloned list gets the interface, description appended",
       "hostname=\"plc\"\ncloned_interfaces=\"lo1\"\n", 0, "X",
       "hostname=\"plc\"\ncloned_interfaces=\"lo1 mvtap0\"\n"
       "ifconfig_mvtap0=\"DHCP description X\"\n"},
      {"empty file gets both entries", "", 3, "X",
       "ifconfig_mvtap3=\"DHCP description X\"\ncloned_interfaces=\"mvtap3\"\n"},
      {"empty cloned list", "cloned_interfaces=\"\"\n", 1, "X",
       "cloned_interfaces=\"mvtap1\"\nifconfig_mvtap1=\"DHCP description X\"\n"},
      {"mvtap10 is not mvtap1", "cloned_interfaces=\"mvtap10\"\n", 1, "X",
       "cloned_interfaces=\"mvtap10 mvtap1\"\nifconfig_mvtap1=\"DHCP description X\"\n"},
      {"present interface stays", "cloned_interfaces=\"mvtap1 lo1\"\n", 1, "X",
       "cloned_interfaces=\"mvtap1 lo1\"\nifconfig_mvtap1=\"DHCP description X\"\n"},
      {"empty ifconfig value", "ifconfig_mvtap2=\"\"\n", 2, "X",
       "ifconfig_mvtap2=\"DHCP description X\"\ncloned_interfaces=\"mvtap2\"\n"},
      {"ifconfig value gets the description", "ifconfig_mvtap2=\"inet 10.0.0.1/24\" # lab\n", 2,
       "Y",
       "ifconfig_mvtap2=\"inet 10.0.0.1/24 description Y\" # lab\n"
       "cloned_interfaces=\"mvtap2\"\n"},
      {"other unit's line untouched", "ifconfig_mvtap20=\"\"\n", 2, "X",
       "ifconfig_mvtap20=\"\"\nifconfig_mvtap2=\"DHCP description X\"\n"
       "cloned_interfaces=\"mvtap2\"\n"},
      {"blanks are quoted", "", 0, "Office tap 1",
       "ifconfig_mvtap0=\"DHCP description 'Office tap 1'\"\ncloned_interfaces=\"mvtap0\"\n"},
      {"last line without newline", "a=1", 0, "X",
       "a=1\nifconfig_mvtap0=\"DHCP description X\"\ncloned_interfaces=\"mvtap0\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Edit(c.in, c.unit, c.description), c.out) << c.what;
}

// An interface line holds one description at most, so the edit fails instead of adding or
// replacing one. The abbreviations "desc" and "d" count as a description as well, even a lone "d"
// with no text behind it.
TEST(RcConfEditors, ExistingDescriptionEndsWith22) {
  for (const char* line : {"ifconfig_mvtap0=\"DHCP description old\"\n",
                           "ifconfig_mvtap0=\"DHCP desc old\"\n", "ifconfig_mvtap0=\"d\"\n"}) {
    int rc = 0;
    Edit(line, 0, "new", &rc);
    EXPECT_EQ(rc, 22) << line;
  }
}

TEST(RcConfFile, ReplacesAndKeepsBackupAndMode) {
  TempDir dir;
  std::string path = dir / "rc.conf";
  dir.Write("rc.conf", "cloned_interfaces=\"lo1\"\n");
  // An unusual mode, set so that a replacement file created with default permissions would be
  // noticed below.
  chmod(path.c_str(), 0600);
  ASSERT_EQ(MvTap_AddDeviceToRcConfig(0, "X", path), 0);
  EXPECT_EQ(dir.Read("rc.conf"),
            "cloned_interfaces=\"lo1 mvtap0\"\nifconfig_mvtap0=\"DHCP description X\"\n");
  EXPECT_EQ(dir.Read("rc.conf.mvbak"), "cloned_interfaces=\"lo1\"\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second description for the same unit is refused; the file and backup stay as they were.
  EXPECT_EQ(MvTap_AddDeviceToRcConfig(0, "Y", path), 22);
  EXPECT_EQ(dir.Read("rc.conf"),
            "cloned_interfaces=\"lo1 mvtap0\"\nifconfig_mvtap0=\"DHCP description X\"\n");
  // The backup still lacks mvtap0, so the refused call didn't copy the current file over it.
  // Otherwise the text from before the first edit would be lost.
  EXPECT_EQ(dir.Read("rc.conf.mvbak"), "cloned_interfaces=\"lo1\"\n");
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++files;
  }
  // The two are rc.conf and rc.conf.mvbak.
  EXPECT_EQ(files, 2u);
}

// A missing file is edited like an empty one and gets both entries. There is no earlier text to
// keep, so no backup appears.
TEST(RcConfFile, MissingFileIsCreated) {
  TempDir dir;
  ASSERT_EQ(MvTap_AddDeviceToRcConfig(5, "X", dir / "rc.conf"), 0);
  EXPECT_EQ(dir.Read("rc.conf"),
            "ifconfig_mvtap5=\"DHCP description X\"\ncloned_interfaces=\"mvtap5\"\n");
  EXPECT_EQ(dir.Read("rc.conf.mvbak"), "<missing>");
}

TEST(TapDescription, Filter) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {{"Office tap 1", true}, {"a-b_c.d+e:f/g", true}, {"", false},
               {"x;reboot", false},    {"a\"b", false},         {"a'b", false},
               {"$(id)", false},       {"tab\there", false},    {"new\nline", false}};
  // The length counts the terminating NUL: "Office tap 1" has 12 characters and is passed as 13.
  // The empty text is passed with length 1 and is refused although its NUL is in range.
  for (const Case& c : cases)
    EXPECT_EQ(IsSafeIfconfigDescription(c.text.c_str(), c.text.size() + 1), c.ok) << c.text;
  // The NUL must lie within the given length.
  EXPECT_FALSE(IsSafeIfconfigDescription("abc", 3));
}

// Records the commands instead of running them; "fail" makes a program's command fail.
std::mutex g_mutex;
// Commands() waits on this, so a command recorded by another thread after the reply is still seen.
std::condition_variable g_commanded;  // a command was recorded
std::vector<std::vector<std::string>> g_commands;
// Compared with whole arguments, not only with the program name; empty means that no command
// fails.
std::string g_failing;
// Stands in for the command runner and returns 0 for success, 1 for failure. The command is stored
// before the check for failure, so a failing one appears in g_commands too. The lock covers both
// lists because the caller may be a thread other than the test's.
int Recorder(const std::vector<std::string>& argv, uint32_t) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_commands.push_back(argv);
  g_commanded.notify_all();
  for (const std::string& a : argv)
    if (!g_failing.empty() && a == g_failing) return 1;
  return 0;
}

// Sends the tap services to a private rc.conf below the test's registry root and replaces the
// command runner, so requests to group 1700 can be checked by the commands recorded and the file
// text, without creating an interface.
class TapGroup : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    rcconf = root + "/rc.conf";
    HKEY key = nullptr;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // The size includes the terminating NUL, as is usual for REG_SZ data.
    ASSERT_EQ(OsRegSetValueExA(key, "RcConfFile", 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(rcconf.c_str()),
                               static_cast<DWORD>(rcconf.size() + 1)),
              0);
    OsRegCloseKey(key);
    std::lock_guard<std::mutex> lock(g_mutex);
    // These globals outlive a single test; without clearing them, commands or a failure setting of
    // an earlier test would count in this one.
    g_commands.clear();
    g_failing.clear();
    OsNetSetCommandRunner(Recorder);
  }
  void TearDown() override {
    // Recorder is a global setting too and must not stay installed for tests that follow.
    OsNetSetCommandRunner(nullptr);
    RegistryRoot::TearDown();
  }
  // Waits up to two seconds for the given number of commands and returns a copy made under the
  // lock. After a timeout it returns what has arrived, so the caller has to check the size before
  // indexing. With 0 the condition holds at once and nothing is waited for.
  std::vector<std::vector<std::string>> Commands(size_t atLeast) {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_commanded.wait_for(lock, std::chrono::seconds(2),
                         [&] { return g_commands.size() >= atLeast; });
    return g_commands;
  }
  // Group 1700 wants the NUL as part of the data; the "no NUL" row below shows a description
  // without it being refused.
  static std::vector<uint8_t> Description(const std::string& d) {
    std::vector<uint8_t> v(d.begin(), d.end());
    v.push_back(0);
    return v;
  }
  // Constructed before SetUp runs, so these tests also depend on RcConfFile being read later than
  // the construction of the service.
  TestService s;
  std::string rcconf;
};

TEST_F(TapGroup, CreateRunsCommandsWithSeparateArgumentsAndRecordsRcConf) {
  WriteFile(rcconf, "cloned_interfaces=\"lo1\"\n");
  Response r = ReadWrite(s, 1700, 0, 4, Description("Office tap 1"));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 4u);
  // The service picks the unit, so the names expected below are built from its reply.
  int32_t unit = At<int32_t>(r.data, 0);
  std::string name = "mvtap" + std::to_string(unit);
  auto cmds = Commands(3);
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(cmds[0],
            (std::vector<std::string>{"ip", "tuntap", "add", "mode", "tap", "name", name}));
  // The description is a single argument, blanks included and without quotes. In rc.conf the same
  // text has to stand in single quotes, as the last check shows.
  EXPECT_EQ(cmds[1],
            (std::vector<std::string>{"ip", "link", "set", "dev", name, "alias", "Office tap 1"}));
  EXPECT_EQ(cmds[2], (std::vector<std::string>{"dhclient", "-nw", name}));
  EXPECT_EQ(ReadFile(rcconf), "cloned_interfaces=\"lo1 " + name + "\"\nifconfig_" + name +
                                  "=\"DHCP description 'Office tap 1'\"\n");
}

TEST_F(TapGroup, FailuresAndBadRequests) {
  // "tuntap" occurs only in the command that adds the interface, so creation fails at its first
  // step.
  g_failing = "tuntap";
  Response r = ReadWrite(s, 1700, 0, 4, Description("X"));
  EXPECT_EQ(r.result, 1792u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(ReadFile(rcconf), "");  // nothing recorded for an interface that does not exist

  // Offset 0 creates and wants a read length of 4 for the unit; offset 1 sets a description, wants
  // a read length of 0, and its data starts with a four-byte unit. The "short" row holds the unit
  // with nothing behind it. Data and lengths that don't fit give 1797, an unknown offset 1795.
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t readLength;
    std::vector<uint8_t> data;
    uint32_t result;
  } cases[] = {
      {"semicolon", 0, 4, Description("a;b"), 1797},
      {"quote", 0, 4, Description("a\"b"), 1797},
      {"no NUL", 0, 4, Bytes("abc"), 1797},
      {"empty", 0, 4, {}, 1797},
      {"read length", 0, 8, Description("X"), 1797},
      {"set: short", 1, 0, {1, 0, 0, 0}, 1797},
      {"set: read length", 1, 4, {1, 0, 0, 0, 'X', 0}, 1797},
      {"set: unsafe", 1, 0, {1, 0, 0, 0, 'a', '|', 0}, 1797},
      {"offset", 2, 0, Description("X"), 1795},
  };
  // The failed add above was recorded as well, so the count is compared with itself instead of
  // with zero. It must not grow: the bad requests are refused before a command is run.
  size_t before = Commands(0).size();
  for (const Case& c : cases) {
    Response rr = ReadWrite(s, 1700, c.offset, c.readLength, c.data);
    EXPECT_EQ(rr.result, c.result) << c.what;
    EXPECT_TRUE(rr.data.empty()) << c.what;
  }
  EXPECT_EQ(Commands(0).size(), before);
}

TEST_F(TapGroup, SetDescriptionRenamesAndRecordsOnce) {
  // The unit as four bytes, lowest first, followed by the description and its NUL.
  std::vector<uint8_t> req = {7, 0, 0, 0};
  for (char c : std::string("Lab")) req.push_back(static_cast<uint8_t>(c));
  req.push_back(0);
  EXPECT_EQ(ReadWrite(s, 1700, 1, 0, req).result, 0u);
  EXPECT_EQ(ReadFile(rcconf),
            "ifconfig_mvtap7=\"DHCP description Lab\"\ncloned_interfaces=\"mvtap7\"\n");
  // A second description: the interface is renamed, rc.conf stays unchanged (its line holds one).
  req[4] = 'F';
  // Index 4 is the first byte behind the unit, so "Lab" becomes "Fab". That rc.conf keeps its old
  // line doesn't make the request fail.
  EXPECT_EQ(ReadWrite(s, 1700, 1, 0, req).result, 0u);
  auto cmds = Commands(2);
  // One command for each request: setting a description neither adds the interface nor starts
  // dhclient.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[1],
            (std::vector<std::string>{"ip", "link", "set", "dev", "mvtap7", "alias", "Fab"}));
  EXPECT_EQ(ReadFile(rcconf),
            "ifconfig_mvtap7=\"DHCP description Lab\"\ncloned_interfaces=\"mvtap7\"\n");
}

// The ADS form of an adapter chain: links are offsets; the current address is an overflow entry
// behind its record, and further entries of the lists follow in the fixed order.
TEST(MvAdapterInfo, OffsetsAndOverflowEntries) {
  _IP_ADAPTER_INFO a[2];
  // Zeroing gives null links and empty strings, so a[1] ends the chain and has neither an address
  // nor a gateway.
  std::memset(a, 0, sizeof(a));
  IP_ADDR_STRING second{};
  std::strcpy(second.IpAddress, "10.0.0.253");
  a[0].Next = &a[1];
  std::strcpy(a[0].AdapterName, "eth0");
  a[0].Index = 2;
  std::strcpy(a[0].IpAddressList.IpAddress, "10.0.0.1");
  std::strcpy(a[0].IpAddressList.IpMask, "255.255.255.0");
  a[0].IpAddressList.Context = 0xFFFF0002;
  // Points into the record's own list. The conversion nevertheless writes the current address a
  // second time, as an entry of its own behind the record.
  a[0].CurrentIpAddress = &a[0].IpAddressList;
  std::strcpy(a[0].GatewayList.IpAddress, "10.0.0.254");
  a[0].GatewayList.Next = &second;
  std::strcpy(a[1].AdapterName, "eth1");  // no address

  // Without a buffer only the size is computed; the second call must report the same size for the
  // same chain.
  uint32_t size = IpAdapterInfo2MvIpAdapterInfo(a, nullptr);
  // A record takes 648 bytes and an address entry 40. The first record ends at 648, its current
  // address fills 648 to 687, its second gateway 688 to 727, and the second record starts at 728,
  // which makes 1376 in total.
  ASSERT_EQ(size, 648u + 40 + 40 + 648);
  // Filled with a non-zero byte, so that the links expected to be 0 must really have been written.
  std::vector<uint8_t> buf(size, 0xCC);
  ASSERT_EQ(IpAdapterInfo2MvIpAdapterInfo(a, buf.data()), size);
  EXPECT_EQ(At<uint32_t>(buf, 0), 728u);    // next record behind both overflow entries
  EXPECT_EQ(At<uint32_t>(buf, 424), 648u);  // current address: first overflow entry
  EXPECT_EQ(At<uint32_t>(buf, 428), 0u);    // address list: no second entry
  EXPECT_EQ(At<uint32_t>(buf, 468), 688u);  // gateway list: its second entry
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[432]), "10.0.0.1");
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[448]), "255.255.255.0");
  EXPECT_EQ(At<uint32_t>(buf, 464), 0xFFFF0002u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[472]), "10.0.0.254");
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[8]), "eth0");
  EXPECT_EQ(At<uint32_t>(buf, 412), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[648 + 4]), "10.0.0.1");  // current entry
  EXPECT_EQ(At<uint32_t>(buf, 648), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[688 + 4]), "10.0.0.253");
  EXPECT_EQ(At<uint32_t>(buf, 728), 0u);  // last record
  EXPECT_EQ(At<uint32_t>(buf, 728 + 424), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(&buf[728 + 8]), "eth1");
}

TEST(RouteFile, GatewayLines) {
  // Just one line qualifies. The others have a destination other than 0 and no gateway, an
  // interface whose lookup gives 0, a gateway that isn't hexadecimal, or too few fields.
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "gone\t00000000\t0103A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth1\t00000000\tZZ\t0003\n"
      "short\n";
  std::vector<OsNetGateway> g;
  // The lookup is passed in, so the result doesn't depend on the interfaces of this machine; 0
  // stands for an unknown name.
  OsNetParseRouteFile(
      text, [](const std::string& n) -> uint32_t { return n == "eth0"   ? 2
                                                          : n == "eth1" ? 3
                                                                        : 0; },
      g);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].index, 2u);
  // The file shows the address as a number in the machine's byte order: on a little-endian machine
  // 0102A8C0 is stored as the bytes C0 A8 02 01, which is 192.168.2.1.
  EXPECT_EQ(g[0].gateway, inet_addr("192.168.2.1"));
}

// Whether this machine (its network namespace) has an interface other than a loopback one,
// asked of the kernel directly.
bool HasNonLoopbackInterface() {
  struct if_nameindex* names = if_nameindex();
  if (!names) return false;
  // The socket serves only as a handle for the ioctl; nothing is sent. If it can't be opened, the
  // ioctl calls fail and the answer is false, which skips the test.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool found = false;
  // The array ends with an entry whose index is 0.
  for (struct if_nameindex* n = names; n->if_index != 0 && !found; ++n) {
    ifreq r{};
    // One byte less than the field is copied into a zeroed structure, so the name stays
    // terminated.
    std::strncpy(r.ifr_name, n->if_name, IFNAMSIZ - 1);
    found = ioctl(fd, SIOCGIFFLAGS, &r) == 0 && (r.ifr_flags & IFF_LOOPBACK) == 0;
  }
  close(fd);
  if_freenameindex(names);
  return found;
}

// Reads only: the size read and the buffer read agree on this machine's adapters.
TEST(NetworkGroup, SizeThenBufferAndErrors) {
  // The empty list of a machine with only the loopback is shown in netcfg_netns_itest.
  if (!HasNonLoopbackInterface()) GTEST_SKIP() << "no network adapter on this machine";
  TestService s;
  // A read of exactly four bytes yields the size needed, not the start of the list.
  Response sz = Read(s, 701, 1, 4);
  ASSERT_EQ(sz.result, 0u);
  uint32_t size = At<uint32_t>(sz.data, 0);
  ASSERT_GE(size, 648u);
  Response buf = Read(s, 701, 1, size);
  ASSERT_EQ(buf.result, 0u);
  ASSERT_EQ(buf.data.size(), size);
  uint32_t next = At<uint32_t>(buf.data, 0);
  uint32_t current = At<uint32_t>(buf.data, 424);
  if (current) {
    // The current address comes directly behind its 648-byte record; with that one 40-byte entry
    // the next record starts at 688.
    EXPECT_EQ(current, 648u);
    if (next) {
      EXPECT_EQ(next, 688u);
    }
  }
  // A buffer one byte too small is refused, not filled in part.
  EXPECT_EQ(Read(s, 701, 1, size - 1).result, 1797u);
  // Offset 2 needs a destination address as input, so it is served by ReadWrite and unknown to a
  // plain read.
  EXPECT_EQ(Read(s, 701, 2, 4).result, 1795u);
}

TEST(NetworkGroup, LengthsOffsetsAndUnknownNames) {
  TestService s;
  // The MAC takes the last six bytes, 32 to 37. The lengths 37 and 39 below lie on either side of
  // 38, which shows that the length must match exactly.
  std::vector<uint8_t> request(38, 0);
  std::memset(&request[32], 0xFE, 6);  // no adapter has this MAC: nothing is changed
  EXPECT_EQ(Write(s, 701, 12, std::vector<uint8_t>(37, 0)).result, 1797u);
  EXPECT_EQ(Write(s, 701, 15, std::vector<uint8_t>(39, 0)).result, 1797u);
  // The length is right here, so 1795 comes from the offset alone.
  EXPECT_EQ(Write(s, 701, 14, request).result, 1795u);
  EXPECT_EQ(Write(s, 701, 13, request).result, 1803u);
  EXPECT_EQ(Write(s, 701, 15, request).result, 1803u);
  EXPECT_EQ(ReadWrite(s, 701, 2, 8, {127, 0, 0, 1}).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 701, 2, 4, {127, 0, 0}).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 701, 5, 4, {}).result, 1795u);
  // The reply is a six-byte NetId: 5 fails on the length, while 6 gets as far as the name lookup.
  EXPECT_EQ(ReadWrite(s, 701, 3, 5, Bytes("plc")).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 701, 3, 6, Bytes("plc")).result, 1804u);  // no route provider
  EXPECT_EQ(ReadWrite(s, 701, 7, 4, Bytes("no-such-adapter")).result, 1804u);
  // The wrong read length decides here, before it matters whether the adapter is known.
  EXPECT_EQ(ReadWrite(s, 701, 7, 3, Bytes("lo")).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 701, 4, 4, {}).result, 1804u);
  Response local = ReadWrite(s, 701, 4, 4, Bytes("localhost"));
  ASSERT_EQ(local.result, 0u);
  EXPECT_EQ(At<uint32_t>(local.data, 0), inet_addr("127.0.0.1"));
}

}  // namespace
