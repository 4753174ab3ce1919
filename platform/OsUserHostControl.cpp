// Host-changing commands behind their seams (see OsUserHostControl.h).
#include "platform/OsUserHostControl.h"

#include <mutex>

#include "platform/OsUserProcess.h"

namespace {

// Picks the program for each host command and runs power-off or reboot through the process
// launcher. A program set in g_programs wins over the built-in path. The getter returns a copy
// made under g_lock, so a launch is unaffected by a later change.
std::mutex g_lock;  // guards g_programs
// Indexed by the numeric value of EOsHostCommand, so a further enumerator needs a larger array.
std::string g_programs[3];

const char* DefaultOf(EOsHostCommand which) {
  return which == EOsHostCommand::CoreTool ? "/usr/local/bin/MvCoreConf" : "/sbin/shutdown";
}

}  // namespace

void OsUserSetHostCommand(EOsHostCommand which, const char* program) {
  std::lock_guard<std::mutex> g(g_lock);
  g_programs[static_cast<int>(which)] = program ? program : "";
}

std::string OsUserGetHostCommand(EOsHostCommand which) {
  std::lock_guard<std::mutex> g(g_lock);
  const std::string& p = g_programs[static_cast<int>(which)];
  return p.empty() ? DefaultOf(which) : p;
}

std::string OsUserShutdownTimeArgument(uint32_t delaySeconds) {
  if (delaySeconds == 0) return "now";
  // 61 seconds give (61 + 59) / 60 = 2, hence "+2"; the 64-bit sum keeps delays near the 32-bit
  // maximum from wrapping.
  return "+" + std::to_string((static_cast<uint64_t>(delaySeconds) + 59) / 60);
}

bool OsUserShutdownHost(bool reboot, uint32_t delaySeconds, DWORD* exitCode, LONG waitMs) {
  std::string program =
      OsUserGetHostCommand(reboot ? EOsHostCommand::Reboot : EOsHostCommand::PowerOff);
  std::string args = std::string(reboot ? "-r " : "-P ") + OsUserShutdownTimeArgument(delaySeconds);
  DWORD code = 0xFFFFFFFFu;
  int rc = OsUserLaunchProcessEx(program.c_str(), nullptr, args.c_str(), 0, waitMs, &code);
  if (exitCode) *exitCode = code;
  return rc == OS_LAUNCH_OK && code == 0;
}
