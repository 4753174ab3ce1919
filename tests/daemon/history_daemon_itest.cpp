// The real daemon's event history: a local client on port 131 plays the real-time logger and
// writes messages to port 130 while the daemon restarts or ends, while another process reads the
// database file, and while the file system of the database is full. Every message the daemon
// acknowledged (and, on a full file system, every one after space was freed again) is in the
// history afterwards, and the database passes its integrity check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "AmsPeer.h"
#include "DaemonProcess.h"
#include "LoggerMessages.h"

namespace {

using namespace amspeer;

constexpr uint16_t kReset = 2;
constexpr uint16_t kReconfig = 16;
constexpr uint32_t kBusy = 1810;  // a start holds the state: RECONFIG refused

std::string SocketPath(const DaemonProcess& d) { return d.Root() + "/sock/mvsyssrv.ams.sock"; }

// A local client that holds AMS port `port` (the real-time logger's 131).
bool ConnectAs(Peer& p, const std::string& path, uint16_t port) {
  return p.Attach(DialUnix(path)) && p.ConnectPort(port);
}

// A plain local client (`control`: write controls, requests) and the real-time logger's port
// 131 (`rt`), both over the daemon's Unix socket.
bool ConnectClients(const DaemonProcess& d, Peer& control, Peer& rt) {
  return control.ConnectLocal(SocketPath(d)) && ConnectAs(rt, SocketPath(d), 131);
}

struct DbCheck {
  bool opened = false;
  std::string integrity;
  std::set<uint32_t> ids;
};

DbCheck ReadHistory(const std::string& path) {
  DbCheck c;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return c;
  }
  if (sqlite3_busy_timeout(db, 10000) != SQLITE_OK) {
    sqlite3_close(db);
    return c;
  }
  c.opened = true;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &s, nullptr) == SQLITE_OK)
    while (sqlite3_step(s) == SQLITE_ROW)
      c.integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  if (sqlite3_prepare_v2(db,
                         "SELECT EventId FROM Entities JOIN Events ON Events.EntityId = "
                         "Entities.Id WHERE CategoryId = 1;",
                         -1, &s, nullptr) == SQLITE_OK)
    while (sqlite3_step(s) == SQLITE_ROW)
      c.ids.insert(static_cast<uint32_t>(sqlite3_column_int64(s, 0)));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return c;
}

std::string FindDb(const std::string& root) {
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.path().filename() == "LoggedEvents.db") return e.path().string();
  return "";
}

// Waits up to 10 s until the history at `path` holds `n` messages: looks again whenever a file
// of its directory changes (the database, its journal coming or going at a commit).
bool WaitStored(const std::string& path, size_t n) {
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0) return false;
  std::string dir = std::filesystem::path(path).parent_path().string();
  inotify_add_watch(fd, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool stored;
  while (!(stored = ReadHistory(path).ids.size() >= n)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0) {
      char events[4096];
      if (read(fd, events, sizeof events) < 0) break;
    }
  }
  close(fd);
  return stored;
}

