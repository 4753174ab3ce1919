// The driver's entry points against the test image: the request table in every state, the whole
// life cycle for both ways of taking in the image, router traffic in all its forms, loading the
// image as a shared object, and the library's exported names.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "PalTestSupport.h"
#include "paldrvum/MvPalDrvUm.h"
#include "paldrvum/PalCpuLoad.h"
#include "paldrvum/PalDriver.h"
#include "paldrvum/PalModule.h"
#include "paldrvum/PalMsTimer.h"
#include "paldrvum/PalSharedImage.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Runs the driver library through its public entry points and compares return codes, printed
// messages, driver state and the test image's call log. The driver moves through states 0 to 7:
// loading or writing an image leads to LOADED, module init to READY, start and stop through RUN,
// STOPPING and STOP, and shutdown to SHUTDOWN, from which deletion returns to IDLE. This state,
// the bound router and the image's log are process-wide, so the fixture resets them before and
// after each test. Tests either walk this path or force a state directly to reach one request.
class Driver : public testing::Test {
 protected:
  void SetUp() override { ResetDriver(); }
  void TearDown() override { ResetDriver(); }

  // Loads the test image as a shared object and initialises it: state READY.
  void LoadAndInit(PalModuleInit& rec) {
    uint32_t build[2];
    // The address of imageBase stands for a run of fields: the load also writes the size, entry
    // and init fields behind it, which module init then uses.
    ASSERT_EQ(mv_pal_load_mvossys(MV_TEST_IMAGE, &rec.imageBase, nullptr, build), 0);
    CaptureStdout();
    int r = mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE, &rec);
    GetCapturedStdout();
    ASSERT_EQ(r, 0);
    ASSERT_EQ(PalDriverState(), PALDRV_MOD_READY);
  }
};

// A request with the name printed in its refusal message and the state numbers in which the driver
// accepts it. The numbers are also indices into kStateNames.
struct NamedRequest {
  unsigned long code;
  const char* name;
  std::set<uint32_t> states;
};

// START_PREP is accepted in READY (3) and in STOP (6), which is what allows a restart without a
// new module init. DELETE_BUFFER is accepted before an image is written (1) and after shutdown
// (7).
const std::vector<NamedRequest> kNamed = {
    {HOSTDRV_ALLOCATE_BUFFER, "HOSTDRV_ALLOCATE_BUFFER", {0}},
    {HOSTDRV_INIT_MODULE, "HOSTDRV_INIT_MODULE", {2}},
    {HOSTDRV_SYSTEM_START_PREP, "HOSTDRV_SYSTEM_START_PREP", {3, 6}},
    {HOSTDRV_SYSTEM_LOAD_EXTMOD, "HOSTDRV_SYSTEM_LOAD_EXTMOD", {4}},
    {HOSTDRV_SYSTEM_START_COMPL, "HOSTDRV_SYSTEM_START_COMPL", {4}},
    {HOSTDRV_SYSTEM_STOP_PREP, "HOSTDRV_SYSTEM_STOP_PREP", {4}},
    {HOSTDRV_SYSTEM_STOP, "HOSTDRV_SYSTEM_STOP", {5}},
    {HOSTDRV_SHUTDOWN_MODULE, "HOSTDRV_SHUTDOWN_MODULE", {6}},
    {HOSTDRV_DELETE_BUFFER, "HOSTDRV_DELETE_BUFFER", {1, 7}},
    {HOSTDRV_SEND_IOCTL, "HOSTDRV_SEND_IOCTL", {3, 4, 5, 6}},
    {HOSTDRV_SEND_IOCTL_LARGE, "HOSTDRV_SEND_IOCTL_LARGE", {3, 4, 5, 6}},
};

// The order must follow the numeric state values, because the tests pick the expected name by
// state number.
const char* const kStateNames[] = {
    "PALDRV_IDLE",    "PALDRV_MODMEM_ALLOCATED", "PALDRV_MOD_LOADED", "PALDRV_MOD_READY",
    "PALDRV_MOD_RUN", "PALDRV_MOD_STOPPING",     "PALDRV_MOD_STOP",   "PALDRV_MOD_SHUTDOWN"};

