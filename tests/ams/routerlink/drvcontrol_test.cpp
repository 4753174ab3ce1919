// The driver facade: the device records of router requests (inline and by address), reads and
// writes through the device call table, the choice of the device, and the small helpers. A fake
// device table records what the facade hands the device.
#include "ams/routerlink/DrvControl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ams/routerlink/MvPalDrvIFace.h"
#include "platform/MvDrvDevice.h"

namespace {
// Shared by the fake device functions below. It is global because the call table holds plain
// functions that receive no context. SetUp resets it, so nothing carries over between fixture
// tests.
struct Recorder {
  std::string openedPath;
  int openFlags = 0;
  unsigned long request = 0;
  MvDrvRouterRequest record{};  // the record as the device received it
  int ioctlErrno = 0;           // non-zero: the ioctl fails with it
  // RecIoctl copies it whole without a length check, so it must fit the 64-byte inline data or the
  // caller's output buffer.
  std::vector<uint8_t> answer;  // written to the inline data (request 6) or the output address
  off_t readOffset = -1;
  int readErrno = 0;
  int closes = 0;
};
Recorder g;

// Opens /dev/null whatever the path, so the facade holds a real descriptor that RecClose can
// close, and no driver is needed.
int RecOpen(const char* path, int flags) {
  g.openedPath = path;
  g.openFlags = flags;
  return open("/dev/null", O_RDWR | O_CLOEXEC);
}
int RecClose(int fd) {
  ++g.closes;
  return close(fd);
}
int RecIoctl(int, unsigned long request, void* arg) {
  g.request = request;
  // Copied before the answer is written, because an inline answer overwrites the input in the same
  // data area. The by-address record is only 64 bytes long, so copying 128 would read past it.
  std::memcpy(&g.record, arg, request == MV_DRV_IOC_ROUTER_INLINE ? 128 : 64);
  // Fails after recording, so a test can still inspect the request that was refused.
  if (g.ioctlErrno != 0) {
    errno = g.ioctlErrno;
    return -1;
  }
  auto* rec = static_cast<MvDrvRouterRequest*>(arg);
  if (request == MV_DRV_IOC_ROUTER_INLINE)
    std::memcpy(rec->data, g.answer.data(), g.answer.size());
  else if (rec->output != 0)
    std::memcpy(reinterpret_cast<void*>(rec->output), g.answer.data(), g.answer.size());
  return 0;
}
ssize_t RecPread(int, void* buffer, size_t length, off_t offset) {
  g.readOffset = offset;
  if (g.readErrno != 0) {
    errno = g.readErrno;
    return -1;
  }
  // Fills the whole buffer and reports a full read; short reads are not simulated.
  std::memset(buffer, 0x5A, length);
  return static_cast<ssize_t>(length);
}
ssize_t RecWrite(int, const void*, size_t length) { return static_cast<ssize_t>(length); }

const MvDrvDeviceCalls kRecorder = {RecOpen, RecClose, RecIoctl, RecPread, RecWrite};

class DrvFacade : public ::testing::Test {
 protected:
  // The fake table has to be in place before OpenRouter, or the open would go to the real device.
  void SetUp() override {
    g = Recorder();
    previous_ = MvDrvSetDeviceCalls(&kRecorder);
    ASSERT_EQ(ctl_.OpenRouter(1), 0u);
  }
  // Closes while the fake table is still installed, so the descriptor goes through RecClose. The
  // result is ignored because a test may already have closed the device.
  void TearDown() override {
    ctl_.CloseDrv();
    MvDrvSetDeviceCalls(previous_);
  }
  const MvDrvDeviceCalls* previous_ = nullptr;
  CDrvControl ctl_;
};
}  // namespace

