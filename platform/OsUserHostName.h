// Host name and name resolution for the system services: the host name (or its canonical name
// from an address lookup) and the first IPv4 address of a name.
#pragma once

#include <cstdint>
#include <string>

// The host name; with canonical the first non-empty canonical name that an address lookup of the
// host name gives. False when there is none.
[[nodiscard]] bool OsUserGetHostName(std::string& name, bool canonical);
// The first IPv4 address that resolving the name yields, in network byte order; 0 when none.
uint32_t OsUserGetIpAddrByName(const char* name);