// Rounds of the millisecond tick thread, counted by a timer callback of the test's own.
struct TickRound {
  // The members are static because the timer callback takes no argument through which it could
  // reach an object.
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int rounds = 0;
  static void Count() {
    std::lock_guard<std::mutex> lock(mu);
    ++rounds;
    cv.notify_all();
  }
  static bool WaitFor(int n, std::chrono::seconds bound) {
    std::unique_lock<std::mutex> lock(mu);
    // Clearing the count under the lock makes each wait count its own rounds, not those of an
    // earlier one. The predicate covers spurious wake-ups, and the result is false if the bound
    // passes first.
    rounds = 0;
    return cv.wait_for(lock, bound, [&] { return rounds >= n; });
  }
};

}  // namespace

TEST_F(Driver, RefusesEveryNamedRequestOutsideItsStatesWithItsMessage) {
  alignas(8) uint8_t record[1100] = {};
  for (uint32_t s = 0; s < 8; ++s) {
    for (const NamedRequest& req : kNamed) {
      // Accepted combinations would really run the request, so they are left out. Of the 88 pairs
      // of 8 states and 11 requests, 19 are accepted and 69 are tested here.
      if (req.states.count(s)) continue;
      // The state is forced anew for every pair, so no refusal depends on the request tried before
      // it.
      PalSetDriverState(s);
      CaptureStdout();
      int r = mv_pal_ioctl(-1, req.code, record);
      std::string out = GetCapturedStdout();
      EXPECT_EQ(r, kPalWrongState) << req.name << " in " << s;
      EXPECT_EQ(out, std::string("mvpalDrv: <") + req.name + "> Driver in wrong state <" +
                         kStateNames[s] + ">.\n");
      EXPECT_EQ(PalDriverState(), s);
    }
  }
}

TEST_F(Driver, UnknownCodesGive22InEveryStateAndTheUnnamedRequestsAreNeverRefused) {
  alignas(8) uint8_t record[1100];
  for (uint32_t s = 0; s < 8; ++s) {
    PalSetDriverState(s);
    CaptureStdout();
    // The last code does not fit into 32 bits. A driver that cut it down would see 0xC0084802, so
    // this checks that the code is compared in full width.
    for (unsigned long code :
         {HOSTDRV_INIT_MODULE_72, 0x0ul, 0xC0084899ul, 0x80684805ul, 0x1C0084802ul})
      EXPECT_EQ(mv_pal_ioctl(-1, code, record), 22) << std::hex << code;
    // With all bytes set to 0xFF, a tick of 0 can only come from the driver having written the
    // field.
    memset(record, 0xFF, sizeof record);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_QUERY_TICK, record), 0);
    uint64_t tick;
    memcpy(&tick, record, 8);
    EXPECT_EQ(tick, 0u);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_INIT), -1);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_WRITE_BACK_DCACHE, record), 0);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_INVALIDATE_ICACHE, record), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(PalDriverState(), s);
  }
}

TEST_F(Driver, DebugPrintEndsTheTextAtByte520) {
  char text[600];
  memset(text, 'x', sizeof text);
  CaptureStdout();
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_DEBUG_PRINT, text), 0);
  // The text has no terminator of its own. The driver puts one at index 520 of the caller's
  // buffer, so 520 characters are printed and the remaining 79 are not.
  EXPECT_EQ(GetCapturedStdout(), std::string(520, 'x'));
  EXPECT_EQ(text[520], 0);
}

TEST_F(Driver, NullRecordIsRefusedWithoutTouchingTheState) {
  // IDLE is the state in which this request is allowed, so the refusal comes from the null record
  // and not from the state check.
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_ALLOCATE_BUFFER, nullptr), kPalBadAddress);
  EXPECT_EQ(PalDriverState(), PALDRV_IDLE);
}