TEST_F(DrvFacade, OpensTheDriverDeviceWhenNoLocalEndpointIsConfigured) {
  EXPECT_EQ(g.openedPath, "/dev/mvpaldrv");
  EXPECT_EQ(g.openFlags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(ctl_.CloseDrv(), 0u);
  EXPECT_EQ(g.closes, 1);
  // The second close returns an error and does not reach the device table, so the count stays at
  // 1.
  EXPECT_NE(ctl_.CloseDrv(), 0u);  // closed once only
  EXPECT_EQ(g.closes, 1);

  CDrvControl device(1);  // always the device
  ASSERT_EQ(device.OpenRouter(0), 0u);
  EXPECT_EQ(g.openedPath, "/dev/mvpaldrv");
  device.CloseDrv();
}

TEST_F(DrvFacade, ShortInputTravelsInlineAndTheAnswerComesFromOffset64) {
  uint8_t in[52];
  for (int i = 0; i < 52; ++i) in[i] = static_cast<uint8_t>(i + 1);
  g.answer = {0x53, 0x03, 0x00, 0x00};
  uint8_t out[4] = {};
  // Starts at a wrong value, so the 4 checked below must come from the call.
  unsigned returned = 99;
  ASSERT_EQ(ctl_.IoControl(AMS_ROUTER_REGISTER_PORT, in, 52, out, 4, &returned, nullptr), 0u);
  EXPECT_EQ(g.request, 0xC0804806ul);
  EXPECT_EQ(g.record.code, 0x222222u);
  EXPECT_EQ(g.record.zero, 0u);
  // Both addresses are zero because input and answer share the data area of the record.
  EXPECT_EQ(g.record.input, 0u);
  EXPECT_EQ(g.record.output, 0u);
  EXPECT_EQ(g.record.inputLength, 52u);
  EXPECT_EQ(g.record.outputLength, 4u);
  EXPECT_EQ(std::memcmp(g.record.data, in, 52), 0);
  EXPECT_EQ(std::memcmp(out, g.answer.data(), 4), 0);
  EXPECT_EQ(returned, 4u);

  // Outputs above 64 bytes are cut to 64.
  std::vector<uint8_t> big(100, 0xEE);
  // The answer fills the inline area exactly. The buffer holds 0xEE beforehand, so byte 64 keeping
  // that value proves that nothing was copied past the cut.
  g.answer.assign(64, 0x11);
  ASSERT_EQ(ctl_.IoControl(0x2222C6, nullptr, 0, big.data(), 100, &returned, nullptr), 0u);
  EXPECT_EQ(returned, 64u);
  EXPECT_EQ(big[63], 0x11);
  EXPECT_EQ(big[64], 0xEE);
}

TEST_F(DrvFacade, LongInputTravelsByAddress) {
  // One byte more than the 64-byte inline area holds, which forces the by-address form.
  std::vector<uint8_t> in(65, 0x42);
  uint8_t out[8] = {};
  g.answer = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned returned = 0;
  ASSERT_EQ(ctl_.IoControl(0x2222C6, in.data(), 65, out, 8, &returned, nullptr), 0u);
  EXPECT_EQ(g.request, 0xC0404813ul);
  // The record carries the caller's own pointers, not copies, and the fake device writes its
  // answer straight into out.
  EXPECT_EQ(g.record.input, reinterpret_cast<uintptr_t>(in.data()));
  EXPECT_EQ(g.record.inputLength, 65u);
  EXPECT_EQ(g.record.output, reinterpret_cast<uintptr_t>(out));
  EXPECT_EQ(g.record.outputLength, 8u);
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(out[7], 8);
}

TEST_F(DrvFacade, FailedRequestsReportTheErrnoAndNoBytes) {
  g.ioctlErrno = EIO;
  std::vector<uint8_t> in(65, 0);
  uint8_t out[8];
  // 52 bytes take the inline form and 65 the by-address form, so both error paths must reset the
  // returned count from 77 to 0.
  for (unsigned long length : {52ul, 65ul}) {
    unsigned returned = 77;
    EXPECT_EQ(ctl_.IoControl(0x2222C6, in.data(), length, out, 8, &returned, nullptr),
              static_cast<DWORD>(EIO));
    EXPECT_EQ(returned, 0u) << length;
  }
  // ShutDownDrv does not pass on the errno: a failed request gives 0. When it succeeds, it returns
  // the four answer bytes as a little-endian number, so 78 56 34 12 becomes 0x12345678.
  EXPECT_EQ(ctl_.ShutDownDrv(), 0u);
  g.ioctlErrno = 0;
  g.answer = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(ctl_.ShutDownDrv(), 0x12345678u);
  EXPECT_EQ(g.record.code, 0x222242u);
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ctl_.RegisterDrv(data), 0u);
  EXPECT_EQ(g.record.code, 0x222206u);
  EXPECT_EQ(g.record.inputLength, 8u);
  EXPECT_EQ(g.record.outputLength, 2u);
  EXPECT_EQ(ctl_.UnRegisterDrv(), 0u);
  EXPECT_EQ(g.record.code, 0x222226u);
}

