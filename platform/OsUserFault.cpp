// The fault-injection countdowns (see OsUserFault.h) and the write, fsync and allocation calls
// that consult them.
#include "platform/OsUserFault.h"

#include "platform/OsUserSysCall.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

namespace {

// Makes chosen system calls and allocations fail, or answers them from a script. Arming a
// countdown or setting a script fills a table here and sets a bit in gOsUserFaultArmed; the inline
// checks in the header read that word and come here only when a relevant bit is set. The
// countdowns are atomics used without a lock, while the script queues share one mutex. A countdown
// that is due wins over a script.
struct Countdown {
  std::atomic<unsigned long> left{0};
  std::atomic<int> error{0};
  std::atomic<bool> fired{false};
};

Countdown gFaults[OS_FAULT_KINDS];

// The scripts, by descriptor and by thread.
struct Scripts {
  std::mutex lock;
  std::map<int, std::deque<OsUserScriptStep>> byFd;
  std::map<std::thread::id, std::deque<OsUserScriptStep>> byThread;
};

Scripts& TheScripts() {
  static Scripts* s = new Scripts;  // outlives threads that still call at exit
  return *s;
}

// Call with s.lock held after changing the maps. The bit depends on the maps being empty, so a
// used-up queue has to be erased rather than left behind empty.
void UpdateScriptBit(Scripts& s) {
  if (s.byFd.empty() && s.byThread.empty())
    gOsUserFaultArmed.fetch_and(~OS_SCRIPT_SET);
  else
    gOsUserFaultArmed.fetch_or(OS_SCRIPT_SET);
}

// Takes the first step of `queue` when it answers `kind`.
template <class Map, class Key>
bool TakeStep(Map& map, const Key& key, OsUserFaultKind kind, OsUserScriptStep& step) {
  auto it = map.find(key);
  // Only the front step is looked at: with a receive step queued before a send step, sends pass
  // this queue by until a receive has taken the first one.
  if (it == map.end() || it->second.empty() || it->second.front().kind != kind) return false;
  step = std::move(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) map.erase(it);
  return true;
}

}  // namespace

OsUserScriptStep OsUserScriptStep::Fail(OsUserFaultKind kind, int error) {
  OsUserScriptStep s;
  s.kind = kind;
  s.result = -1;
  s.error = error;
  return s;
}

OsUserScriptStep OsUserScriptStep::Cap(OsUserFaultKind kind, size_t bytes) {
  OsUserScriptStep s;
  s.kind = kind;
  s.pass = true;
  s.cap = bytes;
  return s;
}

OsUserScriptStep OsUserScriptStep::Hold(OsUserFaultKind kind, std::function<void()> before) {
  // A cap of SIZE_MAX leaves the count as it is, so the step does nothing but run its callback.
  OsUserScriptStep s = Cap(kind, SIZE_MAX);
  s.before = std::move(before);
  return s;
}

void OsUserScriptDescriptor(int fd, std::vector<OsUserScriptStep> steps) {
  Scripts& s = TheScripts();
  std::lock_guard<std::mutex> lk(s.lock);
  s.byFd.erase(fd);
  if (!steps.empty())
    s.byFd[fd] = std::deque<OsUserScriptStep>(std::make_move_iterator(steps.begin()),
                                              std::make_move_iterator(steps.end()));
  UpdateScriptBit(s);
}

void OsUserScriptThread(std::thread::id thread, std::vector<OsUserScriptStep> steps) {
  Scripts& s = TheScripts();
  std::lock_guard<std::mutex> lk(s.lock);
  s.byThread.erase(thread);
  if (!steps.empty())
    s.byThread[thread] = std::deque<OsUserScriptStep>(std::make_move_iterator(steps.begin()),
                                                      std::make_move_iterator(steps.end()));
  UpdateScriptBit(s);
}