TEST_F(Driver, SharedObjectLifeCycleWithRestartCallsTheImageInOrder) {
  PalModuleInit rec = MakeRecord();
  rec.entry = rec.init = 0;
  uint32_t build[2] = {1, 1};
  // A non-null start value shows that the load itself clears the pointer when the image lacks this
  // export. The missing export is reported but does not make the load fail.
  void* objSrv = reinterpret_cast<void*>(1);
  // Recognisable values for the two fields: after the load the base must be unchanged, while the
  // size must have been set to 0.
  rec.imageBase = 0x1234;
  rec.imageSize = 777;
  CaptureStderr();
  ASSERT_EQ(mv_pal_load_mvossys(MV_TEST_IMAGE, &rec.imageBase, &objSrv, build), 0);
  EXPECT_NE(GetCapturedStderr().find("Retrieving symbol for MvGetfObjSrvInterface failed"),
            std::string::npos);
  EXPECT_EQ(objSrv, nullptr);
  EXPECT_NE(GetHandleMvOs(), nullptr);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_LOADED);
  EXPECT_EQ(build[0], (3u << 16) | 1);
  EXPECT_EQ(build[1], (402u << 16) | 55);
  EXPECT_EQ(rec.imageBase, 0x1234u);
  EXPECT_EQ(rec.imageSize, 0u);
  EXPECT_EQ(rec.entry, reinterpret_cast<uint64_t>(ImageFn<void*>("DllMain")));
  EXPECT_EQ(rec.init, reinterpret_cast<uint64_t>(ImageFn<void*>("MvOsInit")));

  CaptureStdout();
  ASSERT_EQ(mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE, &rec), 0);
  std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("image trace\n"), std::string::npos);
  EXPECT_EQ(out.find("hidden trace"), std::string::npos);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_READY);
  // The image receives the address of byte 4 inside the caller's own record, not of a copy, so rec
  // has to outlive the image's use of it.
  EXPECT_EQ(ImageFn<const uint8_t* (*)()>("TestImage_ControlAddress")(),
            reinterpret_cast<const uint8_t*>(&rec) + 4);

  // The image's 1-ms callback runs from module init to shutdown. On a loaded machine ticks are
  // skipped, not made up: the test counts rounds of the tick with a timer of its own, which the
  // tick thread calls after the image's callback in every round, and waits for 11 of them.
  auto ticks = ImageFn<int (*)()>("TestImage_Ticks");
  int32_t own = PalCreateTimerMs(1, TickRound::Count);
  ASSERT_GT(own, 0);
  EXPECT_TRUE(TickRound::WaitFor(11, std::chrono::seconds(10)));
  PalDeleteTimerMs(static_cast<uint32_t>(own));
  EXPECT_GT(ticks(), 10);

  PalModuleStartParam param;
  // Each byte holds its own index, so a shifted or shortened copy shows up in the comparison after
  // the loop.
  for (int i = 0; i < 72; ++i) param.data[i] = static_cast<uint8_t>(i);
  uint8_t ext[1024];
  memset(ext, 0x5A, sizeof ext);
  uint32_t value = 0xC0FFEE;
  // The first round starts from READY and the second from STOP, so both states that accept
  // START_PREP are used.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_START_PREP, &param), 0);
    EXPECT_EQ(PalDriverState(), PALDRV_MOD_RUN);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_LOAD_EXTMOD, ext), 0);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_START_COMPL, &value), 0);
    // Registers a task so that there is something to clear; the count of 0 after STOP_PREP would
    // otherwise prove nothing.
    cpuload_register_task(pthread_self(), 1, 0);
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_STOP_PREP), 0);
    EXPECT_EQ(PalDriverState(), PALDRV_MOD_STOPPING);
    EXPECT_EQ(cpuload_num_cpus(), 0u);  // the CPU-load figures start afresh
    EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_STOP), 0);
    EXPECT_EQ(PalDriverState(), PALDRV_MOD_STOP);
  }
  EXPECT_EQ(memcmp(ImageFn<const uint8_t* (*)()>("TestImage_StartParam")(), param.data, 72), 0);
  EXPECT_EQ(memcmp(ImageFn<const uint8_t* (*)()>("TestImage_ExtMod")(), ext, 1024), 0);
  EXPECT_EQ(ImageFn<uint32_t (*)()>("TestImage_StartValue")(), value);

  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SHUTDOWN_MODULE), 0);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_SHUTDOWN);
  EXPECT_EQ(PalBoundRouter(), nullptr);
  // The tick goes on for the test's own timer; the image's callback is in none of its rounds.
  int stopped = ticks();
  own = PalCreateTimerMs(1, TickRound::Count);
  ASSERT_GT(own, 0);
  EXPECT_TRUE(TickRound::WaitFor(20, std::chrono::seconds(10)));
  PalDeleteTimerMs(static_cast<uint32_t>(own));
  EXPECT_EQ(ticks(), stopped);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_DELETE_BUFFER), 0);
  EXPECT_EQ(PalDriverState(), PALDRV_IDLE);
  EXPECT_EQ(mv_pal_unload_mvossys(), 0);
  EXPECT_EQ(GetHandleMvOs(), nullptr);
  // The handle is already gone, so a second unload fails instead of closing the library twice.
  EXPECT_EQ(mv_pal_unload_mvossys(), -1);

  const std::string cycle =
      "Ctrl.StartPrep,Ctrl.LoadExtMod:1024,Ctrl.StartComplete,Ctrl.StopPrep,Ctrl.Stop";
  // The log fixes the order of calls: the router is initialised before the control part and
  // unloaded after it, and SystemInit appears once although the start and stop cycle runs twice.
  EXPECT_EQ(ImageLog(), "DllMain.attach,MvOsInit.report,MvOsInit,Router.Init,Ctrl.SystemInit," +
                            cycle + "," + cycle + ",Ctrl.Shutdown,Router.Unload,DllMain.detach");
}

