// Calls on paths: attributes, directories, move and copy, current directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/OsUser.h"
#include "platform/TempDir.h"

// The tests here run the OsUser path calls and check the effect with plain system calls or by
// reading files back. All but the last work in a temporary directory of their own. The create,
// remove, move, copy and delete calls give 1 for success and 0 for failure, while os_mkdir and
// os_rmdir give 0 and -1. The reason for a failure is read from errno or OsUserGetLastWin32Error,
// so it must be read before another call can change it.
TEST(FilePath, Attributes) {
  TempDir dir;
  dir.Write("file", "x");
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "dir").c_str(), (dir / "dirlink").c_str()), 0);
  // The target is never created, so following this link fails and it counts as missing.
  ASSERT_EQ(symlink((dir / "none").c_str(), (dir / "dangling").c_str()), 0);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", (dir / "sock").c_str());
  // Binding is what creates the socket's file; no listener is needed for an attribute query.
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  struct Case {
    const char* name;
    DWORD attributes;
    // True for the regular file alone: a directory is there too, yet the call answers false for
    // it.
    bool exists;
  } cases[] = {
      {"file", 128, true},         {"dir", 16, false},
      {"dirlink", 16, false},      {"dangling", 0xFFFFFFFF, false},
      {"sock", 0xFFFFFFFF, false}, {"none", 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsUserGetFileAttributes((dir / c.name).c_str()), c.attributes) << c.name;
    EXPECT_EQ(OsUserPathFileExists((dir / c.name).c_str()), c.exists) << c.name;
  }
  close(s);
}

TEST(FilePath, Directories) {
  TempDir dir;
  // The literal holds two backslashes, which must act as one separator: the stat below looks for
  // "new" inside the directory.
  std::string d = dir.path() + "\\\\new";
  EXPECT_EQ(OsUserCreateDirectory(d.c_str(), nullptr), 1);
  struct stat st;
  ASSERT_EQ(stat((dir / "new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Cleared so that an error left by an earlier call cannot pass for that of the second create.
  errno = 0;
  EXPECT_EQ(OsUserCreateDirectory(d.c_str(), nullptr), 0);
  EXPECT_EQ(OsUserGetLastWin32Error(), 183u);
  EXPECT_EQ(OsUserRemoveDirectory(d.c_str()), 1);
  EXPECT_EQ(OsUserRemoveDirectory(d.c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(os_mkdir((dir.path() + "//m").c_str(), 0700), 0);
  ASSERT_EQ(stat((dir / "m").c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0700 has no group or other bits for a usual umask to
  // take away.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(os_rmdir((dir.path() + "//m").c_str()), 0);
  EXPECT_EQ(os_rmdir((dir.path() + "//m").c_str()), -1);
  EXPECT_EQ(OsUserDeleteFile((dir / "m").c_str()), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FilePath, MoveRefusesAnExistingTargetUnlessReplacing) {
  TempDir dir;
  dir.Write("a", "A");
  dir.Write("b", "B");
  errno = 0;
  EXPECT_EQ(OsUserMoveFile((dir / "a").c_str(), (dir / "b").c_str(), 0), 0);
  EXPECT_EQ(OsUserGetLastWin32Error(), 183u);
  // Both files are read, as a refused move must leave source and target alike untouched.
  EXPECT_EQ(dir.Read("a"), "A");
  EXPECT_EQ(dir.Read("b"), "B");
  EXPECT_EQ(OsUserMoveFile((dir / "a").c_str(), (dir / "b").c_str(), OS_MOVEFILE_REPLACE_EXISTING),
            1);
  EXPECT_EQ(dir.Read("a"), "<missing>");
  EXPECT_EQ(dir.Read("b"), "A");
  // Separators are normalised in both arguments: a backslash in the source, a doubled slash in the
  // target.
  EXPECT_EQ(OsUserMoveFile((dir.path() + "\\b").c_str(), (dir.path() + "//c").c_str(), 0), 1);
  EXPECT_EQ(dir.Read("c"), "A");
  EXPECT_EQ(OsUserMoveFile((dir / "none").c_str(), (dir / "d").c_str(), 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FilePath, CopyKeepsContentsAndPermissions) {
  TempDir dir;
  std::string big(200000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats. It includes zero
  // bytes, so a copy that stopped at one would show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  dir.Write("src", big);
  ASSERT_EQ(chmod((dir / "src").c_str(), 0640), 0);
  // With a last argument of 1 an existing target is refused; with 0 it is overwritten.
  EXPECT_EQ(OsUserCopyFile((dir / "src").c_str(), (dir / "dst").c_str(), 1), 1);
  EXPECT_EQ(dir.Read("dst"), big);
  struct stat st;
  ASSERT_EQ(stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  dir.Write("other", "short");
  errno = 0;
  EXPECT_EQ(OsUserCopyFile((dir / "other").c_str(), (dir / "dst").c_str(), 1), 0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(dir.Read("dst"), big);
  EXPECT_EQ(OsUserCopyFile((dir / "other").c_str(), (dir / "dst").c_str(), 0), 1);
  // Five bytes replace 200000, so equality also proves that the old tail is gone.
  EXPECT_EQ(dir.Read("dst"), "short");
  EXPECT_EQ(OsUserCopyFile((dir / "none").c_str(), (dir / "x").c_str(), 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FilePath, CopyOntoItselfKeepsTheFile) {
  TempDir dir;
  dir.Write("f", "precious");
  ASSERT_EQ(symlink((dir / "f").c_str(), (dir / "alias").c_str()), 0);
  errno = 0;
  // Source and target are one file spelled in two ways. Truncating the target before noticing this
  // would destroy the contents.
  EXPECT_EQ(OsUserCopyFile((dir / "f").c_str(), (dir.path() + "//f").c_str(), 0), 0);
  EXPECT_EQ(errno, EINVAL);
  // Here the names differ and only the link leads back to the source, so comparing path texts
  // would not be enough.
  EXPECT_EQ(OsUserCopyFile((dir / "f").c_str(), (dir / "alias").c_str(), 0), 0);
  EXPECT_EQ(dir.Read("f"), "precious");
}

TEST(FilePath, CurrentDirectory) {
  char buf[4096];
  EXPECT_EQ(OsUserGetCurrentDirectory(sizeof(buf), buf), buf);
  char expect[4096];
  ASSERT_NE(getcwd(expect, sizeof(expect)), nullptr);
  EXPECT_STREQ(buf, expect);
  // One byte cannot hold even "/" with its terminator.
  EXPECT_EQ(OsUserGetCurrentDirectory(1, buf), nullptr);
  EXPECT_EQ(errno, ERANGE);
}
