// usockclt: finds the device nodes of the maker's USB adapters (names carrying the prefix
// "MvUsb", e.g. /dev/MvUsb0) under a root directory's "dev" folder, with their numbers; plus the
// small console helpers of the module (sleep, print, hexadecimal dumps).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace usockclt {

struct DeviceInfo {
  std::string device_path;  // "/dev/<node>"
  int32_t number;
  std::string kind;  // the prefix that matched
  std::string path;  // <root>/dev/<node>
};

// The device nodes below root + "dev" whose names contain a known prefix followed by a number;
// an empty filter takes every known prefix, another one only that prefix.
std::vector<DeviceInfo> collect_mv_devices(const std::string& kindFilter, const std::string& root);
// Entry names of root joined with directory, in listing order ("." and ".." left out).
std::vector<std::string> list_directory(const std::string& directory, const std::string& root);
// The decimal number right after the first occurrence of prefix, or -1.
int extract_device_number(const std::string& name, const std::string& prefix);

}  // namespace usockclt

// Console helpers.
int msleep(long long milliseconds);
void print(const char* text, int error);
void print_usb_transfer_data(uint8_t endpoint, const uint8_t* data, int length, int flags);
void qzusb_dump_bytes(const uint8_t* data, int length);