// Writes messages with ids counting up from 1, a window of 20 at a time, until stopped or the
// connection ends; records the ids the daemon acknowledged with result 0 and counts the writes
// that got no answer within 5 s.
class MessageWriter {
 public:
  explicit MessageWriter(Peer& rt) : rt_(rt) {}
  void Start() {
    thread_ = std::thread([this] {
      uint32_t id = 1, invoke = 0;
      while (!stop_.load()) {
        uint32_t first = id;
        for (int k = 0; k < 20; ++k, ++id)
          if (!rt_.SendFrame(rt_.ownNetId, 130, kAdsWrite, kFlagAds, ++invoke, MessageWrite(id)))
            return;
        for (uint32_t i = first; i < id; ++i) {
          Head h;
          std::vector<uint8_t> a;
          if (!rt_.WaitAnswer(invoke - (id - 1 - i), h, a, 5000)) {
            // Not acknowledged. A write that reaches port 130 just as a restart disables the
            // logger's ports can go unanswered; the rest of its window is given up, and the
            // next window starts.
            if (!stop_.load()) unanswered_++;
            break;
          }
          if (h.errCode == 0 && U32(a) == 0) {
            std::lock_guard<std::mutex> lock(mu_);
            ids_.insert(i);
            acked_++;
            ackedCv_.notify_all();
          }
        }
      }
    });
  }
  // The daemon is about to end: answers that do not come are expected.
  void Quiet() { stop_ = true; }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~MessageWriter() { Stop(); }
  std::atomic<uint32_t> acked_{0}, unanswered_{0};
  std::set<uint32_t> Ids() {
    std::lock_guard<std::mutex> lock(mu_);
    return ids_;
  }
  // Waits up to `ms` until `n` writes in all have been acknowledged.
  bool WaitAcked(uint32_t n, int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return ackedCv_.wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return acked_.load() >= n; });
  }

 private:
  Peer& rt_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // guards ids_; acked_ changes under it too, for ackedCv_
  std::condition_variable ackedCv_;
  std::set<uint32_t> ids_;
};

void ExpectStored(DaemonProcess& d, const std::set<uint32_t>& acked) {
  std::string path = FindDb(d.Root());
  ASSERT_FALSE(path.empty());
  DbCheck c = ReadHistory(path);
  ASSERT_TRUE(c.opened);
  EXPECT_EQ(c.integrity, "ok");
  size_t missing = 0;
  uint32_t firstMissing = 0;
  for (uint32_t i : acked)
    if (c.ids.count(i) == 0 && missing++ == 0) firstMissing = i;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << "; stored " << c.ids.size()
                         << " first missing " << firstMissing << "\n" << d.Log();
}

// A started daemon, its two local clients and a writer of messages on the logger's port.
struct WritingDaemon {
  DaemonProcess d;
  Peer control, rt;
  MessageWriter w{rt};
  bool Start() {
    if (!d.Start() || !ConnectClients(d, control, rt)) return false;
    w.Start();
    return true;
  }
};

TEST(HistoryDaemon, AcknowledgedMessagesSurviveSigtermWhileWriting) {
  // SIGTERM after a growing number of acknowledged messages, with writes still in flight.
  for (int round = 0; round < 3; ++round) {
    WritingDaemon x;
    ASSERT_TRUE(x.Start());
    ASSERT_TRUE(x.w.WaitAcked(500 + round * 700, 30000));
    x.w.Quiet();
    ASSERT_EQ(kill(x.d.Pid(), SIGTERM), 0);
    EXPECT_EQ(x.d.Wait(), 0);
    x.w.Stop();
    ExpectStored(x.d, x.w.Ids());
  }
}

// Restarts while writing: a restart's start reopens the database (and checks it), so the store
// falls behind the acknowledged writes for a while; the history's queue fills, and its producer
// must wait for room rather than drop events that were acknowledged.
TEST(HistoryDaemon, AcknowledgedMessagesSurviveRestarts) {
  WritingDaemon x;
  ASSERT_TRUE(x.Start());
  for (int i = 0; i < 6; ++i) {
    uint32_t before = x.w.acked_;
    ASSERT_TRUE(x.w.WaitAcked(before + 300, 30000));
    // RESET and RECONFIG in turn; a RECONFIG while the start of the RESET holds the state is
    // refused as busy.
    uint32_t r = x.control.WriteControl(i % 2 ? kReconfig : kReset, 0);
    EXPECT_TRUE(r == 0 || r == kBusy) << r;
  }
  ASSERT_TRUE(x.w.WaitAcked(x.w.acked_ + 300, 30000));
  // The writes end (every one answered) before SIGTERM: this test is about the restarts.
  x.w.Stop();
  ASSERT_EQ(kill(x.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(x.d.Wait(), 0);
  ExpectStored(x.d, x.w.Ids());
}

// Sends `n` messages from id `first` and waits for their answers; the number acknowledged.
uint32_t SendMessages(Peer& rt, uint32_t first, uint32_t n, uint32_t& invoke) {
  uint32_t acked = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!rt.SendFrame(rt.ownNetId, 130, kAdsWrite, kFlagAds, ++invoke, MessageWrite(first + i)))
      return acked;
    Head h;
    std::vector<uint8_t> a;
    if (!rt.WaitAnswer(invoke, h, a, 20000)) return acked;
    acked += h.errCode == 0 && U32(a) == 0;
  }
  return acked;
}

