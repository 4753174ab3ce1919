// The IPv4 addresses of this machine's network adapters: the first IPv4 address of every
// interface that is not a loopback interface, in the order the system lists the interfaces.
#pragma once

#include <cstdint>
#include <vector>

// Addresses in network byte order; false when the interface list cannot be read.
bool OsUserGetAdapterIpv4Addresses(std::vector<uint32_t>& addresses);
