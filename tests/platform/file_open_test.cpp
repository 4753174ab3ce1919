// Opening files: access and disposition, share locks within and across processes, refused
// arguments, path normalisation and device names.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/OsUser.h"
#include "platform/OsUserFileName.h"
#include "platform/TempDir.h"

namespace {
constexpr DWORD R = OS_GENERIC_READ, W = OS_GENERIC_WRITE;

// Shortens the call for the tests: no security argument, no attributes and no template. Unless
// told otherwise it shares for reading, so two such opens of one file can coexist.
OS_USER_FILE_HANDLE Open(const std::string& path, DWORD access, DWORD disposition,
                         DWORD share = OS_FILE_SHARE_READ) {
  return OsUserCreateFile(path.c_str(), access, share, nullptr, disposition, 0, nullptr);
}

// Tries to read one byte, which moves the file pointer on by one. A read at the end of the file
// also returns 1, so an empty file still counts as readable; the OS_OPEN_ALWAYS case on a new file
// depends on this.
bool CanRead(OS_USER_FILE_HANDLE h) {
  char c;
  DWORD n = 99;
  return OsUserReadFile(h, &c, 1, &n, nullptr) == 1;
}

// Writes "x" at the current position, so the result depends on what was read before: "old" becomes
// "xld" straight after an open, but "oxd" after CanRead has taken a byte.
bool CanWrite(OS_USER_FILE_HANDLE h) {
  DWORD n = 0;
  return OsUserWriteFile(h, "x", 1, &n, nullptr) == 1 && n == 1;
}
}  // namespace

TEST(FileOpen, AccessAndDispositionTable) {
  // Each row is one open, with the expected errno, the access gained and the contents left behind.
  // Refused rows on an existing file expect "old", so a refusal must come before any truncation.
  // An unknown disposition such as 99 behaves like OS_OPEN_EXISTING: ENOENT without the file, a
  // normal open with it.
  struct Case {
    DWORD access, disposition;
    bool exists;
    int err;  // 0: the open succeeds
    bool read, write;
    const char* after;  // the file's contents after the open (and the write, if any)
  } cases[] = {
      {R, OS_OPEN_EXISTING, false, ENOENT, false, false, "<missing>"},
      {R, OS_OPEN_EXISTING, true, 0, true, false, "old"},
      {W, OS_OPEN_EXISTING, true, 0, false, true, "xld"},
      {R | W, OS_OPEN_EXISTING, true, 0, true, true, "oxd"},  // read one byte, then write one
      {0x10000000, OS_OPEN_EXISTING, true, 0, true, true, "oxd"},
      {0, OS_OPEN_EXISTING, true, EINVAL, false, false, "old"},
      {W, OS_CREATE_NEW, false, 0, false, true, "x"},
      {W, OS_CREATE_NEW, true, EEXIST, false, false, "old"},
      {W, OS_CREATE_ALWAYS, true, 0, false, true, "x"},
      {W, OS_CREATE_ALWAYS, false, 0, false, true, "x"},
      {R | W, OS_OPEN_ALWAYS, false, 0, true, true, "x"},  // the read finds the end
      {R | W, OS_OPEN_ALWAYS, true, 0, true, true, "oxd"},
      {W, OS_TRUNCATE_EXISTING, true, 0, false, true, "x"},
      {R, OS_TRUNCATE_EXISTING, true, EINVAL, false, false, "old"},
      {W, OS_TRUNCATE_EXISTING, false, ENOENT, false, false, "<missing>"},
      {R, 99, false, ENOENT, false, false, "<missing>"},
      {R, 99, true, 0, true, false, "old"},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << i++);
    // Each case gets its own directory, so a file written by one row cannot turn up in the next.
    TempDir dir;
    if (c.exists) dir.Write("f", "old");
    errno = 0;
    OS_USER_FILE_HANDLE h = Open(dir / "f", c.access, c.disposition);
    if (c.err != 0) {
      EXPECT_EQ(h, OS_USER_INVALID_FILE_HANDLE);
      EXPECT_EQ(errno, c.err);
    } else {
      ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
      // The read has to come before the write; the "oxd" rows count on the pointer standing at 1
      // by then.
      EXPECT_EQ(CanRead(h), c.read);
      EXPECT_EQ(CanWrite(h), c.write);
      EXPECT_EQ(OsUserCloseFile(h), 1);
    }
    // This runs for refused opens as well. TempDir gives "<missing>" for a file that is not there,
    // which shows that a failed open did not create one.
    EXPECT_EQ(dir.Read("f"), c.after);
  }
}

