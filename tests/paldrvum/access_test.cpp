// The access-table slots of memory, time, the module iterator and the fixed-result tables,
// called as the kernel image calls them: through Microsoft x64 function pointers taken from the
// instances of the descriptor list, with the instance as first argument.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "PalTestSupport.h"
#include "paldrvum/PalCpuSet.h"
#include "paldrvum/PalDllAccess.h"
#include "paldrvum/PalMemory.h"
#include "paldrvum/PalTime.h"
#include "tests/ThreadWait.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Fetches slots from the access tables by table id and slot number, calls them with the table's
// instance as first argument, and checks results, output buffers and page permissions. AnySlot and
// VoidSlot serve the table-driven test, while the other tests cast a slot to its real signature.
// Effects on memory are read back from the kernel through PermsAt instead of being taken from the
// slot's own answer. The registered image and the smaps path are process-wide, so the tests that
// change them put them back.
typedef uint64_t(MV_MSABI* AnySlot)(void*, uint64_t, uint64_t, uint64_t, uint64_t);
typedef void(MV_MSABI* VoidSlot)(void*, uint64_t, uint64_t, uint64_t, uint64_t);

// A 32-bit -1 with the upper half of the register zero. It differs from ~0ull, which slot 12 of
// table 2 has to return, so the comparison also catches a wrongly sign-extended result.
constexpr uint64_t kM1 = 0xFFFFFFFFull;
constexpr uint64_t kVoid = 0xDEAD;  // marks a slot without a result

// Permission letters of the mapping that holds the address, from /proc/self/maps.
std::string PermsAt(const void* address) {
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  std::string perms = "none";
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // The end address of a mapping is exclusive, so an address equal to it belongs to the next line.
  // If no line matches, the result stays "none", which the tests use to prove that memory was
  // unmapped.
  while (f && fgets(line, sizeof line, f)) {
    unsigned long start, end;
    char p[5];
    if (sscanf(line, "%lx-%lx %4s", &start, &end, p) == 3 && start <= a && a < end) perms = p;
  }
  if (f) fclose(f);
  return perms;
}

}  // namespace