// The folder of the history database, watched for the daemon's journal: each time it appears, the
// daemon has begun to write a transaction.
class JournalWatch {
 public:
  explicit JournalWatch(const std::string& db) : fd_(inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && inotify_add_watch(fd_, db.substr(0, db.rfind('/')).c_str(), IN_CREATE) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~JournalWatch() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits until the journal has appeared `n` times since the watch began; false after `ms`.
  bool WaitCreated(int n, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (created_ < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) != 1) continue;
      alignas(inotify_event) char events[4096];
      ssize_t got = read(fd_, events, sizeof events);
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<inotify_event*>(events + at);
        if (e->len > 0 && std::string(e->name) == "LoggedEvents.db-journal") ++created_;
        at += sizeof(inotify_event) + e->len;
      }
    }
    return created_ >= n;
  }

 private:
  int fd_;
  int created_ = 0;
};

// A daemon whose history holds messages 1 to 20, and another process's reader of it.
struct DaemonAndReader {
  DaemonProcess d;
  Peer control, rt;
  uint32_t invoke = 0;
  std::string path;
  std::set<uint32_t> acked;
  sqlite3* reader = nullptr;
  bool Start() {
    if (!d.Start() || !ConnectClients(d, control, rt) || Send(1, 20) != 20u) return false;
    path = FindDb(d.Root());
    return !path.empty() && WaitStored(path, 20);  // the first batch also creates the schema
  }
  uint32_t Send(uint32_t first, uint32_t n) {
    uint32_t got = SendMessages(rt, first, n, invoke);
    for (uint32_t i = first; i < first + got; ++i) acked.insert(i);
    return got;
  }
  // The reader begins a transaction and reads: the daemon cannot commit until it ends.
  bool BeginReading() {
    if (sqlite3_open_v2(path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return false;
    sqlite3_busy_timeout(reader, 10000);  // the daemon may be committing a batch before
    return sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM Entities;", nullptr, nullptr,
                        nullptr) == SQLITE_OK;
  }
  void EndReading() {
    sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    reader = nullptr;
  }
  ~DaemonAndReader() {
    if (reader != nullptr) sqlite3_close(reader);
  }
};

// Another process reads the history in a transaction of its own while the daemon stores
// messages: the daemon's commit waits for the reader instead of dropping the batch. The reader
// ends its transaction once the daemon has begun to write (its journal appears).
TEST(HistoryDaemon, ReaderOfAnotherProcessDelaysButDoesNotDropABatch) {
  DaemonAndReader x;
  ASSERT_TRUE(x.Start()) << x.d.Log();
  for (int round = 0; round < 5; ++round) {
    JournalWatch watch(x.path);
    ASSERT_TRUE(watch.ok());
    ASSERT_TRUE(x.BeginReading());
    const uint32_t first = 1000 * (round + 1);
    ASSERT_EQ(x.Send(first, 10), 10u);
    bool journal = watch.WaitCreated(1, 10000);
    x.EndReading();
    EXPECT_TRUE(journal);
  }
  // A message after the rounds: once it is stored, every batch before it has been tried.
  ASSERT_EQ(x.Send(9000, 1), 1u);
  ASSERT_EQ(kill(x.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(x.d.Wait(), 0);
  ExpectStored(x.d, x.acked);
}

// A reader that holds its transaction longer than the daemon waits for the lock: the daemon's
// first try gives up (its journal goes), and the batch is tried again (the journal appears a
// second time) until the reader is done, not dropped.
TEST(HistoryDaemon, ReaderLongerThanOneLockWaitDoesNotDropABatch) {
  DaemonAndReader x;
  ASSERT_TRUE(x.Start()) << x.d.Log();
  JournalWatch watch(x.path);
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(x.BeginReading());
  ASSERT_EQ(x.Send(1000, 10), 10u);
  EXPECT_TRUE(watch.WaitCreated(2, 15000)) << "the batch was not tried again";
  x.EndReading();
  EXPECT_TRUE(WaitStored(x.path, 30)) << x.d.Log();
  ASSERT_EQ(kill(x.d.Pid(), SIGTERM), 0);
  EXPECT_EQ(x.d.Wait(), 0);
  ExpectStored(x.d, x.acked);
}

// The history on a file system that runs full: the daemon goes on answering while nothing can be
// stored, and once space is free again the messages that follow are stored in a whole database.
TEST(HistoryDaemon, FullDiskThenSpaceAgain) {
  // A mount namespace of this test process (and so of the daemon it starts) for the small
  // file system; entered before any thread starts.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of its own here";
  DaemonProcess d;
  std::string boot = d.Root() + "/Boot";  // where the daemon keeps its history database
  ASSERT_EQ(mount("history", boot.c_str(), "tmpfs", 0, "size=2m"), 0);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{boot};
  ASSERT_TRUE(d.Start());
  Peer control, rt;
  ASSERT_TRUE(ConnectClients(d, control, rt));
  uint32_t invoke = 0;
  ASSERT_EQ(SendMessages(rt, 1, 200, invoke), 200u);
  std::string path = FindDb(d.Root());
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(WaitStored(path, 200));
  // Fill the file system to the last block.
  std::string filler = boot + "/filler";
  {
    FILE* f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
  }
  // Answered while full, whether stored or not.
  EXPECT_EQ(SendMessages(rt, 1000, 500, invoke), 500u);
  EXPECT_EQ(ReadHistory(path).integrity, "ok");
  ASSERT_EQ(unlink(filler.c_str()), 0);
  ASSERT_EQ(SendMessages(rt, 10000, 50, invoke), 50u);
  std::set<uint32_t> after;
  for (uint32_t i = 10000; i < 10050; ++i) after.insert(i);
  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
  ExpectStored(d, after);
}

// A history database damaged while the daemon was down: cut to half its size, or with its last
// page overwritten (the schema still reads, the data does not). The daemon sets the file aside
// beside the new database and stores the messages that follow.
TEST(HistoryDaemon, DamagedDatabaseAtStartIsSetAside) {
  for (int damage = 0; damage < 2; ++damage) {
    SCOPED_TRACE(damage == 0 ? "cut to half" : "last page overwritten");
    DaemonProcess d;
    ASSERT_TRUE(d.Start());
    std::string path;
    {
      Peer control, rt;
      ASSERT_TRUE(ConnectClients(d, control, rt));
      uint32_t invoke = 0;
      ASSERT_EQ(SendMessages(rt, 1, 300, invoke), 300u);
      path = FindDb(d.Root());
      ASSERT_TRUE(WaitStored(path, 300));
      ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
      ASSERT_EQ(d.Wait(), 0);
    }
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_GT(st.st_size, 8192);
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    if (damage == 0) {
      EXPECT_EQ(ftruncate(fd, st.st_size / 2), 0);
    } else {
      std::vector<char> junk(4096, 0x5a);
      EXPECT_EQ(pwrite(fd, junk.data(), junk.size(), st.st_size - 4096), 4096);
    }
    close(fd);
    ASSERT_TRUE(d.Start());
    Peer control, rt;
    ASSERT_TRUE(ConnectClients(d, control, rt));
    uint32_t invoke = 0;
    ASSERT_EQ(SendMessages(rt, 1000, 50, invoke), 50u);
    std::set<uint32_t> after;
    for (uint32_t i = 1000; i < 1050; ++i) after.insert(i);
    ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
    EXPECT_EQ(d.Wait(), 0);
    ExpectStored(d, after);
    EXPECT_EQ(stat((path + ".bak").c_str(), &st), 0);
  }
}

}  // namespace
