// Fuzz target of the devd event-line parser: any bytes as one seqpacket from devd.
#include <cstddef>
#include <cstdint>
#include <string>

#include "service/device/DevdNotification.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size > 1024 ? 1024 : size);
  mvusb_subsystem_t subsystem{};
  mvusb_actiontype_t action{};
  std::string name;
  if (parse_notification(line.c_str(), line.size(), subsystem, action, name) == 0) {
    if (subsystem != MVUSB_SUBSYSTEM_USB) __builtin_trap();
    if (action != MVUSB_ACTION_ATTACH && action != MVUSB_ACTION_DETACH) __builtin_trap();
    if (name.find_first_of(" =\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
