// The in-process driver back end on its own, against the real libMvPalDrvUm: it stays out where
// the device opens, and its requests keep the device contract (0, or -1 with errno) and hand out
// real descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "paldrvinproc/MvPalInProcDrv.h"
#include "platform/MvDrvDevice.h"
#include "platform/paldrvif/MvPalDrvIoctl.h"

namespace {

int OpenNull(const char*, int) { return open("/dev/null", O_RDWR); }
int CloseFd(int fd) { return close(fd); }
int NoIoctl(int, unsigned long, void*) { return errno = ENODEV, -1; }
ssize_t NoPread(int, void*, size_t, off_t) { return errno = ENODEV, -1; }
ssize_t NoWrite(int, const void*, size_t) { return errno = ENODEV, -1; }
const MvDrvDeviceCalls kDevicePresent = {OpenNull, CloseFd, NoIoctl, NoPread, NoWrite};

TEST(InProcDriverSelection, APresentDeviceKeepsItsTable) {
  const MvDrvDeviceCalls* previous = MvDrvSetDeviceCalls(&kDevicePresent);
  std::vector<std::string> log;
  EXPECT_FALSE(MvInProcDrvSelect([&](const char* t) { log.push_back(t); }));
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(&MvDrvGetDeviceCalls(), &kDevicePresent);
  MvDrvSetDeviceCalls(previous);
}

TEST(InProcDriverSelection, RequestsKeepTheDeviceContract) {
  const MvDrvDeviceCalls& calls = MvInProcDrvCalls();
  int fd = calls.open(MV_PAL_DRV_DEVICE, O_RDWR);
  ASSERT_GT(fd, 0);  // a real descriptor
  // An unknown request, a request in the wrong state, data before an image buffer exists.
  errno = 0;
  EXPECT_EQ(calls.ioctl(fd, 0xC0DE4899ul, &fd), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(calls.ioctl(fd, MV_DRV_IOC_STOP_SYS, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  char byte = 0;
  errno = 0;
  EXPECT_EQ(calls.write(fd, &byte, 1), -1);
  EXPECT_NE(errno, 0);
  errno = 0;
  EXPECT_EQ(calls.pread(fd, &byte, 1, 851), -1);
  EXPECT_EQ(errno, EFAULT);
  // A buffer the library cannot allocate: the record still holds the size.
  IocAllocModuleMem mem{~0ull >> 1};
  testing::internal::CaptureStdout();
  errno = 0;
  EXPECT_EQ(calls.ioctl(fd, MV_DRV_IOC_ALLOCATE_BUFFER, &mem), -1);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(calls.close(fd), 0);
}

}  // namespace
