// Device enumeration and console helpers (see UsbDevices.h).
#include "service/device/UsbDevices.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "service/logging/ThreadSafeLog.h"

namespace fs = std::filesystem;

namespace usockclt {

namespace {
// Each entry serves both as the text searched for in a device name and as the kind that a filter
// must equal. A name containing two of the prefixes would be listed once for each.
const char* const kPrefixes[] = {"MvUsb"};
}  // namespace

// Never throws a standard exception to the caller: a missing directory gives an empty list without
// a log entry, and after an error the names gathered so far are returned. The order is that of the
// directory iterator, which is unspecified.
std::vector<std::string> list_directory(const std::string& directory, const std::string& root) {
  std::vector<std::string> names;
  try {
    // The directory must be relative, as in "dev": joining an absolute path with operator/ would
    // discard root.
    fs::path p = directory.empty() ? fs::path(root) : fs::path(root) / directory;
    if (fs::exists(p) && fs::is_directory(p)) {
      for (const fs::directory_entry& e : fs::directory_iterator(p))
        names.push_back(e.path().filename().string());
    }
  } catch (const fs::filesystem_error& e) {
    thread_safe::log << "Filesystem error in list_directory: " << e.what()
                     << " (path: " << directory << ")" << thread_safe::endl;
  } catch (const std::exception& e) {
    thread_safe::error << "Error in list_directory: " << e.what() << thread_safe::endl;
  }
  return names;
}

// Reads the digits right behind the first occurrence of prefix and ignores what follows them:
// "MvUsb12" gives 12 and "MvUsb3a" gives 3. "MvUsb" alone gives -1 silently, "MvUsbX" gives -1
// with a log entry.
int extract_device_number(const std::string& name, const std::string& prefix) {
  size_t pos = name.find(prefix);
  if (pos == std::string::npos || pos + prefix.size() >= name.size()) return -1;
  const char* rest = name.c_str() + pos + prefix.size();
  long long v = 0;
  size_t digits = 0;
  // Testing v before each further digit stops the loop soon after the int range is passed, so the
  // long long cannot overflow however many digits follow. 2147483648 ends up one above the limit
  // and is rejected below.
  for (; isdigit(static_cast<unsigned char>(rest[digits])) && v <= INT32_MAX; ++digits)
    v = v * 10 + (rest[digits] - '0');
  if (digits == 0 || v > INT32_MAX) {
    thread_safe::error << "Failed to parse device number from '" << name << "'"
                       << thread_safe::endl;
    return -1;
  }
  return static_cast<int>(v);
}

// A filter that equals none of the prefixes gives an empty list; an empty filter accepts them all.
// The result keeps the order of list_directory, so a caller that needs ascending numbers has to
// sort.
std::vector<DeviceInfo> collect_mv_devices(const std::string& kindFilter, const std::string& root) {
  std::vector<DeviceInfo> result;
  for (const std::string& entry : list_directory("dev", root)) {
    for (const char* prefix : kPrefixes) {
      if (!kindFilter.empty() && kindFilter != prefix) continue;
      if (entry.find(prefix) == std::string::npos) continue;
      // The try block sits inside the loop so that one failing entry is logged and the remaining
      // ones are still collected.
      try {
        int n = extract_device_number(entry, prefix);
        if (n < 0) continue;
        // The first path is always below "/dev", the last one below root; they differ when root is
        // not "/".
        result.push_back({(fs::path("/") / "dev" / entry).string(), n, prefix,
                          (fs::path(root) / "dev" / entry).string()});
        thread_safe::debug << "Found " << prefix << " device " << entry << " with number: " << n
                           << thread_safe::endl;
      } catch (const fs::filesystem_error& e) {
        thread_safe::error << "Filesystem error processing device " << entry << ": " << e.what()
                           << thread_safe::endl;
      } catch (const std::exception& e) {
        thread_safe::error << "Error processing device " << entry << ": " << e.what()
                           << thread_safe::endl;
      }
    }
  }
  return result;
}

}  // namespace usockclt

int msleep(long long milliseconds) {
  if (milliseconds <= 0) return 0;
  // Just under the 9223372036854 ms that fit into 64-bit nanoseconds; a longer time would overflow
  // when converted.
  constexpr long long kLongest = 9223372036000LL;
  if (milliseconds >= kLongest)
    std::this_thread::sleep_for(std::chrono::nanoseconds::max());
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return 0;
}

// A null text prints as nothing, and an error of 0 leaves out the suffix: "Open" with 5 prints
// "Open Error: 5".
void print(const char* text, int error) {
  std::cout << (text ? text : "");
  if (error != 0) std::cout << " Error: " << error;
  std::cout << "\n";
  std::cout.flush();
}

// Prints the bytes as 16-bit words, low byte first in memory: 34 12 appears as "1234". With null
// data only the heading is printed.
void print_usb_transfer_data(uint8_t endpoint, const uint8_t* data, int length, int) {
  printf("end_point 0x%02X\n data: ", endpoint);
  for (int i = 0; data && i < length; i += 2) {
    // A last odd byte has no high byte: it prints as 00.
    unsigned high = i + 1 < length ? data[i + 1] : 0;
    printf("%02X%02X ", high, data[i]);
  }
  printf("\n");
  fflush(stdout);
}

void qzusb_dump_bytes(const uint8_t* data, int length) {
  if (data == nullptr) return;
  // Lines are numbered from 1 and hold 16 bytes each; the number is not a byte offset.
  for (int line = 0; line * 16 < length; ++line) {
    int start = line * 16, n = std::min(16, length - start);
    printf("%03d  ", line + 1);
    for (int i = 0; i < n; ++i) printf("%02X ", data[start + i]);
    for (int i = n; i < 16; ++i) printf("   ");
    printf("\t");
    for (int i = 0; i < n; ++i) {
      unsigned char c = data[start + i];
      if (isprint(c))
        printf("%c ", c);
      else
        printf(". ");
    }
    if (n == 16) printf("\n");
  }
  // The loop ends only full lines, so a short last line gets its line break here; a length of 32
  // needs none.
  if (length % 16 != 0) printf("\n");
  fflush(stdout);
}