TEST_F(DrvFacade, ReadsAtTheOverlappedOffset) {
  uint8_t buf[16];
  unsigned got = 0;
  _OVERLAPPED ov{};
  ov.Offset = 851;
  ASSERT_EQ(ctl_.Read(buf, sizeof(buf), &got, &ov), 0u);
  EXPECT_EQ(g.readOffset, 851);
  EXPECT_EQ(got, 16u);
  // Without an overlapped structure the read starts at offset 0.
  ASSERT_EQ(ctl_.Read(buf, sizeof(buf), &got, nullptr), 0u);
  EXPECT_EQ(g.readOffset, 0);
  g.readErrno = ENODEV;
  // The count was 16 after the previous read, so 0 shows that a failure clears it.
  EXPECT_EQ(ctl_.Read(buf, sizeof(buf), &got, &ov), static_cast<DWORD>(ENODEV));
  EXPECT_EQ(got, 0u);
  unsigned written = 0;
  EXPECT_EQ(ctl_.Write(buf, 16, &written, nullptr), 0u);
  EXPECT_EQ(written, 16u);
}

// Uses no fixture, so the open goes through the regular call table and not the recorder.
TEST(DrvFacadeDevice, OpeningAMissingDeviceGivesItsErrno) {
  if (access("/dev/mvpaldrv", F_OK) == 0) GTEST_SKIP() << "this machine has the device";
  CDrvControl ctl;
  EXPECT_EQ(ctl.OpenRouter(0), static_cast<DWORD>(ENOENT));
}

TEST(DrvFacadeHelpers, NameFromPathFileExtAndUnsupportedCalls) {
  CMvPalDrvIFace iface;
  struct Case {
    const char* path;
    // Everything up to the last backslash is dropped, then only the last extension: "plain.a.b"
    // keeps "plain.a".
    const char* name;
  } cases[] = {{"C:\\dir\\module.sys", "module"},
               {"C:\\dir\\module", "module"},
               {"plain.a.b", "plain.a"},
               {"", ""}};
  for (const auto& c : cases) {
    // Preset so that the empty path has to clear the name, not merely leave it alone.
    std::string name = "x";
    iface.GetNameFromPath(c.path, name);
    EXPECT_EQ(name, c.name) << c.path;
  }

  // Never opened: the calls below have to answer without a device.
  CDrvControl ctl(7);
  char ext[8] = {};
  unsigned long length = sizeof(ext);
  EXPECT_EQ(ctl.GetFileExt(ext, &length), 1u);
  // The length does not count the terminating NUL.
  EXPECT_EQ(length, 3u);
  EXPECT_STREQ(ext, "sys");
  length = 2;  // too short
  EXPECT_EQ(ctl.GetFileExt(ext, &length), 0u);
  EXPECT_EQ(ctl.GetFileExt(ext, nullptr), 0u);
  // A null buffer asks for the length only, so the 0 passed in is not refused as too short.
  length = 0;
  EXPECT_EQ(ctl.GetFileExt(nullptr, &length), 1u);
  EXPECT_EQ(length, 3u);

  int state = 42;
  EXPECT_EQ(ctl.GetDrvState(state), 0u);
  EXPECT_EQ(state, 42);  // the device leaves the state alone
  std::string a, b;
  unsigned v1 = 0, v2 = 0;
  EXPECT_EQ(ctl.ReadServerConfig("x", a, b, v1, v2), 0u);
  // Return conventions differ here: CancelIo and GetOverlappedResult answer 1, even for null
  // arguments, while StartDrv and StopDrv answer 0.
  EXPECT_EQ(ctl.CancelIo(), 1u);
  EXPECT_EQ(ctl.GetOverlappedResult(nullptr, nullptr, 0), 1u);
  EXPECT_EQ(ctl.StartDrv("x", 0), 0u);
  EXPECT_EQ(ctl.StopDrv(), 0u);
}