TEST(FixedSlots, ReturnTheirResultInTheFullRegister) {
  struct Case {
    uint32_t id;
    int slot;
    uint64_t result;
  } cases[] = {
      {5, 0, 0},      {5, 1, 0},
      {5, 2, kM1},    {5, 3, 55},
      {5, 4, 55},     {5, 5, 55},
      {5, 6, kM1},    {5, 7, kM1},
      {13, 0, 0},     {13, 1, 0},
      {13, 2, 0},     {13, 3, 0},
      {13, 4, kM1},   {13, 5, kM1},
      {13, 6, 0},     {13, 7, kVoid},
      {13, 8, 0},     {13, 9, kVoid},
      {10, 0, kM1},   {10, 2, kM1},
      {10, 3, 0},     {10, 4, 0},
      {10, 5, 0},     {10, 6, kVoid},
      {10, 7, kVoid}, {10, 8, 0},
      {10, 9, kVoid}, {10, 10, kVoid},
      {14, 0, 0},     {14, 1, kM1},
      {17, 0, 1},     {17, 1, 1},
      {17, 2, 0},     {17, 3, 1},
      {17, 4, 1},     {17, 5, kM1},
      {17, 6, kM1},   {17, 7, kM1},
      {17, 8, kM1},   {17, 9, kM1},
      {31, 0, 4},     {31, 1, 0},
      {31, 2, kVoid}, {2, 0, kM1},
      {2, 1, kM1},    {2, 2, kM1},
      {2, 3, 1},      {2, 4, 1},
      {2, 5, kM1},    {2, 6, 0},
      {2, 7, 0},      {2, 8, kM1},
      {2, 9, kM1},    {2, 10, 0},
      {2, 11, kM1},   {2, 12, ~0ull},
      {2, 13, 0},     {2, 14, kM1},
      {2, 15, kM1},   {2, 16, 0},
      {2, 17, 0},     {2, 18, kM1},
      {2, 19, kVoid}, {2, 20, kM1},
      {26, 0, kM1},   {26, 1, kM1},
      {32, 0, 1},     {32, 1, kM1},
      {37, 0, 120},   {37, 1, 120},
      {37, 2, 120},   {37, 3, 120},
      {37, 4, 120},   {6, 4, 3},
      {25, 8, kM1},   {24, 0, kM1},
      {23, 0, 0},     {23, 1, 0},
      {23, 2, kM1},   {23, 3, 0},
      {23, 4, 0},     {11, 0, 0x4711},
      {11, 1, 1},     {11, 2, 0},
      {29, 1, 1},     {3, 1, static_cast<uint32_t>(-3)},
      {3, 3, kM1},    {3, 4, kM1},
  };
  for (const Case& c : cases) {
    void* inst = nullptr;
    // A void function leaves the return register undefined, so for these slots the test can check
    // just that the slot exists and that the call returns.
    if (c.result == kVoid) {
      VoidSlot s = SlotOf<VoidSlot>(c.id, c.slot, &inst);
      ASSERT_NE(s, nullptr);
      s(inst, 1, 2, 3, 4);
      continue;
    }
    AnySlot s = SlotOf<AnySlot>(c.id, c.slot, &inst);
    ASSERT_NE(s, nullptr);
    // Every slot gets four arguments after the instance, however few it takes. In the Microsoft
    // x64 convention the caller cleans up the stack, so surplus arguments do no harm.
    uint64_t r = s(inst, 0x1111, 0x2222, 0x3333, 0x4444);
    // The upper half of the register is undefined for a 32-bit result, so it is masked off. The
    // expected -3 of slot 1 is therefore stored as 0xFFFFFFFD.
    if (c.id == 3)  // 32-bit results of TimeAccess
      r &= 0xFFFFFFFF;
    EXPECT_EQ(r, c.result) << "table " << c.id << " slot " << c.slot;
  }
}

