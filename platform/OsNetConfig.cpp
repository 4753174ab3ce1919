// Network configuration over Linux: getifaddrs for the interface and address lists, rtnetlink
// (RTM_NEWADDR, RTM_DELADDR) for address changes, the kernel's route file for gateways, and an
// argument-vector command runner (see OsNetConfig.h).
#include "platform/OsNetConfig.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/OsUserBase.h"
#include "platform/OsUserCondition.h"
#include "platform/OsUserProcess.h"

namespace {

// Reads and changes the machine's network setup through separate paths that share little state.
// The interface and address listings each walk a fresh getifaddrs list and free it, while adding
// and deleting an address both go through one netlink request that waits for the kernel's answer.
// Deletion also compares listings taken before and after it. Gateways come from parsing the route
// file, whose path sits behind the mutex, and commands go to the installed runner or, when that is
// null, to the default one.
std::mutex g_routeFileMutex;  // guards g_routeFile
std::string g_routeFile = "/proc/net/route";
std::atomic<OsNetCommandRunner> g_runner{nullptr};

// Returns 0 for null or another family, so callers can pass netmask and broadcast pointers without
// checking them first.
uint32_t SockAddrIpv4(const sockaddr* sa) {
  if (!sa || sa->sa_family != AF_INET) return 0;
  return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr;
}

// Prefix length of a contiguous mask (network byte order); -1 for a mask with holes.
int PrefixOf(uint32_t mask) {
  uint32_t m = ntohl(mask);
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  if (n < 32 && (m << n) != 0) return -1;
  return n;
}

void AddAttr(nlmsghdr* nh, size_t capacity, uint16_t type, const void* data, size_t length) {
  size_t len = RTA_LENGTH(length);
  // An attribute that does not fit is left out silently. An address request takes 24 bytes of
  // headers plus at most three attributes of 8, so 48 of its 256 bytes.
  if (NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(len) > capacity) return;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(nh) + NLMSG_ALIGN(nh->nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<uint16_t>(len);
  std::memcpy(RTA_DATA(rta), data, length);
  // The total grows to the aligned end, which is where the next attribute starts.
  nh->nlmsg_len = static_cast<uint32_t>(NLMSG_ALIGN(nh->nlmsg_len) + RTA_ALIGN(len));
}

// Sends one address request to the kernel and waits for its acknowledgement: 0 or an errno.
int NetlinkAddress(uint16_t type, uint16_t flags, uint32_t index, uint32_t address, uint32_t mask) {
  int prefix = PrefixOf(mask);
  if (prefix < 0 || index == 0) return EINVAL;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  alignas(nlmsghdr) char buf[256] = {};
  auto* nh = reinterpret_cast<nlmsghdr*>(buf);
  nh->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  nh->nlmsg_type = type;
  nh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  nh->nlmsg_seq = 1;
  auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = static_cast<uint8_t>(prefix);
  ifa->ifa_index = index;
  AddAttr(nh, sizeof(buf), IFA_LOCAL, &address, 4);
  AddAttr(nh, sizeof(buf), IFA_ADDRESS, &address, 4);
  if (type == RTM_NEWADDR && prefix < 31) {
    uint32_t broadcast = address | ~mask;
    AddAttr(nh, sizeof(buf), IFA_BROADCAST, &broadcast, 4);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int rc = 0;
  if (sendto(fd, buf, nh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    rc = errno;
  } else {
    alignas(nlmsghdr) char answer[1024];
    rc = EIO;
    for (;;) {
      ssize_t n = recv(fd, answer, sizeof(answer), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        rc = n < 0 ? errno : EIO;
        break;
      }
      auto* h = reinterpret_cast<nlmsghdr*>(answer);
      size_t left = static_cast<size_t>(n);
      bool done = false;
      for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
          // An acknowledgement is also an NLMSG_ERROR message, with error 0. The kernel reports
          // failures as negative errno values, so the sign is turned to give 0 or a positive
          // errno.
          rc = -static_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
          done = true;
          break;
        }
      }
      if (done) break;
    }
  }
  close(fd);
  return rc;
}

std::string FindProgram(const std::string& name) {
  // A name containing a slash is taken as a path and not searched for. An empty result means
  // nothing executable was found.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

bool OsNetListLinks(std::vector<OsNetLink>& links) {
  links.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The AF_PACKET entry is the one that carries the hardware address; ifa_addr can be null for
    // an interface without an address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    OsNetLink link;
    link.name = a->ifa_name;
    link.index = static_cast<uint32_t>(ll->sll_ifindex);
    // Copies at most the 6 bytes mac holds; a shorter hardware address leaves the rest zero.
    std::memcpy(link.mac, ll->sll_addr, ll->sll_halen < 6 ? ll->sll_halen : 6);
    link.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    links.push_back(link);
  }
  freeifaddrs(list);
  return true;
}

bool OsNetListIpv4(std::vector<OsNetIpv4>& addresses) {
  addresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    OsNetIpv4 entry;
    entry.name = a->ifa_name;
    entry.index = if_nametoindex(a->ifa_name);
    entry.address = SockAddrIpv4(a->ifa_addr);
    entry.mask = SockAddrIpv4(a->ifa_netmask);
    // The broadcast field shares storage with the peer address of point-to-point links, so it is
    // read only when the flag says it is a broadcast address.
    if (a->ifa_flags & IFF_BROADCAST) entry.broadcast = SockAddrIpv4(a->ifa_broadaddr);
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    addresses.push_back(entry);
  }
  freeifaddrs(list);
  return true;
}

uint32_t OsNetIndexOf(const std::string& name) { return if_nametoindex(name.c_str()); }

int OsNetAddIpv4(uint32_t index, uint32_t address, uint32_t mask) {
  return NetlinkAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, address, mask);
}

