// The driver request wrappers against a fake device call table, and the table itself.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/MvDrvDevice.h"
#include "platform/TempDir.h"
#include "platform/paldrvif/MvPalDrvIf.h"

namespace {
// A fake device: records each ioctl and answers with a set result; request 2 and 3 fill in
// their out values.
struct FakeDevice {
  int fd = -1;
  unsigned long request = 0;
  void* arg = nullptr;
  std::vector<uint8_t> argBytes;  // the record as the device saw it
  int result = 0;
  int err = 0;
  int calls = 0;
};
FakeDevice gFake;

// Takes the size of the argument record from the request code itself. Codes whose top three bits
// are 001 carry no record and give 0; for the others the 13 bits from bit 16 up are the size. For
// 0x80484804 that is 0x8048 & 0x1FFF = 0x48, so 72 bytes.
size_t RecordSize(unsigned long request) {
  return (request & 0xE0000000ul) == 0x20000000ul ? 0 : (request >> 16) & 0x1FFF;
}

int FakeIoctl(int fd, unsigned long request, void* arg) {
  ++gFake.calls;
  gFake.fd = fd;
  gFake.request = request;
  gFake.arg = arg;
  size_t size = RecordSize(request);
  auto* bytes = static_cast<uint8_t*>(arg);
  // The bytes are copied during the call because a wrapper may pass the address of its own local,
  // which is gone once it returns. With a null argument the range is empty and the vector ends up
  // empty.
  gFake.argBytes.assign(bytes, bytes + (arg != nullptr ? size : 0));
  // Failure returns before the out value is written, so a test can check that a failed request
  // leaves the caller's value alone.
  if (gFake.result < 0) {
    errno = gFake.err;
    return gFake.result;
  }
  // The top bit is set, so this is a negative number when read as int64_t; the tick test relies on
  // that.
  uint64_t out = 0xFFFF800012340000ull;
  if (request == MV_DRV_IOC_ALLOCATE_BUFFER || request == MV_DRV_IOC_QUERY_TICK)
    memcpy(arg, &out, sizeof(out));
  return gFake.result;
}
int FakeOpen(const char*, int) { return 42; }
int FakeClose(int) { return 0; }
ssize_t FakePread(int, void*, size_t length, off_t) { return static_cast<ssize_t>(length); }
ssize_t FakeWrite(int, const void*, size_t length) { return static_cast<ssize_t>(length); }
constexpr MvDrvDeviceCalls kFake = {FakeOpen, FakeClose, FakeIoctl, FakePread, FakeWrite};

class DriverWrappers : public testing::Test {
 protected:
  void SetUp() override {
    // gFake is a global shared by the tests, so each one starts from a fresh record and a result
    // of 0.
    gFake = FakeDevice{};
    // The table in use before is kept, so that TearDown can put back exactly that one.
    previous_ = MvDrvSetDeviceCalls(&kFake);
  }
  void TearDown() override { MvDrvSetDeviceCalls(previous_); }
  const MvDrvDeviceCalls* previous_ = nullptr;
};
}  // namespace

TEST_F(DriverWrappers, IssueTheirRequestWithTheirRecord) {
  PalModuleInit init{};
  init.version = 2;
  init.heapSize = 0x1122334455667788ull;
  PalModuleStartParam start{};
  start.version = 2;
  start.rtParams[7] = 0xAABBCCDD;
  // The arrays have the full size that the request encodes, 0x400 bytes here, because the fake
  // device copies the whole record and not just the text up to its terminator.
  char extmods[MV_DRV_EXTMOD_LIST_SIZE] = "TcIo.so";
  char text[MV_DRV_DEBUG_TEXT_SIZE] = "hello\n";
  struct Case {
    const char* name;
    std::function<int()> call;
    unsigned long request;
    const void* record;  // the caller's record, passed by address (nullptr: no argument)
  } cases[] = {
      {"delete_drv_buffer", [] { return delete_drv_buffer(7); }, 0x20004801, nullptr},
      {"init_drv_module", [&] { return init_drv_module(7, &init); }, 0x80484804, &init},
      {"shutdown_drv_module", [] { return shutdown_drv_module(7); }, 0x20004805, nullptr},
      {"drv_start_sys_prep", [&] { return drv_start_sys_prep(7, &start); }, 0x80484808, &start},
      {"drv_stop_sys_prep", [] { return drv_stop_sys_prep(7); }, 0x2000480B, nullptr},
      {"drv_stop_sys", [] { return drv_stop_sys(7); }, 0x2000480C, nullptr},
      {"drv_load_extmod", [&] { return drv_load_extmod(7, extmods); }, 0x8400480D, extmods},
      {"drv_debug_print", [&] { return drv_debug_print(7, text); }, 0x8209480F, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failing half of the previous case left -1 here, so the result is reset for each case.
    gFake.result = 0;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(gFake.fd, 7);
    EXPECT_EQ(gFake.request, c.request);
    // Pointer equality shows that the wrapper hands on the caller's own record without a copy, and
    // a null pointer for requests without one.
    EXPECT_EQ(gFake.arg, c.record);
    if (c.record != nullptr) {
      EXPECT_EQ(memcmp(gFake.argBytes.data(), c.record, RecordSize(c.request)), 0);
    }
    gFake.result = -1;
    gFake.err = ENXIO;
    // Cleared so that the ENXIO seen below must come from this call.
    errno = 0;
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, ENXIO);
  }
}