TEST_F(Driver, BufferLifeCycleCopiesTheImageAndRegistersItForTheIterator) {
  // The one field works in both directions: it carries the size into the request and the buffer's
  // address out of it.
  IocAllocModuleMem mem{8192};
  CaptureStdout();
  ASSERT_EQ(mv_pal_ioctl(-1, HOSTDRV_ALLOCATE_BUFFER, &mem), 0);
  std::string out = GetCapturedStdout();
  uint8_t* buffer = reinterpret_cast<uint8_t*>(mem.value);
  ASSERT_NE(buffer, nullptr);
  char expect[128];
  snprintf(expect, sizeof expect, "mvpalDrv: Buffer with 8192 bytes allocated at address %p.\n",
           static_cast<void*>(buffer));
  EXPECT_EQ(out, expect);
  EXPECT_EQ(PalDriverState(), PALDRV_MODMEM_ALLOCATED);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 4096, 0u);

  CaptureStdout();
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_ALLOCATE_BUFFER, &mem), kPalWrongState);
  EXPECT_EQ(GetCapturedStdout(),
            "mvpalDrv: <HOSTDRV_ALLOCATE_BUFFER> Driver in wrong state "
            "<PALDRV_MODMEM_ALLOCATED>.\n");

  // One byte more than was allocated. The write is refused as a whole and the state stays, so a
  // write of the right size can follow.
  std::vector<uint8_t> image(8193, 0xC3);
  errno = 0;
  EXPECT_EQ(mv_pal_write(-1, image.data(), image.size()), -1);  // larger than the buffer
  EXPECT_EQ(PalDriverState(), PALDRV_MODMEM_ALLOCATED);
  for (size_t i = 0; i < 8192; ++i) image[i] = static_cast<uint8_t>(i * 7);
  // While an image is being taken in, success is 0 and not the number of bytes. Once a router is
  // bound, the same function returns the byte count.
  EXPECT_EQ(mv_pal_write(-1, image.data(), 8192), 0);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_LOADED);
  EXPECT_EQ(memcmp(buffer, image.data(), 8192), 0);
  // A second image write is refused in LOADED. The odd errno value shows that this failure leaves
  // errno as it was.
  errno = 1234;
  EXPECT_EQ(mv_pal_write(-1, image.data(), 16), -1);
  EXPECT_EQ(errno, 1234);

  // The record's entry and init point into the test image, so module init runs there and the
  // pattern in the buffer need not be executable code.
  PalModuleInit rec = MakeRecord();
  CaptureStdout();
  ASSERT_EQ(mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE, &rec), 0);
  GetCapturedStdout();
  // The module iterator now shows the buffer as the image.
  void* inst = nullptr;
  auto first = SlotOf<int32_t(MV_MSABI*)(void*, uint64_t, void*)>(11, 3, &inst);
  alignas(8) uint8_t entry[544] = {};
  uint32_t declared = 544;
  memcpy(entry, &declared, 4);
  ASSERT_EQ(first(inst, 0x4711, entry), 1);
  uint64_t base;
  uint32_t size;
  memcpy(&base, entry + 8, 8);
  memcpy(&size, entry + 16, 4);
  EXPECT_EQ(base, mem.value);
  EXPECT_EQ(size, 8192u);

  // Forcing STOP allows the shutdown without going through start and stop first.
  PalSetDriverState(PALDRV_MOD_STOP);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SHUTDOWN_MODULE), 0);
  EXPECT_EQ(first(inst, 0x4711, entry), 0);  // unregistered at shutdown
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_DELETE_BUFFER), 0);
  EXPECT_EQ(PalDriverState(), PALDRV_IDLE);
}

