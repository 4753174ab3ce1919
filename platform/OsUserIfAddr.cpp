// Adapter addresses from getifaddrs: one entry per non-loopback interface, its first IPv4
// address.
#include "platform/OsUserIfAddr.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <string>

// Walks the getifaddrs list once, filtering and copying addresses; the output is emptied first, so
// a failure leaves it empty rather than stale.
bool OsUserGetAdapterIpv4Addresses(std::vector<uint32_t>& addresses) {
  addresses.clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  std::vector<std::string> seen;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET || !p->ifa_name) continue;
    if (p->ifa_flags & IFF_LOOPBACK) continue;
    // The list has one entry per address, so an interface with two IPv4 addresses comes up twice
    // and the second is skipped.
    if (std::find(seen.begin(), seen.end(), p->ifa_name) != seen.end()) continue;
    seen.emplace_back(p->ifa_name);
    addresses.push_back(reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr);
  }
  freeifaddrs(list);
  return true;
}