TEST(MiscAccess, RandomFillsTheBufferAndReportsTheLength) {
  void* inst = nullptr;
  auto random =
      SlotOf<int32_t(MV_MSABI*)(void*, uint64_t, void*, uint64_t, uint64_t*)>(10, 1, &inst);
  uint8_t buf[64] = {};
  uint64_t count = 99;
  // A length of zero succeeds, changes the count from 99 to 0 and leaves the buffer alone.
  EXPECT_EQ(random(inst, 0, buf, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 64), std::string(64, '\0'));
  EXPECT_EQ(random(inst, 0, buf, 48, &count), 0);
  EXPECT_EQ(count, 48u);
  int nonZero = 0;
  for (int i = 0; i < 48; ++i) nonZero += buf[i] != 0;
  // Random bytes may be zero, but in 48 of them about 0.2 zeros are expected. The check fails at
  // 18 or more, which real random data practically never reaches. The 16 bytes after the requested
  // length must stay zero.
  EXPECT_GT(nonZero, 30);
  for (int i = 48; i < 64; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(random(inst, 0, buf, 8, nullptr), 0);
}

TEST(TimeAccess, ClocksIn100nsAndAsSecondsAndNanoseconds) {
  void* inst = nullptr;
  auto getTime = SlotOf<int32_t(MV_MSABI*)(void*, uint32_t, uint64_t*)>(3, 0, &inst);
  auto getSpec = SlotOf<int32_t(MV_MSABI*)(void*, uint32_t, int64_t*)>(3, 2);
  auto tsc = SlotOf<uint64_t(MV_MSABI*)(void*)>(3, 5);
  auto freq = SlotOf<uint64_t(MV_MSABI*)(void*)>(3, 6);

  timespec before, after;
  clock_gettime(CLOCK_REALTIME, &before);
  uint64_t t = 0;
  ASSERT_EQ(getTime(inst, 0, &t), 0);
  clock_gettime(CLOCK_REALTIME, &after);
  auto hns = [](const timespec& ts) {
    // Converts to units of 100 ns, rounding down: 1 s and 250 ns give 10000002. Rounding down
    // keeps the order of two times, so the bounds also hold when all readings fall into the same
    // unit.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + ts.tv_nsec / 100;
  };
  EXPECT_GE(t, hns(before));
  EXPECT_LE(t, hns(after));

  clock_gettime(CLOCK_MONOTONIC, &before);
  ASSERT_EQ(getTime(inst, 1, &t), 0);
  clock_gettime(CLOCK_MONOTONIC, &after);
  EXPECT_GE(t, hns(before));
  EXPECT_LE(t, hns(after));

  // The 7 shows that an unknown clock number fails without writing the output. A null output with
  // a valid clock is accepted.
  t = 7;
  EXPECT_EQ(getTime(inst, 2, &t), -1);
  EXPECT_EQ(t, 7u);
  EXPECT_EQ(getTime(inst, 0, nullptr), 0);

  // The start values 0 and -1 lie outside the ranges checked below, so the checks pass only if
  // both fields were written.
  int64_t timeSpec[2] = {0, -1};
  ASSERT_EQ(getSpec(inst, 1, timeSpec), 0);
  EXPECT_GT(timeSpec[0], 0);
  EXPECT_GE(timeSpec[1], 0);
  EXPECT_LT(timeSpec[1], 1000000000);
  EXPECT_EQ(getSpec(inst, 5, timeSpec), -1);

  // The two initialisers are evaluated in order, so b is the later reading and must be strictly
  // greater.
  uint64_t a = tsc(inst), b = tsc(inst);
  EXPECT_GT(b, a);
  EXPECT_EQ(freq(inst), 0u);
}

TEST(TimeAccess, AbsoluteDeadlineCarriesIntoTheSeconds) {
  // The values lie on both sides of a full second. With 500000000 ns on the clock, 999 ms add up
  // to 1499000000 ns, which has to become one more second and 499000000 ns.
  for (int ms : {0, 1, 999, 1000, 1999, 25000}) {
    timespec before, deadline, after;
    clock_gettime(kPalWaitClock, &before);
    ASSERT_EQ(get_absolute_time(ms, &deadline), 0);
    clock_gettime(kPalWaitClock, &after);
    EXPECT_GE(deadline.tv_nsec, 0);
    EXPECT_LT(deadline.tv_nsec, 1000000000);
    auto ns = [](const timespec& ts) { return ts.tv_sec * 1000000000ll + ts.tv_nsec; };
    // The clock is read before and after the call, so the deadline must lie between these two
    // readings, each moved on by ms. This needs no tolerance for a slow machine.
    EXPECT_GE(ns(deadline), ns(before) + ms * 1000000ll);
    EXPECT_LE(ns(deadline), ns(after) + ms * 1000000ll);
  }
}

TEST(ThreadAccess, SleepOnAnAddressUntilWokenOrTimedOut) {
  void* inst = nullptr;
  auto sleepOn = SlotOf<int32_t(MV_MSABI*)(void*, void*, uint64_t, uint32_t)>(6, 8, &inst);
  auto wake = SlotOf<int32_t(MV_MSABI*)(void*, void*)>(6, 9);

  // A wake-up without a sleeper is kept in the byte and consumed by the next sleep.
  uint8_t flag = 0;
  EXPECT_EQ(wake(inst, &flag), 0);
  EXPECT_EQ(wake(inst, &flag), 0);
  // Two wake-ups without a sleeper leave the same single pending mark. The first sleep uses it up
  // and returns at once; the next one finds none and runs into its time-out with result 60.
  EXPECT_EQ(flag, 2);
  EXPECT_EQ(sleepOn(inst, &flag, 0, 5000), 0);
  EXPECT_EQ(flag, 1);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sleepOn(inst, &flag, 0, 50), 60);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  // One wake-up releases every sleeper of the address.
  uint8_t shared = 0;
  MvSleepWatch watch;
  // The mark is taken before the threads exist, and each thread publishes its id before it sleeps,
  // so the wait below can tie the sleeps to these two threads.
  const size_t mark = watch.Mark();
  std::atomic<int> woken{0};
  std::atomic<pid_t> tids[2] = {0, 0};
  auto sleeper = [&](int i) {
    tids[i] = gettid();
    // Adds 1 for a sleep that ended with 0 and nothing for a time-out, so a total of 2 means that
    // the single wake-up reached both threads.
    woken += sleepOn(inst, &shared, 0, 10000) == 0;
  };
  std::thread a(sleeper, 0);
  std::thread b(sleeper, 1);
  // A sleeper that came only after the wake-up would sleep on until its time-out.
  EXPECT_TRUE(watch.WaitFor({&tids[0], &tids[1]}, mark));
  EXPECT_EQ(wake(inst, &shared), 0);
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(shared, 0);  // woken while waiting: no pending wake-up left behind
}

