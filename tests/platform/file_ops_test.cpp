// Calls on file handles: read and write, file pointer, size, end of file, file information,
// device requests, and the refusal of invalid handles.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/OsUser.h"
#include "platform/TempDir.h"

namespace {
// The start of 1970 in 100 ns steps since 1601, the scale used for file times.
constexpr uint64_t kUnixEpoch = 116444736000000000ull;

// Opens for reading and writing with share mode 0, so a test can hold only one such handle to a
// file at a time. A missing file is created; an existing one keeps its contents.
OS_USER_FILE_HANDLE OpenRW(const std::string& path) {
  return OsUserCreateFile(path.c_str(), OS_GENERIC_READ | OS_GENERIC_WRITE, 0, nullptr,
                          OS_OPEN_ALWAYS, OS_FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

TEST(FileOps, ReadWriteAndFilePointer) {
  TempDir dir;
  OS_USER_FILE_HANDLE h = OpenRW(dir / "f");
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  DWORD n = 0;
  EXPECT_EQ(OsUserWriteFile(h, "0123456789", 10, &n, nullptr), 1);
  EXPECT_EQ(n, 10u);
  // Ten bytes were written, so the pointer is at 10 and moving back by 4 gives 6.
  EXPECT_EQ(OsUserSetFilePointer(h, -4, nullptr, OS_FILE_CURRENT), 6u);
  char buf[8] = {};
  // Eight bytes are asked for and only four are left. A short read is a success, and the count
  // tells how much of the buffer is valid.
  EXPECT_EQ(OsUserReadFile(h, buf, sizeof(buf), &n, nullptr), 1);
  EXPECT_EQ(std::string(buf, n), "6789");
  EXPECT_EQ(OsUserReadFile(h, buf, sizeof(buf), nullptr, nullptr), 1);  // count is optional

  LONGLONG pos = -1;
  EXPECT_EQ(OsUserSetFilePointerEx(h, 3, &pos, OS_FILE_BEGIN), 1);
  EXPECT_EQ(pos, 3);
  // Cuts the file at the current pointer, which was just set to 3; the pointer has to be placed
  // first.
  EXPECT_EQ(OsUserSetEndOfFile(h), 1);
  DWORD high = 99;
  EXPECT_EQ(OsUserGetFileSize(h, &high), 3u);
  EXPECT_EQ(high, 0u);
  EXPECT_EQ(OsUserSetFilePointer(h, 0, nullptr, OS_FILE_END), 3u);

  errno = 0;
  // 3 is none of the three origins, begin, current or end, so both variants of the call refuse it.
  EXPECT_EQ(OsUserSetFilePointer(h, 0, nullptr, 3), OS_INVALID_SET_FILE_POINTER);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(OsUserSetFilePointerEx(h, 0, nullptr, 3), 0);
  EXPECT_EQ(OsUserSetFilePointer(h, -10, nullptr, OS_FILE_BEGIN), OS_INVALID_SET_FILE_POINTER);
  EXPECT_EQ(errno, EINVAL);
  OsUserCloseFile(h);
  EXPECT_EQ(dir.Read("f"), "012");
}

TEST(FileOps, FilePointerAboveFourGigabytes) {
  TempDir dir;
  OS_USER_FILE_HANDLE h = OpenRW(dir / "f");
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  LONG high = 1;
  // A stale error is planted to prove that a successful call resets errno to 0.
  errno = EIO;
  // 0x1FFFFFFFF: the low part looks like the failure value, errno 0 tells them apart.
  EXPECT_EQ(OsUserSetFilePointer(h, static_cast<LONG>(0xFFFFFFFFu), &high, OS_FILE_BEGIN),
            0xFFFFFFFFu);
  EXPECT_EQ(high, 1);
  EXPECT_EQ(errno, 0);
  high = -1;  // the high part makes the distance negative: -1 from 0x1FFFFFFFF
  // High part -1 and low part 0xFFFFFFFF together form the 64-bit distance -1. The new position is
  // 0x1FFFFFFFE, returned as low part 0xFFFFFFFE with high part 1 written back.
  EXPECT_EQ(OsUserSetFilePointer(h, static_cast<LONG>(0xFFFFFFFFu), &high, OS_FILE_CURRENT),
            0xFFFFFFFEu);
  EXPECT_EQ(high, 1);
  // Extends the file to the pointer without any data being written, which gives a size above 4 GB
  // for the check of both halves.
  EXPECT_EQ(OsUserSetEndOfFile(h), 1);
  DWORD sizeHigh = 0;
  EXPECT_EQ(OsUserGetFileSize(h, &sizeHigh), 0xFFFFFFFEu);
  EXPECT_EQ(sizeHigh, 1u);
  OsUserCloseFile(h);
}

TEST(FileOps, FileInformationCarriesTimesAndSize) {
  TempDir dir;
  dir.Write("f", "hello");
  // Last write 2001-09-09 01:46:40.5 UTC, last access one second before 1970.
  timespec times[2] = {{-1, 0}, {1000000000, 500000000}};
  // utimensat takes the access time first and the write time second.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  OS_USER_FILE_HANDLE h = OpenRW(dir / "f");
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  _BY_HANDLE_FILE_INFORMATION info;
  // Junk in the record makes sure that the fields expected to be 0 are really set by the call.
  memset(&info, 0xAB, sizeof(info));
  ASSERT_EQ(OsUserGetFileInformationByHandle(h, &info), 1);
  EXPECT_EQ(info.dwFileAttributes, OS_FILE_ATTRIBUTE_NORMAL);
  uint64_t write = info.ftLastWriteTime, access = info.ftLastAccessTime,
           creation = info.ftCreationTime;
  // 1000000000 seconds at 10000000 steps each, plus 5000000 steps for the half second, moved to
  // the 1601 origin.
  EXPECT_EQ(write, 1000000000ull * 10000000 + 5000000 + kUnixEpoch);
  // One second before 1970 is 10000000 steps less than the epoch value, so negative Unix times
  // must convert without wrapping.
  EXPECT_EQ(access, kUnixEpoch - 10000000);
  // Creation: the birth time, or the status-change time where there is none; either is
  // about now.
  uint64_t now = static_cast<uint64_t>(time(nullptr)) * 10000000 + kUnixEpoch;
  // The margin of 600000000 steps is 60 seconds either way.
  EXPECT_LT(creation, now + 600000000ull);
  EXPECT_GT(creation, now - 600000000ull);
  EXPECT_EQ(info.nFileSizeLow, 5u);
  EXPECT_EQ(info.nFileSizeHigh, 0u);
  // Volume, link count and file index are reported as 0 even for a real file, so callers cannot
  // use them to tell files apart.
  EXPECT_EQ(info.dwVolumeSerialNumber, 0u);
  EXPECT_EQ(info.nNumberOfLinks, 0u);
  EXPECT_EQ(info.nFileIndexHigh | info.nFileIndexLow, 0u);
  OsUserCloseFile(h);
}

TEST(FileOps, DeviceRequestOnAFileFails) {
  TempDir dir;
  OS_USER_FILE_HANDLE h = OpenRW(dir / "f");
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  char in[4] = {}, out[4] = {};
  DWORD returned = 77;
  errno = 0;
  EXPECT_EQ(OsUserDeviceIoControl(h, 0x1234, in, 4, out, 4, &returned, nullptr), 0);
  EXPECT_EQ(errno, ENOTTY);
  // A failed request leaves the caller's count as it was.
  EXPECT_EQ(returned, 77u);
  OsUserCloseFile(h);
}

TEST(FileOps, OverlappedIsRefusedWithAReport) {
  TempDir dir;
  OS_USER_FILE_HANDLE h = OpenRW(dir / "f");
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  char buf[4];
  int overlapped = 0;
  testing::internal::CaptureStderr();
  // Any pointer that is not null is refused as overlapped; what it points to does not matter.
  EXPECT_EQ(OsUserReadFile(h, buf, 4, nullptr, &overlapped), 0);
  EXPECT_EQ(OsUserWriteFile(h, buf, 4, nullptr, &overlapped), 0);
  EXPECT_EQ(errno, EINVAL);
  // These two reports end without a line break and so run together, unlike those of
  // OsUserCreateFile.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "BOOL OsUserReadFile(OS_USER_FILE_HANDLE, LPVOID, DWORD, LPDWORD, PVOID): "
            "lpOverlapped not supported"
            "BOOL OsUserWriteFile(OS_USER_FILE_HANDLE, LPCVOID, DWORD, LPDWORD, PVOID): "
            "lpOverlapped not supported");
  OsUserCloseFile(h);
}

TEST(FileOps, InvalidHandlesAreRefused) {
  TempDir dir;
  _WIN32_FIND_DATAA fd;
  dir.Write("f", "x");
  // An open search is a live handle of the wrong kind, which goes further than testing null and
  // the invalid value.
  OS_USER_FILE_HANDLE search = OsUserFindFirstFile((dir / "*").c_str(), &fd);
  ASSERT_NE(search, OS_USER_INVALID_FILE_HANDLE);
  char buf[4];
  DWORD n;
  _BY_HANDLE_FILE_INFORMATION info;
  for (OS_USER_FILE_HANDLE h :
       {static_cast<OS_USER_FILE_HANDLE>(nullptr), OS_USER_INVALID_FILE_HANDLE, search}) {
    errno = 0;
    EXPECT_EQ(OsUserReadFile(h, buf, 4, &n, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(OsUserWriteFile(h, buf, 4, &n, nullptr), 0);
    // The close must fail without releasing anything, because the search handle is still needed
    // after the loop.
    EXPECT_EQ(OsUserCloseFile(h), 0);
    EXPECT_EQ(OsUserGetFileSize(h, nullptr), OS_INVALID_FILE_SIZE);
    EXPECT_EQ(OsUserSetFilePointer(h, 0, nullptr, 0), OS_INVALID_SET_FILE_POINTER);
    EXPECT_EQ(OsUserSetFilePointerEx(h, 0, nullptr, 0), 0);
    EXPECT_EQ(OsUserSetEndOfFile(h), 0);
    EXPECT_EQ(OsUserGetFileInformationByHandle(h, &info), 0);
    EXPECT_EQ(OsUserDeviceIoControl(h, 1, nullptr, 0, nullptr, 0, &n, nullptr), 0);
    EXPECT_EQ(errno, EINVAL);
  }
  // A search handle is not a handle that OsUserCloseHandle knows.
  errno = 0;
  EXPECT_EQ(OsUserCloseHandle(search), 0);
  EXPECT_EQ(errno, EINVAL);
  // The search still closes properly, so none of the refused calls above damaged or freed it.
  EXPECT_EQ(OsUserFindClose(search), 1);
}