TEST_F(Driver, FailedAllocationIsReportedAndKeepsTheSize) {
  // 2^60 bytes cannot be allocated. Since the field would receive the address on success, its
  // unchanged value also shows that no address was handed out.
  IocAllocModuleMem mem{1ull << 60};
  CaptureStdout();
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_ALLOCATE_BUFFER, &mem), kPalNoMemory);
  EXPECT_EQ(GetCapturedStdout(), "mvpalDrv: Could not allocate buffer.\n");
  EXPECT_EQ(mem.value, 1ull << 60);
  EXPECT_EQ(PalDriverState(), PALDRV_IDLE);
  EXPECT_EQ(mv_pal_write(-1, "x", 1), -1);
}

TEST_F(Driver, FailedInitKeepsTheImageLoadedAndMayBeRepeated) {
  uint32_t build[2];
  PalModuleInit rec = MakeRecord();
  ASSERT_EQ(mv_pal_load_mvossys(MV_TEST_IMAGE, &rec.imageBase, nullptr, build), 0);
  // An unsupported record version fails with -4 before the state changes. The driver stays in
  // LOADED, so the same record succeeds once its version is 2.
  rec.version = 1;
  CaptureStdout();
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE, &rec), -4);
  EXPECT_EQ(GetCapturedStdout(),
            "MvPalDrv: invalid init version.\n"
            "Error: Initializing Platform Abstraction Layer (PAL) failed.\n");
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_LOADED);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE_72, &rec), 22);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_LOADED);
  rec.version = 2;
  CaptureStdout();
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_INIT_MODULE, &rec), 0);
  GetCapturedStdout();
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_READY);
}

TEST_F(Driver, ControlFailuresArePassedOnAndTheStateStillAdvances) {
  PalModuleInit rec = MakeRecord();
  LoadAndInit(rec);
  ImageSetResult(kStartPrep, 5);
  ImageSetResult(kStopPrep, 6);
  ImageSetResult(kStop, -7);
  ImageSetResult(kStartCompl, 8);
  PalModuleStartParam param{};
  uint32_t value = 1;
  // A control result other than 0 is returned unchanged, but the state still moves from 3 through
  // 4 and 5 to 6. A failed start can therefore still be stopped in the usual order.
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_START_PREP, &param), 5);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_RUN);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_START_COMPL, &value), 8);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_STOP_PREP), 6);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_STOPPING);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SYSTEM_STOP), -7);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_STOP);
}

TEST_F(Driver, RouterReadsAndWritesReachTheImage) {
  char buf[16];
  errno = 0;
  EXPECT_EQ(mv_pal_pread(-1, buf, sizeof buf, 0), -1);  // no router yet
  EXPECT_EQ(errno, EFAULT);

  PalModuleInit rec = MakeRecord();
  LoadAndInit(rec);
  EXPECT_EQ(mv_pal_write(-1, "hello", 5), 5);
  // The read delivers five bytes without a terminator; the cleared buffer supplies it for the
  // string comparison.
  memset(buf, 0, sizeof buf);
  // The offset of 3 does not skip anything: the whole text comes back, so it is not a position in
  // the data.
  EXPECT_EQ(mv_pal_pread(-1, buf, sizeof buf, 3), 5);
  EXPECT_STREQ(buf, "hello");

  // For reads and writes any router error becomes -1 with EFAULT; the image's own value 3 or 4 is
  // not passed on.
  ImageSetResult(kRead, 3);
  errno = 0;
  EXPECT_EQ(mv_pal_pread(-1, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EFAULT);
  ImageSetResult(kWrite, 4);
  errno = 0;
  EXPECT_EQ(mv_pal_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(Driver, InlineRouterRequestUsesTheInlineAreaAndClampsBothLengths) {
  PalModuleInit rec = MakeRecord();
  LoadAndInit(rec);
  IocSendIoctl io{};
  io.code = 1;
  io.inputLength = 4;
  io.outputLength = 64;
  memcpy(io.inlineData, "\x01\x02\x03\x04", 4);
  // Code 1 makes the test router return each input byte plus one, so four input bytes limit the
  // output to four although 64 were allowed.
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL, &io), 0);
  EXPECT_EQ(io.outputLength, 4u);
  EXPECT_EQ(memcmp(io.inlineData, "\x02\x03\x04\x05", 4), 0);
  // Input and output both point to the inline area of the record, so the answer overwrites the
  // request data.
  EXPECT_EQ(io.input, reinterpret_cast<uint64_t>(io.inlineData));
  EXPECT_EQ(io.output, reinterpret_cast<uint64_t>(io.inlineData));

  // A router filling the whole output length stays inside the record.
  struct {
    IocSendIoctl io;
    uint8_t guard[256];
  } big{};
  memset(big.guard, 0xEE, sizeof big.guard);
  // Lengths of 100 and 200 are both cut to the 64 bytes of the inline area. Code 2 then lowers the
  // output length by one, which gives 63. An unclamped output would run into the guard bytes.
  big.io.code = 2;
  big.io.inputLength = 100;
  big.io.outputLength = 200;
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL, &big.io), 0);
  EXPECT_NE(ImageLog().find("Router.IoControl:2:64:64"), std::string::npos);
  EXPECT_EQ(big.io.outputLength, 63u);
  for (uint8_t g : big.guard) ASSERT_EQ(g, 0xEE);

  // An unusual router result is returned as it is, unlike in the read and write calls.
  io.code = 3;
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL, &io), 77);
}