TEST(DllIterator, ShowsTheRegisteredImageOnly) {
  void* inst = nullptr;
  auto first = SlotOf<int32_t(MV_MSABI*)(void*, uint64_t, void*)>(11, 3, &inst);
  alignas(8) uint8_t rec[544];
  // Prepares a record: 0xCC in every byte makes untouched fields recognisable, and the first four
  // bytes tell the slot how large the caller's record is.
  auto declare = [&](uint32_t size) {
    memset(rec, 0xCC, sizeof rec);
    memcpy(rec, &size, 4);
  };
  declare(544);
  EXPECT_EQ(first(inst, 0x4711, rec), 0);  // nothing registered

  RegisterDll("MvOsSys.dll", reinterpret_cast<void*>(0x7000000), 0x12345);
  // 32 bytes are just enough for the name: it starts at byte 20 and takes 11 characters and the
  // terminator. The path begins at byte 280 and needs the long record.
  declare(32);
  ASSERT_EQ(first(inst, 0x4711, rec), 1);
  uint64_t base;
  uint32_t size;
  memcpy(&base, rec + 8, 8);
  memcpy(&size, rec + 16, 4);
  EXPECT_EQ(base, 0x7000000u);
  EXPECT_EQ(size, 0x12345u);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 20), "MvOsSys.dll");
  EXPECT_EQ(rec[280], 0xCC);  // no path for a short record

  declare(544);
  ASSERT_EQ(first(inst, 0x4711, rec), 1);
  EXPECT_STREQ(reinterpret_cast<char*>(rec + 280), "/usr/local/bin/MvOsSys.dll");
  // The iterator answers to 0x4711, the value that slot 0 of its table returns. Another handle, a
  // null record or a declared size too small for the fields gives 0, the same result as an empty
  // list.
  EXPECT_EQ(first(inst, 0x4712, rec), 0);
  EXPECT_EQ(first(inst, 0x4711, nullptr), 0);
  declare(7);
  EXPECT_EQ(first(inst, 0x4711, rec), 0);

  UnregisterDll("MvOsSys.dll");
  declare(544);
  EXPECT_EQ(first(inst, 0x4711, rec), 0);
}

// Holds the slots for changing protection (table 29) and for allocating and freeing (table 35).
// The two tables have separate instances; alloc_ and free_ share vaInst_ because they come from
// the same table.
class Memory : public testing::Test {
 protected:
  typedef int32_t(MV_MSABI* SetAR)(void*, void*, uint64_t, uint32_t, uint32_t*);
  typedef void*(MV_MSABI* Alloc)(void*, void*, uint64_t, uint32_t, uint32_t);
  typedef int32_t(MV_MSABI* Free)(void*, void*, uint64_t, uint32_t);
  void SetUp() override {
    setAR_ = SlotOf<SetAR>(29, 0, &memInst_);
    alloc_ = SlotOf<Alloc>(35, 0, &vaInst_);
    free_ = SlotOf<Free>(35, 1);
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  }
  // One test points this process-wide path at a file that does not exist. Restoring it here also
  // works when that test ends early on a failed assertion.
  void TearDown() override { g_PalSmapsPath = "/proc/self/smaps"; }
  void* memInst_ = nullptr;
  void* vaInst_ = nullptr;
  SetAR setAR_;
  Alloc alloc_;
  Free free_;
  size_t page_;
};

