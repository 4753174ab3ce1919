// The process side of MvSystemService: command line, the client that asks a running daemon for
// RUN or CONFIG, the version report, the pid file, detaching, the signal handlers and the
// self-pipe that wakes the main loop. The main loop itself (with the service object) lives in
// SysServMain.cpp; everything here is kept apart from it so that tests can drive it.
#pragma once

#include <bsd/libutil.h>
#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ams/defs/AmsDef.h"

namespace Service {

// The fixed program version printed by -v.
constexpr const char* kProgramVersion = "3.1.0.2772";

// What the command line asked for.
struct Options {
  uint32_t flags = 0;      // -f, hexadecimal
  AmsNetId_ netId{};       // -i
  std::string pidFile;     // -p
  std::string clientFile;  // -c / -r: pid file of the running daemon
  int clientSignal = 0;    // SIGUSR2 for -c, SIGUSR1 for -r; 0: daemon mode
  bool version = false;    // -v
  bool usage = false;      // unknown option or missing argument
};

// Parses the options in command-line order; -c and -r end the parsing at once. A non-empty
// --registry-root-dir is handed to the registry as soon as it is read.
Options ParseOptions(int argc, char** argv);

// Prints the usage text to stderr and exits with 1.
[[noreturn]] void usage(const char* program);
// Prints the versions and exits: 0 when the kernel image's version could be read, else 1.
[[noreturn]] void display_version();
// Description and "a.b.c.d" product version of the kernel image file.
bool get_mvossys_version(char* desc, size_t descSize, char* build, size_t buildSize);
// Path of the kernel image: "/usr/local/bin/MvOsSys.dll" when it exists, else "MvOsSys.dll"
// relative to the working directory.
std::string MvOsSysPath();

// Client mode: sends `sig` to the daemon whose pid is in `pidFile` and waits up to `waitSeconds`
// for the same signal back. 0 on an acknowledgement, else 1 (with a line on stderr).
int SignalDaemon(const std::string& pidFile, int sig, unsigned waitSeconds = 60);

// Opens and locks the pid file; exits with 1 ("Cannot access '...'") when that fails.
pidfh* open_pid_file(const char* path);
// Installs the handlers of the daemon's signals in ascending signal order.
void install_signal_handler();

// The self-pipe: created non-blocking by OpenSignalPipe (false with a logged reason), its read
// end polled by the main loop, both ends closed by CloseSignalPipe.
bool OpenSignalPipe();
void CloseSignalPipe();
int SignalPipeReadEnd();
// Waits up to `timeoutMs` for the pipe and drains it.
void WaitForSignal(int timeoutMs);

// State the handlers leave for the main loop.
bool StopRequested();
int StopSignal();
bool TakeChildSignal();
// The last mode-change signal (SIGUSR1 or SIGUSR2) and the pid of its sender, taken together and
// reset; 0 when none is pending.
int TakeModeSignal(pid_t& sender);

// Writes a line at `level` through the daemon's syslog writer.
void Log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Service
