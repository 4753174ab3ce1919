// The CPU-load monitor MvRtCpuLoadMonitor and CpuAccess (id 24). Loads are kept in units of
// 1/8 percent (800 = one full core) and read out as percentages per core, capped at 100.
#include "paldrvum/PalCpuLoad.h"

#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>

#include "paldrvum/MvLog.h"
#include "paldrvum/PalAbi.h"
#include "platform/ErrnoMap.h"

namespace {

// Measures the CPU time of registered threads and offers it per core through the CpuAccess table,
// with times in units of 100 ns. Registering stores a thread's CPU clock with a first pair of CPU
// and wall readings. UpdateCpuLoad turns the growth since the last pair into a load and sums the
// loads by core. The cpuload functions forward to a single monitor, whose lock guards the task
// map.
int64_t Hns(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

int64_t MonotonicNow() {
  timespec ts;
  return clock_gettime(CLOCK_MONOTONIC, &ts) == 0 ? Hns(ts) : 0;
}

class MvRtCpuLoadMonitor {
 public:
  struct thread_stat_t {
    uint32_t cpu;
    int32_t taskId;
    clockid_t clock;
    int64_t lastCpuTime;
    int64_t lastWallTime;
    // Result of the last completed sample, kept for calls that come too soon for a new one.
    uint64_t load;
  };

  static MvRtCpuLoadMonitor& instance() {
    static MvRtCpuLoadMonitor monitor;
    return monitor;
  }

  int RegisterRtTask(pthread_t thread, int32_t taskId, uint32_t cpu) {
    clockid_t clock;
    // This clock id lets whichever thread calls UpdateCpuLoad read the CPU time of the registered
    // thread.
    int rc = pthread_getcpuclockid(thread, &clock);
    if (rc != 0) {
      // A failed registration also removes an earlier entry of the same thread, so its old clock
      // is no longer sampled.
      UnregisterRtTask(thread);
      mvlog(3, "RtCpuLoad: can't get clockid for task %u (errno = %u)\n",
            static_cast<unsigned>(taskId), static_cast<unsigned>(MvBsdErrno(rc)));
      return rc;
    }
    timespec ts;
    if (clock_gettime(clock, &ts) != 0) {
      // Saved first, because the unregistering and the logging below may change errno.
      int e = errno;
      UnregisterRtTask(thread);
      mvlog(3, "RtCpuLoad: can't get cpu usage for task %u (errno = %u)\n",
            static_cast<unsigned>(taskId), static_cast<unsigned>(MvBsdErrno(e)));
      return e;
    }
    int64_t wall = MonotonicNow();
    std::lock_guard<std::mutex> lock(lock_);
    // Registering a thread again replaces its entry and restarts its load at 0.
    tasks_[thread] = thread_stat_t{cpu, taskId, clock, Hns(ts), wall, 0};
    return 0;
  }

  int UnregisterRtTask(pthread_t thread) {
    std::lock_guard<std::mutex> lock(lock_);
    return tasks_.erase(thread) ? 0 : 2;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(lock_);
    tasks_.clear();
  }

  uint32_t NumCpus() {
    std::lock_guard<std::mutex> lock(lock_);
    uint32_t n = 0;
    // The count follows the highest index, not the number of tasks: threads on cores 0 and 3 give
    // 4.
    for (const auto& t : tasks_)
      if (t.second.cpu + 1 > n) n = t.second.cpu + 1;
    return n;
  }

  int UpdateCpuLoad(uint32_t n, uint8_t* loads) {
    if (n == 0 || !loads) return EINVAL;
    for (uint32_t i = 0; i < n; ++i) loads[i] = 0;
    std::lock_guard<std::mutex> lock(lock_);
    int64_t now = MonotonicNow();
    for (auto& t : tasks_) {
      thread_stat_t& s = t.second;
      // 1000000 units are 100 ms; a shorter interval keeps the previous load. A failed wall clock
      // reads as 0 and makes the difference negative, so it ends here as well.
      if (now - s.lastWallTime < 1000000) continue;
      timespec ts;
      if (clock_gettime(s.clock, &ts) != 0) continue;
      int64_t cpu = Hns(ts);
      // 50 ms of CPU time in 200 ms gives 500000 * 800 / 2000000 = 200, which is 25 percent.
      s.load = static_cast<uint64_t>(cpu - s.lastCpuTime) * 800 /
               static_cast<uint64_t>(now - s.lastWallTime);
      s.lastWallTime = now;
      s.lastCpuTime = cpu;
    }
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t sum = 0;
      for (const auto& t : tasks_)
        if (t.second.cpu == i) sum += t.second.load;
      // Loads of 200 and 700 on one core add up to 900, or 112 percent, and are reported as 100.
      uint64_t pct = sum / 8;
      loads[i] = static_cast<uint8_t>(pct > 100 ? 100 : pct);
    }
    return 0;
  }

 private:
  std::mutex lock_;
  std::map<pthread_t, thread_stat_t> tasks_;
};

}  // namespace

int cpuload_register_task(pthread_t thread, int32_t taskId, uint32_t cpu) {
  return MvRtCpuLoadMonitor::instance().RegisterRtTask(thread, taskId, cpu);
}
int cpuload_unregister_task(pthread_t thread) {
  return MvRtCpuLoadMonitor::instance().UnregisterRtTask(thread);
}
void cpuload_reset() { MvRtCpuLoadMonitor::instance().Reset(); }
uint32_t cpuload_num_cpus() { return MvRtCpuLoadMonitor::instance().NumCpus(); }
int cpuload_get_load(uint32_t n, uint8_t* loads) {
  return MvRtCpuLoadMonitor::instance().UpdateCpuLoad(n, loads);
}

MV_MSABI uint64_t CpuAccess__GetCpuSettings(void*) { return kPalResultMinus1; }

MV_MSABI int32_t CpuAccess__GetProcessCoreUsage(void*, uint8_t* count, uint8_t* loads) {
  if (!count) return -1;
  // The count and the loads are read under separate locks. A task registered in between on a core
  // of n or above is left out of the loads.
  uint32_t n = cpuload_num_cpus();
  if (n < 1 || n > 255) return -1;
  *count = static_cast<uint8_t>(n);
  if (!loads) return 0;
  return cpuload_get_load(n, loads) == 0 ? 0 : -1;
}

MV_MSABI int32_t CpuAccess__GetThreadCpuAccount(void*, uint32_t* out) {
  if (!out) return -1;
  *out = 0;
  timespec ts;
  // The low 32 bits are returned, so the value wraps after about 429 seconds of CPU time.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return -1;
  *out = static_cast<uint32_t>(Hns(ts));
  return 0;
}

PAL_INSTANCE(g_CpuAccess, 3, PalSlot(CpuAccess__GetCpuSettings),
             PalSlot(CpuAccess__GetProcessCoreUsage), PalSlot(CpuAccess__GetThreadCpuAccount));
PalItfDesc g_CpuAccessItfDesc = PAL_DESC(g_CpuAccess, 24, 1);