void OsUserScriptClear() {
  Scripts& s = TheScripts();
  std::lock_guard<std::mutex> lk(s.lock);
  s.byFd.clear();
  s.byThread.clear();
  UpdateScriptBit(s);
}

size_t OsUserScriptLeft() {
  Scripts& s = TheScripts();
  std::lock_guard<std::mutex> lk(s.lock);
  size_t n = 0;
  for (auto& e : s.byFd) n += e.second.size();
  for (auto& e : s.byThread) n += e.second.size();
  return n;
}

bool OsUserCallSlow(OsUserFaultKind kind, int fd, unsigned armed, OsUserCall& call) {
  // OsUserFaultHit has already set errno, so only the result is filled in. Returning here leaves
  // the script queues untouched.
  if (((armed >> kind) & 1u) && OsUserFaultHit(kind)) {
    call.answered = true;
    call.result = -1;
    return true;
  }
  if (!(armed & OS_SCRIPT_SET)) return false;
  OsUserScriptStep step;
  {
    Scripts& s = TheScripts();
    std::lock_guard<std::mutex> lk(s.lock);
    // The thread's script is asked first, and a step found there leaves the descriptor's queue
    // alone. A negative fd is matched by thread only.
    bool found = TakeStep(s.byThread, std::this_thread::get_id(), kind, step) ||
                 (fd >= 0 && TakeStep(s.byFd, fd, kind, step));
    if (!found) return false;
    UpdateScriptBit(s);
  }
  int err = errno;
  // Runs after the mutex is released, so a callback that blocks does not hold up other scripted
  // calls and may itself change the scripts. Saving errno around it keeps its own calls from
  // showing through.
  if (step.before) step.before();
  errno = err;
  if (step.pass) {
    call.cap = step.cap;
    return true;
  }
  call.answered = true;
  call.result = step.result;
  if (step.result < 0) errno = step.error;
  return true;
}

std::atomic<unsigned> gOsUserFaultArmed{0};

void OsUserFaultArm(OsUserFaultKind kind, unsigned long countdown, int error) {
  Countdown& c = gFaults[kind];
  // The countdown is stored after the error, so a call that counts on it finds the new errno in
  // place.
  c.error.store(error);
  c.fired.store(false);
  c.left.store(countdown);
  if (countdown != 0)
    gOsUserFaultArmed.fetch_or(1u << kind);
  else
    gOsUserFaultArmed.fetch_and(~(1u << kind));
}

bool OsUserFaultDisarm(OsUserFaultKind kind) {
  Countdown& c = gFaults[kind];
  c.left.store(0);
  gOsUserFaultArmed.fetch_and(~(1u << kind));
  // Reading and clearing in one step reports an injected failure once; a second disarm gives false
  // unless another failure fired in between.
  return c.fired.exchange(false);
}

bool OsUserFaultHit(OsUserFaultKind kind) {
  Countdown& c = gFaults[kind];
  unsigned long n = c.left.load(std::memory_order_relaxed);
  while (n != 0) {
    // A failed exchange reloads n, so concurrent callers take distinct counts and just one of them
    // moves it from 1 to 0. Armed with 3, the first two calls leave 2 and 1 and go ahead, the
    // third fails, and later ones find 0. The kind's armed bit stays set until it is disarmed or
    // armed again.
    if (c.left.compare_exchange_weak(n, n - 1)) {
      if (n != 1) return false;
      c.fired.store(true);
      errno = c.error.load();
      return true;
    }
  }
  return false;
}

bool OsUserWriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = OsSys::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is progress, not failure: if 1000 of 4096 bytes are taken, the next call
    // starts at offset 1000 with 3096 left. When a later call fails, the bytes already written
    // stay written.
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int OsUserSyncFile(int fd) {
  return OsSys::fsync(fd);
}

void* OsUserFaultMalloc(size_t size) {
  if (OsUserFaultHit(OS_FAULT_ALLOC)) return nullptr;
  return std::malloc(size);
}
