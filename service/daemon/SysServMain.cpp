// Entry of MvSystemService: reads the command line, acts as a client of a running daemon or
// becomes the daemon (detach, syslog, pid file, signal handlers), builds the one system service
// object, starts the system and then waits on the signal self-pipe until SIGTERM or SIGQUIT.
#include <bsd/libutil.h>
#include <err.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "ams/defs/AmsDef.h"
#include "ams/registry/MvRegistry.h"
#include "platform/ErrnoMap.h"
#include "platform/OsUserHeap.h"
#include "platform/OsUserProcess.h"
#include "service/daemon/SysServ.h"
#include "service/daemon/SysServEntry.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace Service {
namespace {

// The socket directory of the local AMS endpoint: the registry value "AmsUnixSocketDir" when
// present, else empty (the built-in choice).
std::string SocketDirectory() {
  std::string dir;
  if (!MorvReg::ReadRegPath(dir, eMorvRegAmsUnixSocketPath, false)) dir.clear();
  return dir;
}

void HandleModeSignal(CSysServiceImpl& service) {
  pid_t sender = 0;
  int sig = TakeModeSignal(sender);
  if (sig != SIGUSR1 && sig != SIGUSR2) return;
  if (service.OsShutdownRequested()) {
    // The kernel image is gone for good: the request is not carried out and not acknowledged.
    Log(4, "Mode change by signal %d ignored: the system is shutting down\n", sig);
    return;
  }
  if (sig == SIGUSR1) {
    Log(5, "Restart Morvane system triggered by signal\n");
    service.RestartSystem(true);
  } else {
    Log(5, "Reconfigure Morvane system triggered by signal\n");
    service.ReconfigSystem(true);
  }
  // Only a positive pid names one process to acknowledge.
  if (sender <= 0) return;
  int r = kill(sender, sig);
  if (r != 0) Log(4, "kill(%d, %d) returns %d -> %d\n", sender, sig, r, MvBsdErrno(errno));
}

int service_main(uint32_t flags, AmsNetId_ netId) {
  // The daemon's registry object is the writing one; it must exist before the first line is
  // logged, because the syslog writer reads its setting from the registry.
  RegistryEnableWriteAccess();
  CSysServiceImpl service("MvSysSrv");
  if (!OpenSignalPipe()) return -1;
  service.VerboseLogEventA(4, 3, "Before InitSystem\n");
  std::string socketDir = SocketDirectory();
  // The daemon runs its loop even when the start-up failed, so that signals and the shutdown
  // still work.
  service.InitSystem(flags, netId, "", 0, socketDir.c_str(), true);
  while (!StopRequested()) {
    WaitForSignal(10000);
    if (TakeChildSignal()) OsUserRemoveProcessZombies();
    HandleModeSignal(service);
  }
  if (StopSignal() == SIGQUIT) Log(5, "Shutting down Morvane system due to SIGQUIT\n");
  if (StopSignal() == SIGTERM) Log(5, "Shutting down Morvane system due to SIGTERM\n");
  service.VerboseLogEventA(4, 3, "Before ShutdownSystem\n");
  service.ShutdownSystem();
  // Registry changes that a failed flush kept in memory are written now: nothing later does.
  if (OsRegFlushKey(HKEY_LOCAL_MACHINE) != 0)
    Log(3, "Registry changes kept in memory could not be written at shutdown and are lost\n");
  service.VerboseLogEventA(4, 3, "Service exit\n");
  CloseSignalPipe();
  exit(0);
}

[[noreturn]] void run(pidfh* pid, uint32_t flags, AmsNetId_ netId) {
  if (daemon(1, 0) != 0) errx(1, "Cannot daemonize");
  // Connections, the file services' handles and the UDP port sockets each hold a descriptor;
  // handles outlive the clients that opened them.
  OsUserRaiseDescriptorLimit();
  // Frames of every size up to the largest are allocated and freed on the data path all the
  // time: they come from the heap, which keeps a little free memory for reuse rather than
  // handing it back to the system at each free.
  OsUserHeapKeepFreedBlocks(AMS_MAX_FRAME_SIZE);
  openlog("MvSystemService", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  int oldMask = setlogmask(LOG_UPTO(LOG_INFO));
  pidfile_write(pid);
  install_signal_handler();
  int r = service_main(flags, netId);
  (void)r;
  Log(6, "Morvane: returned %d\n", -1);
  setlogmask(oldMask);
  closelog();
  exit(-1);
}

}  // namespace
}  // namespace Service

int main(int argc, char** argv) {
  Service::Options o = Service::ParseOptions(argc, argv);
  if (o.usage) Service::usage(argv[0]);
  if (o.version) Service::display_version();
  if (o.clientSignal != 0) return Service::SignalDaemon(o.clientFile, o.clientSignal);
  if (o.pidFile.empty()) Service::usage(argv[0]);
  pidfh* pid = Service::open_pid_file(o.pidFile.c_str());
  Service::run(pid, o.flags, o.netId);
}
