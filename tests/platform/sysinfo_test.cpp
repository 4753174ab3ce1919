// System and version information, the boot-message core count, and the trace switch.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <string>

#include "platform/MvTrace.h"
#include "platform/OsUserSysInfo.h"
#include "platform/TempDir.h"

// Checks what the platform layer reports about the machine, using tables of fixed inputs for the
// pure helpers and live sysconf and uname values for the calls that query the system. Output
// arguments are preset to odd values, so a result that was never written shows up as a mismatch.
// The trace test flips a process-wide switch and turns it back on at its end.
TEST(SysInfo, ActiveProcessorMask) {
  struct Case {
    long online;
    // One low bit per online processor: 4 gives 0xF. From 32 up the mask is full, and 0 or
    // sysconf's error value -1 gives an empty one.
    DWORD mask;
  } cases[] = {{-1, 0},          {0, 0},           {1, 1},          {4, 0xF},
               {31, 0x7FFFFFFF}, {32, 0xFFFFFFFF}, {40, 0xFFFFFFFF}};
  for (const Case& c : cases) EXPECT_EQ(OsUserActiveProcessorMask(c.online), c.mask) << c.online;
}

TEST(SysInfo, SystemInfoOfThisMachine) {
  _SYSTEM_INFO info;
  memset(&info, 0xAB, sizeof(info));
  OsUserGetSystemInfo(&info);
  EXPECT_EQ(info.wProcessorArchitecture, 9);
  EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(sysconf(_SC_NPROCESSORS_CONF)));
  EXPECT_EQ(info.dwActiveProcessorMask, OsUserActiveProcessorMask(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_EQ(info.lpMinimumApplicationAddress, nullptr);
  // The OR is zero only if all three fields are, so one check shows that each lost its 0xAB fill.
  EXPECT_EQ(info.dwProcessorType | info.dwAllocationGranularity | info.wProcessorLevel, 0u);
  OsUserGetSystemInfo(nullptr);
}

TEST(SysInfo, KernelReleaseNumbers) {
  struct Case {
    const char* release;
    DWORD major, minor;
  } cases[] = {{"14.1-RELEASE-p2", 14, 1},
               {"6.1.0-18-amd64", 6, 1},
               {"13.2", 13, 2},
               {"5", 5, 0},
               {"", 0, 0},
               {"x.y", 0, 0}};
  for (const Case& c : cases) {
    // The 99s must be replaced even for "x.y", where there is no number to read.
    DWORD major = 99, minor = 99;
    OsUserParseKernelRelease(c.release, &major, &minor);
    EXPECT_EQ(major, c.major) << c.release;
    EXPECT_EQ(minor, c.minor) << c.release;
  }
}

TEST(SysInfo, VersionInfo) {
  _OSVERSIONINFOA info;
  memset(&info, 0xAB, sizeof(info));
  EXPECT_EQ(OsUserGetVersionInfo(&info), 1);
  // The size field is filled by the call itself; the caller left 0xABABABAB there.
  EXPECT_EQ(info.dwOSVersionInfoSize, 148u);
  utsname u;
  ASSERT_EQ(uname(&u), 0);
  // stoul stops at the first non-digit, so "14.1-RELEASE" yields 14.
  EXPECT_EQ(info.dwMajorVersion, std::stoul(u.release));
  EXPECT_EQ(info.dwBuildNumber | info.dwPlatformId, 0u);
  EXPECT_STREQ(info.szCSDVersion, "Morvane/BSD");
  EXPECT_EQ(info.szCSDVersion[127], '\0');
}

TEST(SysInfo, CoresFromBootMessages) {
  TempDir dir;
  dir.Write("dmesg.boot",
            "CPU: Intel(R) Atom(TM)\n"
            "freebsd/smp: 1 package(s) x 2 core(s)\n"  // other case: the scan does not take it
            "FreeBSD/SMP: 2 package(s) x 4 core(s)\n"
            "random line\n");
  uint32_t count = 0;
  EXPECT_TRUE(OsUserSearchCoresInFile((dir / "dmesg.boot").c_str(), &count));
  // Packages times cores from the upper-case line: 2 x 4.
  EXPECT_EQ(count, 8u);
  dir.Write("empty", "nothing here\n");
  // A failed search must leave the count alone, both for a file without a match and for one that
  // does not exist.
  count = 77;
  EXPECT_FALSE(OsUserSearchCoresInFile((dir / "empty").c_str(), &count));
  EXPECT_FALSE(OsUserSearchCoresInFile((dir / "none").c_str(), &count));
  EXPECT_EQ(count, 77u);
}

TEST(Trace, SwitchesBetweenSyslogAndStandardOutput) {
  EXPECT_TRUE(MvTraceIsSysLogEnabled());
  MvTraceDisableSysLog();
  EXPECT_FALSE(MvTraceIsSysLogEnabled());
  testing::internal::CaptureStdout();
  MvTrace("Failed to load Morvane registry(%d).\n", 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to load Morvane registry(1).\n");
  MvTraceEnableSysLog();
  EXPECT_TRUE(MvTraceIsSysLogEnabled());
}