TEST_F(Memory, PageProtectionCoversEveryPageOfAnUnalignedRange) {
  uint8_t* p = static_cast<uint8_t*>(
      mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(p, MAP_FAILED);
  uint32_t old = 0;
  // One page of length starting half a page in touches two pages: with 4096-byte pages it covers
  // bytes 2048 to 6143. Both must become read-only while the third keeps its rights.
  EXPECT_EQ(setAR_(memInst_, p + page_ / 2, page_, 0x02, &old), 0);
  EXPECT_EQ(old, 0x04u);
  EXPECT_EQ(PermsAt(p), "r--p");
  EXPECT_EQ(PermsAt(p + page_), "r--p");  // the tail page of the range
  EXPECT_EQ(PermsAt(p + 2 * page_), "rw-p");

  old = 0;
  EXPECT_EQ(setAR_(memInst_, p, page_, 0, &old), 0);  // query only
  EXPECT_EQ(old, 0x02u);
  // An unsupported protection value is refused with 1; success is 0 in this slot, whereas the free
  // slot below reports success with 1.
  EXPECT_EQ(setAR_(memInst_, p, page_, 0x08, nullptr), 1);
  EXPECT_EQ(setAR_(memInst_, p, 3 * page_, 0x40, nullptr), 0);
  EXPECT_EQ(PermsAt(p + 2 * page_), "rwxp");
  EXPECT_EQ(setAR_(memInst_, p, page_, 0x01, &old), 0);
  EXPECT_EQ(old, 0x40u);
  EXPECT_EQ(PermsAt(p), "---p");
  EXPECT_EQ(setAR_(memInst_, p, page_, 0x02, &old), 0);
  EXPECT_EQ(old, 0x01u);

  // Without a readable smaps file the call fails, even though the caller does not ask for the old
  // protection.
  g_PalSmapsPath = "/nonexistent/smaps";
  EXPECT_EQ(setAR_(memInst_, p, page_, 0x04, nullptr), 1);
  munmap(p, 3 * page_);
}

TEST_F(Memory, ReserveCommitDecommitAndRelease) {
  size_t size = 4 * page_;
  // Type 1 reserves, 2 commits and 3 does both. Reserved pages have no access rights, whatever
  // protection is passed along, until they are committed.
  uint8_t* r = static_cast<uint8_t*>(alloc_(vaInst_, reinterpret_cast<void*>(0x1000), size, 1, 2));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PermsAt(r), "---p");

  EXPECT_EQ(alloc_(vaInst_, r, page_, 2, 2), r);
  EXPECT_EQ(PermsAt(r), "rw-p");
  EXPECT_EQ(PermsAt(r + page_), "---p");
  memset(r, 0x5A, page_);
  // Committing committed pages again keeps what they hold.
  EXPECT_EQ(alloc_(vaInst_, r, 2 * page_, 2, 2), r);
  EXPECT_EQ(r[0], 0x5A);
  EXPECT_EQ(r[page_ - 1], 0x5A);
  EXPECT_EQ(r[page_], 0);

  EXPECT_EQ(free_(vaInst_, r, page_, 0x20), 1);
  EXPECT_EQ(PermsAt(r), "---p");
  EXPECT_EQ(alloc_(vaInst_, r, page_, 2, 3), r);
  EXPECT_EQ(PermsAt(r), "rwxp");
  EXPECT_EQ(r[0], 0);  // decommitted pages come back zeroed

  // Without a release or decommit bit nothing is freed and the result is 0, so the reservation is
  // still there for the next call.
  EXPECT_EQ(free_(vaInst_, r, size, 0), 0);
  EXPECT_EQ(free_(vaInst_, r, size, 0x30), 1);  // the release bit wins
  EXPECT_EQ(PermsAt(r), "none");

  uint8_t* both = static_cast<uint8_t*>(alloc_(vaInst_, nullptr, page_, 3, 1));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(PermsAt(both), "r--p");
  EXPECT_EQ(free_(vaInst_, both, page_, 0x10), 1);

  EXPECT_EQ(alloc_(vaInst_, nullptr, page_, 0, 2), nullptr);
  EXPECT_EQ(alloc_(vaInst_, nullptr, page_, 1, 4), nullptr);
  CaptureStderr();
  // 2^62 bytes exceed the user address space, so the reservation has to fail. Searching backwards
  // from position 0 matches the message at the start of the output only.
  EXPECT_EQ(alloc_(vaInst_, nullptr, 1ull << 62, 3, 2), nullptr);
  EXPECT_EQ(GetCapturedStderr().rfind("can't reserve/commit memory with length ", 0), 0u);
  CaptureStderr();
  EXPECT_EQ(free_(vaInst_, reinterpret_cast<void*>(0x1001), page_, 0x10), 0);
  EXPECT_EQ(GetCapturedStderr().rfind("can't release memory at ", 0), 0u);
}

