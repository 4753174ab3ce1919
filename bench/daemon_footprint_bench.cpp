// Memory footprint of the booted daemon: MvSystemService is started in a temporary root (the
// kernel image of the build, the in-process driver, CONFIG, no clients), and its resident size is
// read from /proc once it has booted; the goal is at most 64 MiB. Beside it, the same is measured
// for a plain process (sleep) started the same way, as the floor of any process on this machine.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path BuildDir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// VmRSS of a process in KiB, or -1.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long v = -1;
      in >> v;
      return v;
    }
    in.ignore(1 << 16, '\n');
  }
  return -1;
}

pid_t ReadPid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

pid_t Spawn(const fs::path& dir, const std::vector<std::string>& args) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir.c_str()) != 0) _exit(99);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(98);
  }
  return child;
}

void Settle() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

void BM_DaemonResidentSize(benchmark::State& state) {
  fs::path daemon = BuildDir() / "service/MvSystemService";
  fs::path image = BuildDir() / "sim/mvossys/MvOsSys.dll";
  if (!fs::exists(daemon) || !fs::exists(image)) {
    state.SkipWithError("the daemon or the kernel image is not built");
    return;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  long kib = 0;
  for (auto _ : state) {
    char tmpl[] = "/tmp/mvfootprint-XXXXXX";
    fs::path root = mkdtemp(tmpl);
    for (const char* d : {"Boot", "Target", "sock"}) fs::create_directory(root / d);
    fs::create_symlink(image, root / "MvOsSys.dll");
    std::ofstream(root / "MvRegistry.xml")
        << "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Software\"><Key Name=\"Dranholm\">"
           "<Key Name=\"Morvane3\"><Key Name=\"System\"><Value Name=\"SyslogSocket\" "
           "Type=\"SZ\">"
        << (root / "syslog.sock").string() << "</Value></Key></Key></Key></Key></Key></MvRegistry>";
    fs::path pidFile = root / "daemon.pid";
    pid_t starter = Spawn(
        root, {daemon.string(), "-p", pidFile.string(), "--registry-root-dir", root.string()});
    waitpid(starter, nullptr, 0);
    pid_t pid = 0;
    for (int i = 0; i < 100 && (pid = ReadPid(pidFile)) <= 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Settle();
    kib = pid > 0 ? ResidentKiB(pid) : -1;
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
  }
  state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
  state.counters["goal_MiB"] = 64;
}
BENCHMARK(BM_DaemonResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PlainProcessResidentSize(benchmark::State& state) {
  long kib = 0;
  for (auto _ : state) {
    pid_t pid = Spawn("/", {"/bin/sleep", "30"});
    Settle();
    kib = ResidentKiB(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  state.counters["rss_MiB"] = static_cast<double>(kib) / 1024.0;
}
BENCHMARK(BM_PlainProcessResidentSize)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
