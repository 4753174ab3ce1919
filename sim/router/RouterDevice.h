// The router core hosted in this process behind the driver-device function table: the device
// calls of AMS ports (router requests by ioctl, frame writes, frame reads by pread with the port
// as offset) reach a native router instead of "/dev/mvpaldrv". Used by tests of ports, clients
// and servers.
#pragma once

#include <cstdint>

// Installs the native router with the given local NetId (6 bytes) into the device table;
// false when it is already installed or cannot be created.
bool MvSimRouterDeviceInstall(const uint8_t* netId);
// Restores the previous device table and destroys the router (blocked readers see "closing").
void MvSimRouterDeviceUninstall();

// The request records of the router requests on the device (group 'H', requests 6 and 19).
constexpr unsigned long MV_DRV_IOC_ROUTER_SMALL = 0xC0804806ul;  // 128 bytes, data inline
constexpr unsigned long MV_DRV_IOC_ROUTER_LARGE = 0xC0404813ul;  // 64 bytes, data by address