TEST(FileOpen, NewFilesGetMode0700) {
  TempDir dir;
  // The mask is fixed because the creation mode passes through it. With 022, a file created with
  // 0777 would show up as 0755, so 0700 must be what the open asked for.
  mode_t mask = umask(022);
  OS_USER_FILE_HANDLE h = Open(dir / "f", W, OS_CREATE_NEW);
  // Put back before the assertions, since a failing ASSERT leaves the test and the mask belongs to
  // the whole process.
  umask(mask);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  struct stat st;
  ASSERT_EQ(stat((dir / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  OsUserCloseHandle(h);
}

TEST(FileOpen, RefusedArgumentsAreReported) {
  TempDir dir;
  dir.Write("f", "x");
  // Reports on stderr begin with the full signature of the function, and the text is compared
  // exactly, line break included.
  const std::string proto =
      "OS_USER_FILE_HANDLE OsUserCreateFile(LPCSTR, DWORD, DWORD, PVOID, DWORD, DWORD, "
      "OS_USER_FILE_HANDLE)";
  // A real open handle serves as the template, so the refusal is due to a template being given at
  // all and not to an invalid one.
  OS_USER_FILE_HANDLE tmpl = Open(dir / "f", R, OS_OPEN_EXISTING);
  ASSERT_NE(tmpl, OS_USER_INVALID_FILE_HANDLE);

  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(OsUserCreateFile((dir / "f").c_str(), R, 1, nullptr, OS_OPEN_EXISTING, 0, tmpl),
            OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), proto + ": hTemplateFile not supported\n");

  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(OsUserCreateFile((dir / "f").c_str(), R, 1, nullptr, OS_OPEN_EXISTING, 0x2, nullptr),
            OS_USER_INVALID_FILE_HANDLE);
  // The Win32 code is derived from the failure of the call just made, so it is read before
  // anything else can change errno.
  EXPECT_EQ(OsUserGetLastWin32Error(), 13u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            proto + ": only FILE_ATTRIBUTE_NORMAL supported\n");

  // The normal attribute, alone or with other bits, is accepted.
  OS_USER_FILE_HANDLE h =
      OsUserCreateFile((dir / "f").c_str(), R, 1, nullptr, OS_OPEN_EXISTING, 0x82, nullptr);
  // 0x82 is the refused 0x2 together with the normal attribute 0x80. The refusal above is
  // therefore about the missing normal bit, not about the extra one.
  EXPECT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  OsUserCloseFile(h);
  OsUserCloseFile(tmpl);
}

TEST(FileOpen, ShareLockWithinOneProcess) {
  TempDir dir;
  dir.Write("f", "x");
  // Share mode 0 makes the open exclusive: until it is closed, further opens fail even if they
  // only read.
  OS_USER_FILE_HANDLE a = Open(dir / "f", R, OS_OPEN_EXISTING, 0);
  ASSERT_NE(a, OS_USER_INVALID_FILE_HANDLE);
  errno = 0;
  // The second open comes from the same process and is still refused, so the lock must belong to
  // the open file and not to the process.
  EXPECT_EQ(Open(dir / "f", R, OS_OPEN_EXISTING, 0), OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(OsUserGetLastWin32Error(), 5u);
  // Being willing to share does not help the newcomer; the holder must have allowed sharing too.
  EXPECT_EQ(Open(dir / "f", R, OS_OPEN_EXISTING, OS_FILE_SHARE_READ), OS_USER_INVALID_FILE_HANDLE);
  // Closing drops the lock.
  EXPECT_EQ(OsUserCloseHandle(a), 1);
  a = Open(dir / "f", R, OS_OPEN_EXISTING, OS_FILE_SHARE_READ);
  OS_USER_FILE_HANDLE b = Open(dir / "f", R, OS_OPEN_EXISTING, OS_FILE_SHARE_READ);
  EXPECT_NE(a, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_NE(b, OS_USER_INVALID_FILE_HANDLE);
  OsUserCloseFile(a);
  OsUserCloseFile(b);
}

namespace {
// Runs an open in a child process; its exit code: 0 opened, 5 refused with Win32 error 5,
// 1 anything else.
int OpenInChild(const std::string& path, DWORD share) {
  pid_t pid = fork();
  if (pid == 0) {
    OS_USER_FILE_HANDLE h = Open(path, R, OS_OPEN_EXISTING, share);
    // _exit ends the child at once, without running the test framework's exit handlers or flushing
    // buffers copied from the parent.
    if (h != OS_USER_INVALID_FILE_HANDLE) _exit(0);
    _exit(OsUserGetLastWin32Error() == 5 ? 5 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(FileOpen, ShareLockAcrossProcesses) {
  TempDir dir;
  dir.Write("f", "x");
  OS_USER_FILE_HANDLE h = Open(dir / "f", R | W, OS_OPEN_EXISTING, 0);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(OpenInChild(dir / "f", OS_FILE_SHARE_READ), 5);
  EXPECT_EQ(OpenInChild(dir / "f", 0), 5);
  OsUserCloseFile(h);
  // The same open that was refused before succeeds once the parent has closed its handle.
  EXPECT_EQ(OpenInChild(dir / "f", 0), 0);

  h = Open(dir / "f", R, OS_OPEN_EXISTING, OS_FILE_SHARE_READ);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(OpenInChild(dir / "f", OS_FILE_SHARE_READ), 0);
  // The parent allows readers, but the child asks for exclusive use and so conflicts with the
  // reader already there.
  EXPECT_EQ(OpenInChild(dir / "f", 0), 5);
  OsUserCloseFile(h);
}

TEST(FileOpen, PathsAreNormalised) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  // The string holds \\sub//\f.txt after the directory. Each run of slashes and backslashes, mixed
  // or not, has to become a single slash.
  std::string messy = dir.path() + "\\\\sub//\\f.txt";
  OS_USER_FILE_HANDLE h = Open(messy, W, OS_CREATE_NEW);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  OsUserCloseFile(h);
  // An empty string rather than "<missing>" shows that the file was created at the normalised
  // path.
  EXPECT_EQ(dir.Read("sub/f.txt"), "");
  EXPECT_EQ(OsUserGetFileAttributes(messy.c_str()), OS_FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(OsUserPathFileExists(messy.c_str()));
  EXPECT_EQ(OsUserDeleteFile(messy.c_str()), 1);
  EXPECT_FALSE(OsUserPathFileExists(messy.c_str()));
}

TEST(FileName, NormalisationAndDeviceNames) {
  // COM ports count from 1 and the ttyS nodes from 0, so COM3 becomes /dev/ttyS2 and COM10 becomes
  // /dev/ttyS9. COM0, a missing number, trailing letters and a five-digit number are refused.
  // Other device names keep their text with the first letter in lower case, as in Ttyu0 to ttyu0.
  struct Case {
    const char* name;
    const char* path;  // nullptr: refused with EINVAL
  } cases[] = {
      {"a\\\\b//c\\", "a/b/c/"},      {"//x///y", "/x/y"},
      {"\\\\.\\COM3", "/dev/ttyS2"},  {"\\\\.\\COM1", "/dev/ttyS0"},
      {"\\\\.\\COM10", "/dev/ttyS9"}, {"\\\\.\\COM19", "/dev/ttyS18"},
      {"\\\\.\\COM0", nullptr},       {"\\\\.\\COM", nullptr},
      {"\\\\.\\COM3x", nullptr},      {"\\\\.\\COM12345", nullptr},
      {"\\\\.\\Ttyu0", "/dev/ttyu0"}, {"\\\\.\\C", "/./C"},  // five characters: not a device name
  };
  for (const Case& c : cases) {
    std::string path = "unset";
    errno = 0;
    bool ok = OsUserFileOpenPath(c.name, path);
    if (c.path == nullptr) {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(errno, EINVAL) << c.name;
    } else {
      EXPECT_TRUE(ok) << c.name;
      EXPECT_EQ(path, c.path) << c.name;
    }
  }
}

TEST(FileOpen, DeviceNamesOpenNodesUnderTheDeviceRoot) {
  TempDir dev;
  dev.Write("ttyS2", "com3");
  dev.Write("ttyS11", "com12");
  dev.Write("ttyu0", "ttyu0");
  // Replaces /dev as the directory for device names, so ordinary files can stand for the nodes.
  // The setting outlives the call and has to be undone at the end.
  OsUserSetDeviceRoot(dev.path().c_str());
  for (auto [name, contents] :
       {std::pair{"\\\\.\\COM3", "com3"}, {"\\\\.\\COM12", "com12"}, {"\\\\.\\Ttyu0", "ttyu0"}}) {
    OS_USER_FILE_HANDLE h = Open(name, R, OS_OPEN_EXISTING);
    ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE) << name;
    char buf[16] = {};
    DWORD n = 0;
    EXPECT_EQ(OsUserReadFile(h, buf, sizeof(buf), &n, nullptr), 1);
    EXPECT_EQ(std::string(buf, n), contents);
    OsUserCloseFile(h);
  }
  errno = 0;
  // COM4 maps to ttyS3, which was not written above, so the name is valid and only the open fails.
  EXPECT_EQ(Open("\\\\.\\COM4", R, OS_OPEN_EXISTING), OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  // A null root brings back /dev, as the lookup of COM3 below confirms.
  OsUserSetDeviceRoot(nullptr);
  std::string path;
  ASSERT_TRUE(OsUserFileOpenPath("\\\\.\\COM3", path));
  EXPECT_EQ(path, "/dev/ttyS2");
}