TEST_F(DriverWrappers, StartCompletePassesItsValueByAddress) {
  EXPECT_EQ(drv_start_sys_compl(3, 0x01020304), 0);
  EXPECT_EQ(gFake.request, 0x80044809ul);
  // The value 0x01020304 reaches the device as four bytes, lowest first. The saved bytes are
  // compared, not the pointer, since the wrapper was given the value and not an address.
  EXPECT_EQ(gFake.argBytes, (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST_F(DriverWrappers, AllocateWritesTheAddressBackOnlyOnSuccess) {
  IocAllocModuleMem mem{0x200000};
  EXPECT_EQ(allocate_drv_buffer(5, &mem), 0);
  EXPECT_EQ(gFake.request, 0xC0084802ul);
  EXPECT_NE(gFake.arg, &mem);  // the device gets a copy
  // 0x200000 as eight little-endian bytes: only the third one, 0x20, is not zero. This is the
  // requested size as it was before the device overwrote its copy with the address.
  EXPECT_EQ(gFake.argBytes, (std::vector<uint8_t>{0, 0, 0x20, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mem.value, 0xFFFF800012340000ull);

  mem.value = 0x300000;
  gFake.result = -1;
  gFake.err = ENOMEM;
  EXPECT_EQ(allocate_drv_buffer(5, &mem), -1);
  // The size is still there after a failure, so a caller must look at the return value before
  // using the field as an address.
  EXPECT_EQ(mem.value, 0x300000u);
}

TEST_F(DriverWrappers, QueryTickReturnsTheTickOrMinusOne) {
  // A tick with its top bit set comes back as a negative number, so callers have to compare with
  // -1 and not test for less than 0.
  EXPECT_EQ(query_drv_tick(5), static_cast<int64_t>(0xFFFF800012340000ull));
  EXPECT_EQ(gFake.request, 0x40084803ul);
  gFake.result = -1;
  EXPECT_EQ(query_drv_tick(5), -1);
}

TEST(DriverDevice, TableIsReplacedAndRestored) {
  const MvDrvDeviceCalls* os = &MvDrvGetDeviceCalls();
  EXPECT_EQ(MvDrvSetDeviceCalls(&kFake), os);
  EXPECT_EQ(MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR), 42);
  char buf[8];
  EXPECT_EQ(MvDrvPread(42, buf, 8, 0), 8);
  EXPECT_EQ(MvDrvWrite(42, buf, 3), 3);
  EXPECT_EQ(MvDrvClose(42), 0);
  // Passing nullptr selects the system table again, and the call still returns the table it
  // replaced.
  EXPECT_EQ(MvDrvSetDeviceCalls(nullptr), &kFake);
  EXPECT_EQ(&MvDrvGetDeviceCalls(), os);
}

TEST(DriverDevice, DefaultTableCallsTheSystem) {
  TempDir dir;
  errno = 0;
  // The file does not exist yet, so ENOENT can only come from a real open, not from a fake that
  // always answers 42.
  EXPECT_EQ(MvDrvOpen((dir / "mvpaldrv").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  dir.Write("mvpaldrv", "abcdef");
  int fd = MvDrvOpen((dir / "mvpaldrv").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[3] = {};
  // Reading 3 bytes at offset 2 of "abcdef" gives "cde". A positioned read leaves the file offset
  // at 0, which is why the write below replaces "ab" and the file ends as "XYcdef".
  EXPECT_EQ(MvDrvPread(fd, buf, 3, 2), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(MvDrvWrite(fd, "XY", 2), 2);
  errno = 0;
  EXPECT_EQ(query_drv_tick(fd), -1);  // a plain file answers no driver request
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(MvDrvClose(fd), 0);
  EXPECT_EQ(dir.Read("mvpaldrv"), "XYcdef");
}