TEST_F(Memory, ConfigValueOneIsTheUsableMemory) {
  auto config = SlotOf<int64_t(MV_MSABI*)(void*, uint32_t)>(35, 2);
  int64_t physical = static_cast<int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
  int64_t v = config(vaInst_, 1);
  EXPECT_GT(v, 0);
  EXPECT_LE(v, physical);
  EXPECT_EQ(config(vaInst_, 2), -1);
}

TEST_F(Memory, ExecutableBuffersArePageAlignedAndWritable) {
  void* b = allocate_exec_buffer(10000);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % page_, 0u);
  EXPECT_EQ(PermsAt(b), "rwxp");
  // The permission check sees the first page only; filling all 10000 bytes also touches the later
  // pages.
  memset(b, 1, 10000);
  EXPECT_EQ(free_exec_buffer(b), 0);
  EXPECT_EQ(free_exec_buffer(nullptr), -1);
  EXPECT_EQ(allocate_exec_buffer(0), nullptr);
  free_heap_buffer(nullptr);
}

TEST(CpuSet, PinnedOrAllProcessorsBelowTheCount) {
  unsigned n = static_cast<unsigned>(sysconf(_SC_NPROCESSORS_CONF));
  cpu_set_t set;
  ASSERT_EQ(create_cpu_set(1, n - 1, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), 1);
  EXPECT_TRUE(CPU_ISSET(n - 1, &set));
  ASSERT_EQ(create_cpu_set(0, 0, &set), 0);
  EXPECT_EQ(CPU_COUNT(&set), static_cast<int>(n));
  for (int single : {0, 1}) {
    // One bit is set first so that the count of 0 after the refusal proves that the call cleared
    // the set. Processor numbers end at n - 1, so n is the first invalid one, in both modes.
    CPU_SET(0, &set);
    CaptureStderr();
    EXPECT_EQ(create_cpu_set(single, n, &set), -1);
    char expect[96];
    snprintf(expect, sizeof expect, "Desired CPU affinity (0x%x) for thread is not valid.\n", n);
    EXPECT_EQ(GetCapturedStderr(), expect);
    EXPECT_EQ(CPU_COUNT(&set), 0);
  }
  CaptureStderr();
  EXPECT_EQ(create_cpu_set(0, 0, nullptr), -1);
  EXPECT_EQ(GetCapturedStderr(), "Invalid CPU set pointer.\n");
  EXPECT_EQ(has_cap_sys_nice(), 0);
}