TEST_F(Driver, LargeRouterRequestGoesThroughABounceBufferAndCopiesBack) {
  PalModuleInit rec = MakeRecord();
  LoadAndInit(rec);
  std::vector<uint8_t> in(1000), out(300, 0xEE);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);
  IocSendIoctl io{};
  io.code = 1;
  io.input = reinterpret_cast<uint64_t>(in.data());
  io.inputLength = 1000;
  io.output = reinterpret_cast<uint64_t>(out.data());
  io.outputLength = 300;
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL_LARGE, &io), 0);
  EXPECT_EQ(io.input, reinterpret_cast<uint64_t>(in.data()));
  EXPECT_EQ(io.output, reinterpret_cast<uint64_t>(out.data()));
  EXPECT_EQ(io.outputLength, 300u);
  // The sum is cut to a byte, so input byte 255 comes back as 0. The first input byte must still
  // be 0; it would be 1 if the router had worked on the caller's memory.
  for (size_t i = 0; i < 300; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i + 1));
  EXPECT_EQ(in[0], 0);  // the caller's input is not written

  // The router lowers the output length: only that many bytes come back.
  std::fill(out.begin(), out.end(), 0xEE);
  // Code 2 fills the output with multiples of three and reports one byte less than allowed. A null
  // input address is fine as long as its length is 0.
  io.code = 2;
  io.inputLength = 0;
  io.input = 0;
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL_LARGE, &io), 0);
  EXPECT_EQ(io.outputLength, 299u);
  for (size_t i = 0; i < 299; ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(i * 3));
  EXPECT_EQ(out[299], 0xEE);

  io.inputLength = 8;  // length without an address
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL_LARGE, &io), -1);
  io.inputLength = 0;
  // A null output address is refused in the same way, even though the input is empty again.
  io.output = 0;
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL_LARGE, &io), -1);
}

