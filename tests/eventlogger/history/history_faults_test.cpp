// Fault injection into the history database: SQLite's file writes and syncs go through a VFS
// that wraps the system's and consults the platform's fault countdowns (or fails every write from
// a chosen one on, as a full disk does), and SQLite's allocations through a wrapping allocator.
// Each chosen write, fsync or allocation of a batch fails in turn: the failure is reported, the
// committed history stays whole, and the next batch is stored.
#include <sqlite3.h>

#include <atomic>
#include <cerrno>

#include "platform/OsUserFault.h"
#include "tests/eventlogger/HistoryTestUtil.h"

using namespace MvTest;

namespace {

// ---- a VFS whose writes and syncs can be made to fail ----

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;  // the wrapped VFS's file, right behind this record
};

sqlite3_vfs* gReal = nullptr;

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
// A full disk: while armed, writes succeed until the armed count is used up, then each one fails
// as the system's VFS fails a write that finds no space, until disarmed.
std::atomic<long> gWritesBeforeFull{-1};  // -1: not armed

int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (OsUserFaultHit(OS_FAULT_WRITE)) return SQLITE_IOERR_WRITE;
  long left = gWritesBeforeFull.load();
  while (left > 0 && !gWritesBeforeFull.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) return SQLITE_FULL;
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (OsUserFaultHit(OS_FAULT_SYNC)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReserved(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int Device(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

// Version 1: no shared memory and no memory mapping, so every page goes through Write.
const sqlite3_io_methods kMethods = {1,           Close,      Read,    Write,   Truncate,
                                     Sync,        FileSize,   Lock,    Unlock,  CheckReserved,
                                     FileControl, SectorSize, Device,  nullptr, nullptr,
                                     nullptr,     nullptr,    nullptr, nullptr};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  int rc = gReal->xOpen(gReal, name, ff->real, flags, outFlags);
  ff->base.pMethods = rc == SQLITE_OK && ff->real->pMethods ? &kMethods : nullptr;
  return rc;
}

sqlite3_vfs gVfs;

// ---- an allocator whose allocations can be made to fail ----

sqlite3_mem_methods gMem;

void* Malloc(int n) {
  if (OsUserFaultHit(OS_FAULT_ALLOC)) return nullptr;
  return gMem.xMalloc(n);
}
void* Realloc(void* p, int n) {
  if (OsUserFaultHit(OS_FAULT_ALLOC)) return nullptr;
  return gMem.xRealloc(p, n);
}

class FaultingSqlite : public ::testing::Environment {
 public:
  void SetUp() override {
    sqlite3_shutdown();
    sqlite3_config(SQLITE_CONFIG_GETMALLOC, &gMem);
    sqlite3_mem_methods wrapped = gMem;
    wrapped.xMalloc = Malloc;
    wrapped.xRealloc = Realloc;
    sqlite3_config(SQLITE_CONFIG_MALLOC, &wrapped);
    sqlite3_initialize();
    gReal = sqlite3_vfs_find(nullptr);
    gVfs = *gReal;
    gVfs.iVersion = 1;  // the wrapped VFS's later methods are not needed
    gVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + gReal->szOsFile;
    gVfs.zName = "faulting";
    gVfs.xOpen = Open;
    sqlite3_vfs_register(&gVfs, 1);
  }
};

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new FaultingSqlite);

// A history on a file of its own, written in batches of 20 messages whose ids and times run
// from `first`.
struct BatchedHistory {
  TempDir dir;
  std::string path = dir.file("LoggedEvents.db");
  LoggerFixture f{path};
  void Batch(uint32_t first) {
    for (uint32_t i = first; i < first + 20; ++i) f.logger->LogMessageRaised(Message(i, i));
    f.Drain();
  }
};

struct Fault {
  const char* what;
  OsUserFaultKind kind;
  int error;
};

// Batches of 20 messages each; the n-th operation of the chosen kind fails in the second batch.
TEST(HistoryFaults, EachFailedWriteSyncOrAllocationIsReportedAndKeepsTheHistory) {
  const Fault faults[] = {{"write", OS_FAULT_WRITE, EIO},
                          {"fsync", OS_FAULT_SYNC, EIO},
                          {"allocation", OS_FAULT_ALLOC, ENOMEM}};
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    BatchedHistory h;
    const std::string& path = h.path;
    h.Batch(0);  // committed before any fault
    ASSERT_EQ(QueryNumber(path, "SELECT count(*) FROM Events"), 20);
    int64_t committed = 20;
    unsigned long n = 1;
    for (; n < 5000; ++n) {
      h.f.reports.reports.clear();
      OsUserFaultArm(fault.kind, n, fault.error);
      h.Batch(static_cast<uint32_t>(1000 * n));
      bool fired = OsUserFaultDisarm(fault.kind);
      int64_t rows = QueryNumber(path, "SELECT count(*) FROM Events");
      // Whole batches only: a failed one left nothing, a stored one all 20 rows.
      EXPECT_TRUE(rows == committed || rows == committed + 20) << n << ": " << rows;
      if (rows == committed + 20) {
        committed = rows;
      } else {
        EXPECT_TRUE(fired) << n;
        EXPECT_TRUE(h.f.reports.Has("could not be persisted") ||
                    h.f.reports.Has("Error on database initialization") ||
                    h.f.reports.Has("Can't open Database"))
            << n;
      }
      if (!fired) break;
    }
    EXPECT_LT(n, 5000u);
    EXPECT_GT(n, 1u);
    EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
    // The history goes on: the next batch is stored beside everything committed.
    h.Batch(900000);
    EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Events"), committed + 20);
    EXPECT_EQ(QueryNumber(path, "SELECT count(*) FROM Events WHERE Time < 20"), 20);
  }
}

// The disk fills at each write of a batch in turn and stays full for that batch: the batch is
// stored or reported lost, never half stored, and once space is back the next batch is stored.
// Whatever step met the full disk (the journal, the pages, the deletion that makes room, the
// count before it) the history must not give up for good.
TEST(HistoryFaults, AFullDiskCostsItsBatchesOnlyUntilSpaceIsBack) {
  BatchedHistory h;
  const std::string& path = h.path;
  h.Batch(0);
  ASSERT_EQ(QueryNumber(path, "SELECT count(*) FROM Events"), 20);
  auto rowsFrom = [&](uint32_t from, uint32_t to) {
    return QueryNumber(path, "SELECT count(*) FROM Events WHERE Time >= " + std::to_string(from) +
                                 " AND Time < " + std::to_string(to));
  };
  long n = 0;
  for (; n < 2000; ++n) {
    SCOPED_TRACE(n);
    const uint32_t first = static_cast<uint32_t>(1000 * (n + 1)), after = first + 500;
    h.f.reports.reports.clear();
    gWritesBeforeFull = n;
    h.Batch(first);
    const bool filled = gWritesBeforeFull.exchange(-1) == 0;
    const bool reported = h.f.reports.Has("could not be persisted");
    h.Batch(after);
    ASSERT_EQ(rowsFrom(after, after + 20), 20) << "no batch is stored after space came back";
    // What made room may have deleted older rows; the batch itself is whole, or absent and said so.
    const int64_t own = rowsFrom(first, after);
    EXPECT_TRUE(own == 20 || (own == 0 && reported)) << own;
    if (!filled) break;
  }
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 2000);
  EXPECT_EQ(SqliteCli(path, "PRAGMA integrity_check;"), "ok\n");
}

}  // namespace