int OsNetDeleteIpv4(uint32_t index, uint32_t address, uint32_t mask) {
  // Removing a primary address makes Linux drop the secondary addresses of its subnet too
  // (unless promotion is enabled); those are put back, so that only the one address goes.
  std::vector<OsNetIpv4> before;
  (void)OsNetListIpv4(before);  // none listed: none to put back
  // The first listing must be taken before this call, since afterwards the dropped secondary
  // addresses and their masks can no longer be read.
  int rc = NetlinkAddress(RTM_DELADDR, 0, index, address, mask);
  if (rc != 0) return rc;
  std::vector<OsNetIpv4> after;
  if (!OsNetListIpv4(after)) return 0;
  for (const OsNetIpv4& old : before) {
    // Only other addresses of the same interface are candidates for being put back.
    if (old.index != index || old.address == address) continue;
    bool kept = false;
    for (const OsNetIpv4& now : after)
      if (now.index == index && now.address == old.address) kept = true;
    if (!kept)
      NetlinkAddress(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, old.address, old.mask);
  }
  return 0;
}

void OsNetParseRouteFile(const std::string& text, uint32_t (*indexOf)(const std::string&),
                         std::vector<OsNetGateway>& gateways) {
  std::istringstream in(text);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // column titles
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string name, destination, gateway, flags;
    if (!(fields >> name >> destination >> gateway >> flags)) continue;
    char* end = nullptr;
    unsigned long f = std::strtoul(flags.c_str(), &end, 16);
    if (*end != '\0') continue;
    unsigned long g = std::strtoul(gateway.c_str(), &end, 16);
    if (*end != '\0' || g > 0xFFFFFFFFul || !(f & 0x2)) continue;  // RTF_GATEWAY
    uint32_t index = indexOf ? indexOf(name) : 0;
    if (index == 0) continue;
    // The kernel prints the address word as it lies in memory: network byte order.
    gateways.push_back({index, static_cast<uint32_t>(g)});
  }
}

void OsNetSetRouteFile(const char* path) {
  std::lock_guard<std::mutex> lock(g_routeFileMutex);
  g_routeFile = path && path[0] ? path : "/proc/net/route";
}

bool OsNetListGateways(std::vector<OsNetGateway>& gateways) {
  gateways.clear();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_routeFileMutex);
    // The path is copied so that the lock is not held while the file is read.
    path = g_routeFile;
  }
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  OsNetParseRouteFile(text.str(), &OsNetIndexOf, gateways);
  return true;
}

void OsNetSetCommandRunner(OsNetCommandRunner runner) { g_runner.store(runner); }

int OsNetRunCommand(const std::vector<std::string>& argv, uint32_t waitMs) {
  OsNetCommandRunner runner = g_runner.load();
  // The pointer is loaded once, so the null test and the call see the same runner even if another
  // thread replaces it.
  return runner ? runner(argv, waitMs) : OsNetDefaultRunner(argv, waitMs);
}

int OsNetDefaultRunner(const std::vector<std::string>& argv, uint32_t waitMs) {
  if (argv.empty()) return -1;
  std::string path = FindProgram(argv[0]);
  if (path.empty()) return -1;
  // The array borrows the strings' storage, so argv must stay unchanged until the spawn; the
  // closing null marks its end.
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  // While this thread waits for its own child, the reaper of ended children holds back.
  if (waitMs > 0) OsUserBlockRemoveProcessZombies();
  pid_t pid = 0;
  if (OsUserSpawnProcess(path.c_str(), args.data(), nullptr, &pid) != OS_LAUNCH_OK) {
    // Each exit after the block must undo it, or ended children would stay uncollected.
    if (waitMs > 0) OsUserUnblockRemoveProcessZombies();
    return -1;
  }
  // Here 0 means only that the program started; its exit status is not collected.
  if (waitMs == 0) return 0;
  int status = 0;
  bool ended = false;
  uint64_t start = OsUserMonotonicMs();
  for (;;) {
    // WNOHANG keeps the wait from blocking, so the time limit below can be checked between polls.
    // A child still running at the limit is not stopped, and the result is then -1.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    if (OsUserMonotonicMs() - start > waitMs) break;
    OsUserSleep(2);
  }
  OsUserUnblockRemoveProcessZombies();
  // A child ended by a signal has no exit status and also gives -1.
  if (!ended || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
