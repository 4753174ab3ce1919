// Network configuration of this machine for the system's address and tap services: the
// link-level interfaces with their MAC addresses, the IPv4 addresses of the interfaces, adding
// and removing one IPv4 address (rtnetlink), the gateways of the routing table (read from the
// kernel's route file), and the commands that create and describe tap interfaces and start
// dhclient on them.
//
// Commands never go through a shell: each is an argument vector. They all pass through one
// runner, which a test can replace to record them instead of changing this machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One link-level interface, in the order the system lists them.
struct OsNetLink {
  std::string name;
  uint32_t index = 0;
  uint8_t mac[6] = {};
  bool loopback = false;
};

// One IPv4 address of an interface; addresses and masks in network byte order.
struct OsNetIpv4 {
  std::string name;
  uint32_t index = 0;  // 0 when the interface index cannot be read
  uint32_t address = 0;
  uint32_t mask = 0;
  uint32_t broadcast = 0;
  bool loopback = false;
};

// One gateway route of the IPv4 routing table (network byte order).
struct OsNetGateway {
  uint32_t index = 0;
  uint32_t gateway = 0;
};

// The link-level interfaces; false when the interface list cannot be read.
[[nodiscard]] bool OsNetListLinks(std::vector<OsNetLink>& links);
// The IPv4 addresses of every interface, in listing order; false when the list cannot be read.
[[nodiscard]] bool OsNetListIpv4(std::vector<OsNetIpv4>& addresses);
// The interface index of a name; 0 when there is none.
uint32_t OsNetIndexOf(const std::string& name);
// Adds or removes one IPv4 address with its mask on the interface with that index: 0, or the
// errno of the failure.
[[nodiscard]] int OsNetAddIpv4(uint32_t index, uint32_t address, uint32_t mask);
[[nodiscard]] int OsNetDeleteIpv4(uint32_t index, uint32_t address, uint32_t mask);

// The gateway routes of the routing table, from the kernel's route file ("/proc/net/route", or
// the file set with OsNetSetRouteFile); false when it cannot be read.
[[nodiscard]] bool OsNetListGateways(std::vector<OsNetGateway>& gateways);
// Parses the text of a route file: every line with the gateway flag and a known interface
// gives one entry; indexOf maps an interface name to its index.
void OsNetParseRouteFile(const std::string& text, uint32_t (*indexOf)(const std::string&),
                         std::vector<OsNetGateway>& gateways);
void OsNetSetRouteFile(const char* path);

// Command runner: runs argv (argv[0] the program name), waits up to waitMs (0: does not wait)
// and returns the exit status, or -1 when the program cannot be started or did not end.
using OsNetCommandRunner = int (*)(const std::vector<std::string>& argv, uint32_t waitMs);
// Replaces the runner; null restores the one that starts the programs.
void OsNetSetCommandRunner(OsNetCommandRunner runner);
[[nodiscard]] int OsNetRunCommand(const std::vector<std::string>& argv, uint32_t waitMs);
// The default runner: the program is looked up in the system's program folders only (never a
// search path from the environment) and started with execve and an empty environment.
int OsNetDefaultRunner(const std::vector<std::string>& argv, uint32_t waitMs);
