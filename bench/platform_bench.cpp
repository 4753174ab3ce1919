// Speed of the platform layer's synchronisation against the same work done with plain pthread
// primitives, measured in the same run: critical section enter/leave, an event ping-pong between
// two threads, and a wait for any of 8 events (signalled already, and set by another thread).
// Each wrapper runs beside its plain equivalent; the table at the end gives the ratios.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/OsUser.h"

namespace {

// The plain auto-reset event a pthread program would write: mutex, condition and flag.
struct PlainEvent {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  bool set = false;
  void Set() {
    pthread_mutex_lock(&m);
    set = true;
    pthread_cond_signal(&c);
    pthread_mutex_unlock(&m);
  }
  void Wait() {
    pthread_mutex_lock(&m);
    while (!set) pthread_cond_wait(&c, &m);
    set = false;
    pthread_mutex_unlock(&m);
  }
  bool TryTake() {
    pthread_mutex_lock(&m);
    bool was = set;
    set = false;
    pthread_mutex_unlock(&m);
    return was;
  }
};

// ---- critical section enter/leave

void CriticalSection_OsUser(benchmark::State& state) {
  OS_USER_CRITICAL_SECTION cs;
  OsUserInitializeCriticalSection(&cs);
  for (auto _ : state) {
    OsUserEnterCriticalSection(&cs);
    OsUserLeaveCriticalSection(&cs);
  }
  OsUserDeleteCriticalSection(&cs);
}

// A critical section is a recursive mutex: its plain equivalent is a recursive pthread mutex.
void CriticalSection_pthread(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}

// For reference only: the default (non-recursive) mutex.
void CriticalSection_defaultMutex(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  for (auto _ : state) {
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
  }
}

// ---- event ping-pong between two threads (one iteration = one round trip)

void PingPong_OsUser(benchmark::State& state) {
  HANDLE ping = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE pong = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      OsUserWaitForEvent(ping, OS_INFINITE);
      if (stop) break;
      OsUserSetEvent(pong);
    }
  });
  for (auto _ : state) {
    OsUserSetEvent(ping);
    OsUserWaitForEvent(pong, OS_INFINITE);
  }
  stop = true;
  OsUserSetEvent(ping);
  partner.join();
  OsUserCloseHandle(ping);
  OsUserCloseHandle(pong);
}

void PingPong_pthread(benchmark::State& state) {
  PlainEvent ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (stop) break;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait();
  }
  stop = true;
  ping.Set();
  partner.join();
}

// ---- wait for any of 8 events, one of them set already (no blocking)

void WaitAny8Signalled_OsUser(benchmark::State& state) {
  HANDLE ev[8];
  for (HANDLE& h : ev) h = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  unsigned i = 0;
  for (auto _ : state) {
    OsUserSetEvent(ev[i++ & 7]);
    benchmark::DoNotOptimize(OsUserWaitForMultipleObjects(8, ev, FALSE, OS_INFINITE));
  }
  for (HANDLE h : ev) OsUserCloseHandle(h);
}

void WaitAny8Signalled_pthread(benchmark::State& state) {
  PlainEvent ev[8];
  unsigned i = 0;
  for (auto _ : state) {
    ev[i++ & 7].Set();
    int got = -1;
    for (int j = 0; j < 8 && got < 0; ++j)
      if (ev[j].TryTake()) got = j;
    benchmark::DoNotOptimize(got);
  }
}

// ---- wait for any of 8 events set by another thread (blocking): the main thread sends "go"
// and waits for any of the 8; the partner sets the next one of them on each "go".

void WaitAny8CrossThread_OsUser(benchmark::State& state) {
  HANDLE ev[8];
  for (HANDLE& h : ev) h = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  HANDLE go = OsUserCreateEvent(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (unsigned i = 0;; ++i) {
      OsUserWaitForEvent(go, OS_INFINITE);
      if (stop) break;
      OsUserSetEvent(ev[i & 7]);
    }
  });
  for (auto _ : state) {
    OsUserSetEvent(go);
    benchmark::DoNotOptimize(OsUserWaitForMultipleObjects(8, ev, FALSE, OS_INFINITE));
  }
  stop = true;
  OsUserSetEvent(go);
  partner.join();
  for (HANDLE h : ev) OsUserCloseHandle(h);
  OsUserCloseHandle(go);
}

void WaitAny8CrossThread_pthread(benchmark::State& state) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  unsigned mask = 0;
  PlainEvent go;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (unsigned i = 0;; ++i) {
      go.Wait();
      if (stop) break;
      pthread_mutex_lock(&m);
      mask |= 1u << (i & 7);
      pthread_cond_signal(&c);
      pthread_mutex_unlock(&m);
    }
  });
  for (auto _ : state) {
    go.Set();
    pthread_mutex_lock(&m);
    while (mask == 0) pthread_cond_wait(&c, &m);
    int idx = __builtin_ctz(mask);
    mask &= ~(1u << idx);
    pthread_mutex_unlock(&m);
    benchmark::DoNotOptimize(idx);
  }
  stop = true;
  go.Set();
  partner.join();
}

// Prints the usual table, then the ratio of each wrapper to its plain equivalent (the medians
// when --benchmark_repetitions is given).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      } else if (r.run_type == Run::RT_Iteration && medians_.count(name) == 0) {
        times_[name] = r.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    printf("\n%-24s %12s %12s %8s\n", "work", "OsUser ns", "pthread ns", "ratio");
    for (const auto& [name, t] : times_) {
      auto pos = name.find("_OsUser");
      if (pos == std::string::npos) continue;
      std::string base = name.substr(0, pos);
      auto plain = times_.find(base + "_pthread" + name.substr(pos + 7));
      if (plain == times_.end() || plain->second <= 0) continue;
      printf("%-24s %12.1f %12.1f %8.2f\n", base.c_str(), t, plain->second, t / plain->second);
    }
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace

BENCHMARK(CriticalSection_OsUser);
BENCHMARK(CriticalSection_pthread);
BENCHMARK(CriticalSection_defaultMutex);
BENCHMARK(PingPong_OsUser)->UseRealTime();
BENCHMARK(PingPong_pthread)->UseRealTime();
BENCHMARK(WaitAny8Signalled_OsUser);
BENCHMARK(WaitAny8Signalled_pthread);
BENCHMARK(WaitAny8CrossThread_OsUser)->UseRealTime();
BENCHMARK(WaitAny8CrossThread_pthread)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
