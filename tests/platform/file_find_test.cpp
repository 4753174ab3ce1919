// File search: order, records, and entries that vanish or dangle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/OsUser.h"
#include "platform/TempDir.h"

namespace {
// Collects the names of a running search. The first name is taken from fd, so fd must still hold
// the record that OsUserFindFirstFile filled in. The search is read to its end but the handle
// stays open for the caller to close.
std::vector<std::string> Names(OS_USER_FILE_HANDLE h, _WIN32_FIND_DATAA& fd) {
  std::vector<std::string> out{fd.cFileName};
  while (OsUserFindNextFile(h, &fd)) out.emplace_back(fd.cFileName);
  return out;
}
}  // namespace

TEST(FileFind, ListsMatchesInOrderWithTheirRecords) {
  TempDir dir;
  // Written out of order, so the sorted result cannot simply be the order of creation.
  dir.Write("b.txt", "bb");
  dir.Write("a.txt", "a");
  dir.Write("other.dat", "");
  ASSERT_EQ(mkdir((dir / "c.txt").c_str(), 0755), 0);
  _WIN32_FIND_DATAA fd;
  // Filled with junk so that the zero checks below pass only if the search really writes those
  // fields.
  memset(&fd, 0xCC, sizeof(fd));
  // The literal puts two backslashes before the star, so the pattern also has to go through path
  // normalisation before it can match.
  std::string pattern = dir.path() + "\\\\*.txt";
  OS_USER_FILE_HANDLE h = OsUserFindFirstFile(pattern.c_str(), &fd);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_STREQ(fd.cFileName, "a.txt");
  EXPECT_EQ(fd.dwFileAttributes, OS_FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  EXPECT_EQ(fd.nFileSizeHigh, 0u);
  EXPECT_EQ(fd.cAlternateFileName[0], '\0');
  // The record is packed: copy the 64-bit time out before a matcher binds a reference to it.
  const uint64_t written = fd.ftLastWriteTime;
  // Times count 100 ns steps from 1601; the constant is the start of 1970 on that scale.
  EXPECT_GT(written, 116444736000000000ull);  // after 1970
  ASSERT_EQ(OsUserFindNextFile(h, &fd), 1);
  EXPECT_STREQ(fd.cFileName, "b.txt");
  EXPECT_EQ(fd.nFileSizeLow, 2u);
  ASSERT_EQ(OsUserFindNextFile(h, &fd), 1);
  EXPECT_STREQ(fd.cFileName, "c.txt");
  EXPECT_EQ(fd.dwFileAttributes, OS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(OsUserFindNextFile(h, &fd), 0);
  // Asking again after the end gives 0 once more, and the handle remains valid until it is closed.
  EXPECT_EQ(OsUserFindNextFile(h, &fd), 0);
  EXPECT_EQ(OsUserFindClose(h), 1);
}

TEST(FileFind, SkipsDanglingAndVanishedEntries) {
  TempDir dir;
  dir.Write("a", "");
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "b").c_str()), 0);
  // The link points at itself, so following it never reaches a file, although the name is present
  // in the directory.
  ASSERT_EQ(symlink((dir / "c").c_str(), (dir / "c").c_str()), 0);  // a loop
  dir.Write("d", "");
  dir.Write("e", "");
  _WIN32_FIND_DATAA fd;
  OS_USER_FILE_HANDLE h = OsUserFindFirstFile((dir / "*").c_str(), &fd);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_STREQ(fd.cFileName, "a");
  // The search already knows the name "d" but can no longer get its record. Since "e" is still
  // returned, an entry that vanished is skipped and does not end the search.
  ASSERT_EQ(unlink((dir / "d").c_str()), 0);  // removed after the expansion
  EXPECT_EQ(Names(h, fd), (std::vector<std::string>{"a", "e"}));
  OsUserFindClose(h);

  // The first usable match is the first one returned.
  ASSERT_EQ(unlink((dir / "a").c_str()), 0);
  // Now "b" is the first name that matches. It dangles, so the opening call must itself move on
  // past "b" and "c" to "e".
  h = OsUserFindFirstFile((dir / "*").c_str(), &fd);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(Names(h, fd), (std::vector<std::string>{"e"}));
  OsUserFindClose(h);
}

TEST(FileFind, NoUsableMatchGivesInvalidHandle) {
  TempDir dir;
  _WIN32_FIND_DATAA fd;
  errno = 0;
  EXPECT_EQ(OsUserFindFirstFile((dir / "*.none").c_str(), &fd), OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(errno, ENOENT);
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "x.lnk").c_str()), 0);
  // The pattern does match a name here, but a lone dangling link counts as no match.
  EXPECT_EQ(OsUserFindFirstFile((dir / "*.lnk").c_str(), &fd), OS_USER_INVALID_FILE_HANDLE);
  EXPECT_EQ(OsUserFindClose(OS_USER_INVALID_FILE_HANDLE), 0);
  EXPECT_EQ(OsUserFindClose(nullptr), 0);
  EXPECT_EQ(OsUserFindNextFile(nullptr, &fd), 0);
}

TEST(FileFind, FileHandleIsNotASearchHandle) {
  TempDir dir;
  dir.Write("f", "");
  OS_USER_FILE_HANDLE h = OsUserCreateFile((dir / "f").c_str(), OS_GENERIC_READ, 1, nullptr,
                                           OS_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  _WIN32_FIND_DATAA fd;
  errno = 0;
  EXPECT_EQ(OsUserFindNextFile(h, &fd), 0);
  EXPECT_EQ(errno, EINVAL);
  // The refused close leaves the handle usable, as the successful OsUserCloseHandle after it
  // shows.
  EXPECT_EQ(OsUserFindClose(h), 0);
  EXPECT_EQ(OsUserCloseHandle(h), 1);
}