TEST_F(Driver, RouterRequestsWithoutABoundRouterFail) {
  // Forcing READY without a module init lets the requests pass the state check, so the -1 stems
  // from the missing router and differs from kPalWrongState.
  PalSetDriverState(PALDRV_MOD_READY);
  IocSendIoctl io{};
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL, &io), -1);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SEND_IOCTL_LARGE, &io), -1);
  errno = 0;
  EXPECT_EQ(mv_pal_write(-1, "x", 1), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(Driver, FailedUnloadAtShutdownLeavesNoRouterBehindAfterDeletion) {
  PalModuleInit rec = MakeRecord();
  LoadAndInit(rec);
  // The router's failure 9 turns into -1 at shutdown, yet the state advances to SHUTDOWN;
  // otherwise the buffer request below would be refused.
  ImageSetResult(kUnload, 9);
  PalSetDriverState(PALDRV_MOD_STOP);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_SHUTDOWN_MODULE), -1);
  EXPECT_EQ(PalDriverState(), PALDRV_MOD_SHUTDOWN);
  EXPECT_EQ(mv_pal_ioctl(-1, HOSTDRV_DELETE_BUFFER), 0);
  EXPECT_EQ(mv_pal_unload_mvossys(), 0);
  char buf[8];
  errno = 0;
  // The image is unloaded by now. A router pointer kept after the failed shutdown would lead this
  // read into unmapped code, so it must end with EFAULT.
  EXPECT_EQ(mv_pal_pread(-1, buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(Driver, LoadFailuresKeepNoHandle) {
  uint64_t fields[4] = {};
  uint32_t build[2];
  CaptureStderr();
  EXPECT_EQ(mv_pal_load_mvossys("/nonexistent/MvOsSys.so", fields, nullptr, build), -1);
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Dynamic load of /nonexistent/MvOsSys.so failed: ", 0), 0u) << err;
  EXPECT_EQ(GetHandleMvOs(), nullptr);

  // The image itself is fine here, but the missing build output makes the load fail, and no handle
  // may remain from the attempt.
  EXPECT_EQ(mv_pal_load_mvossys(MV_TEST_IMAGE, fields, nullptr, nullptr), -1);
  EXPECT_EQ(GetHandleMvOs(), nullptr);
  EXPECT_EQ(PalDriverState(), PALDRV_IDLE);

  // A library without the image's exports: the build look-up fails first.
  CaptureStderr();
  // This library can be opened, so the failure comes from looking up the build function, and the
  // opened handle must be given up again.
  EXPECT_EQ(mv_pal_load_mvossys(MV_PALDRVUM_LIB, fields, nullptr, build), -1);
  err = GetCapturedStderr();
  EXPECT_EQ(err.rfind("Retrieving Morvane build failed: ", 0), 0u) << err;
  EXPECT_EQ(GetHandleMvOs(), nullptr);
}

TEST(BuildNumber, ParsesUpToFourClampedNumbers) {
  struct Case {
    const char* text;
    uint32_t b0, b1;
  } cases[] = {
      {"3.1.402.55", (3u << 16) | 1, (402u << 16) | 55},
      {"65535.1", (65535u << 16) | 1, 0},
      {"70000.1.2.99999", (65535u << 16) | 1, (2u << 16) | 65535},
      {"-5.2", 2, 0},
      {nullptr, 0, 0},
      {"", 0, 0},
      {"7", 7u << 16, 0},
      {"1.x.3.4", 1u << 16, 0},
      {" 1. 2", (1u << 16) | 2, 0},
      {"99999999999999999999.1", (65535u << 16) | 1, 0},
  };
  for (const Case& c : cases) {
    // Both words start at 9, so every 0 in the table must have been written. Numbers are limited
    // to 0 to 65535: "-5.2" gives 0 and 2. Parsing ends at the first part that is no number, so
    // "1.x.3.4" keeps just the 1.
    uint32_t build[2] = {9, 9};
    PalParseBuild(c.text, build);
    EXPECT_EQ(build[0], c.b0) << (c.text ? c.text : "null");
    EXPECT_EQ(build[1], c.b1) << (c.text ? c.text : "null");
  }
}

TEST_F(Driver, BuildTextOfTheImageIsReadThroughItsNativeFunction) {
  // An image without a build text still loads; both build words are then 0 instead of keeping
  // their 9.
  ImageFn<void (*)(const char*)>("TestImage_SetBuild")(nullptr);
  uint64_t fields[4] = {};
  uint32_t build[2] = {9, 9};
  ASSERT_EQ(mv_pal_load_mvossys(MV_TEST_IMAGE, fields, nullptr, build), 0);
  EXPECT_EQ(build[0], 0u);
  EXPECT_EQ(build[1], 0u);
}

TEST(Exports, TheLibraryExportsTheDriverEntryPointsOnly) {
  // Lists the dynamic symbols that the library defines, without those it takes from other
  // libraries.
  std::string cmd = std::string("nm -D --defined-only ") + MV_PALDRVUM_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char type[8], name[400];
    unsigned long long addr;
    // Lines that do not have an address, a type and a name are skipped. The field widths leave
    // room for the terminator in both arrays.
    if (sscanf(line, "%llx %7s %399s", &addr, type, name) == 3) names.insert(name);
  }
  pclose(p);
  std::set<std::string> expected = {
      "mv_pal_ioctl",          "mv_pal_pread",  "mv_pal_write",    "mv_pal_load_mvossys",
      "mv_pal_unload_mvossys", "GetHandleMvOs", "mv_pal_init_log", "mv_pal_set_log_level",
      "mv_pal_deinit_log",     "mv_pal_log"};
  // Comparing whole sets catches a missing entry point as well as a helper that became visible by
  // accident.
  EXPECT_EQ(names, expected);
}
