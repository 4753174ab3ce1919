// File helpers: ADS path kinds and payloads resolved against a temporary registry root (names
// that try to leave their directory included), separator normalisation, and the file and
// directory operations on real files; a file replaced through a new file beside it keeps its
// content and mode until the new one is whole and in place.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/sysfile/MvSysFile.h"
#include "platform/OsUserFault.h"

namespace {

namespace fs = std::filesystem;
using namespace MvSysFile;

// Runs the MvSysFile helpers against a registry root that the fixture prepares anew for each test.
// SetUp stores two user paths, so path resolution can be compared as plain strings, while the file
// and directory tests work on real entries below R and check the disk as well as the returned
// value. Within one test the steps build on each other: a file left, moved or removed by one line
// is the precondition of a later one, so lines cannot be reordered freely.
class SysFile : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    // A fatal ASSERT in SetUp keeps the test body from running, so a broken registry shows up here
    // and not as a string of wrong paths.
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    R = root;
    CMvOsRegKey k;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    // One value ends in a slash and the other does not; both must later resolve with exactly one
    // separator, "/u1/f" and "/u9/f". The stored size counts the terminating null, so "/u1" is
    // written as 4 bytes.
    for (auto [name, value] : {std::pair{"UserPath1", "/u1"}, std::pair{"UserPath9", "/u9/"}})
      ASSERT_EQ(OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                 static_cast<DWORD>(strlen(value) + 1)),
                0);
  }
  // Returns code and path together. The path starts out empty, and callers compare it only where
  // success is expected.
  std::pair<int, std::string> Resolve(uint32_t kind, const std::string& name) {
    fs::path p;
    int rc = ResolveOpenPathString(kind, name, p);
    return {rc, p.string()};
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call looks at it. Existing files are truncated and missing parent directories are not
  // created.
  void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // proves that the file exists.
  std::string Read(const fs::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string R;
};

// Kinds 11 to 19 stand for user paths 1 to 9, the kind minus 10: kind 19 gives UserPath9. Kinds 0
// and 1 take the name as the whole path, with 1 also expanding the placeholder. Kind 3 has an
// error code of its own, kInvalidOffset, where the other failing kinds give kNotFound.
TEST_F(SysFile, KindsResolveBelowTheirDirectories) {
  struct Case {
    uint32_t kind;
    std::string name;
    int rc;
    std::string path;
  } cases[] = {
      {2, "Port_851", 0, R + "/Boot/Port_851.bootprj"},
      {3, "x", kInvalidOffset, ""},
      {4, "CurrentConfig.xml", 0, R + "/Boot/CurrentConfig.xml"},
      {5, "a/b.txt", 0, R + "/Target/a/b.txt"},
      {6, "c.xml", 0, R + "/Config/c.xml"},
      {7, "bin", 0, R + "/bin"},
      {8, "r", 0, R + "/Repository/r"},
      {9, "x", kNotFound, ""},
      {10, "d", 0, R + "/d"},
      {11, "f", 0, "/u1/f"},
      {19, "f", 0, "/u9/f"},
      {12, "f", kNotFound, ""},  // user path 2 is not configured
      {20, "x", kNotFound, ""},
      {0xFFFF, "x", kNotFound, ""},
      {0, "/etc/given/whole", 0, "/etc/given/whole"},
      {1, "%MV_TARGETPATH%x.txt", 0, R + "/Target/x.txt"},
  };
  for (const Case& c : cases) {
    auto [rc, path] = Resolve(c.kind, c.name);
    EXPECT_EQ(rc, c.rc) << c.kind << " " << c.name;
    // The empty paths in the failing rows are only fillers; what the call leaves in the path on an
    // error is not pinned down.
    if (c.rc == 0) {
      EXPECT_EQ(path, c.path) << c.kind;
    }
  }
}

TEST_F(SysFile, NamesMayNotLeaveTheirDirectory) {
  // Any whole ".." component is refused, even where the result would stay inside, as with "x/../y"
  // or "a/..". Backslashes count as separators for this check.
  for (const char* name :
       {"../../etc/shadow", "..", "a/../../b", "a/..", "a\\..\\..\\etc", "/../x", "x/../y"}) {
    EXPECT_EQ(Resolve(5, name).first, kNotFound) << name;
    // Kind 2 appends ".bootprj", which would turn ".." into the ordinary name "...bootprj". The
    // refusal expected here therefore needs the check to look at the name before the suffix is
    // added.
    EXPECT_EQ(Resolve(2, name).first, kNotFound) << name;
  }
  // A leading separator is dropped: the name stays below the directory.
  EXPECT_EQ(Resolve(5, "/etc/shadow").second, R + "/Target/etc/shadow");
  // The literal holds two backslashes; the whole leading run is dropped, not just one character.
  EXPECT_EQ(Resolve(5, "\\\\etc").second, R + "/Target/etc");
  // Dots that are not a whole ".." component are ordinary names.
  EXPECT_EQ(Resolve(5, "..a/b..").second, R + "/Target/..a/b..");
  // A single dot component is harmless and stays in the result as written; the path is not
  // otherwise simplified.
  EXPECT_EQ(Resolve(5, "./x").second, R + "/Target/./x");
}

TEST_F(SysFile, PayloadsAndTwoNamePayloads) {
  fs::path p, q;
  // The length is that of the name without a terminator: a\b.txt has 7 characters. The last
  // argument decides whether backslashes become slashes, as the next pair of calls shows.
  EXPECT_EQ(ResolveOpenPathString(5, 7, "a\\b.txt", true, p, true), 0);
  EXPECT_EQ(p.string(), R + "/Target/a/b.txt");
  EXPECT_EQ(ResolveOpenPathString(5, 7, "a\\b.txt", true, p, false), 0);
  EXPECT_EQ(p.string(), R + "/Target/a\\b.txt");
  // The name ends at the first null inside the payload, so of these ten bytes only "ab" counts.
  // The array has no terminator at its end.
  const char ten[10] = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  EXPECT_EQ(ResolveOpenPathString(5, 10, ten, true, p, false), 0);
  EXPECT_EQ(p.string(), R + "/Target/ab");

  // Two names share one payload, divided by a null. The second needs no terminator because the
  // length bounds it: x, null, y makes 3 bytes.
  EXPECT_EQ(ResolveOpenPathString(5, 3, "x\0y", true, p, q, false), 0);
  EXPECT_EQ(p.string(), R + "/Target/x");
  EXPECT_EQ(q.string(), R + "/Target/y");
  // Both names must be present: here and in the next call the payload ends with the dividing null,
  // so the second name is empty. Without any null there is no second name at all.
  EXPECT_EQ(ResolveOpenPathString(5, 2, "x\0", true, p, q, false), kInvalidData);
  EXPECT_EQ(ResolveOpenPathString(5, 3, "xy\0", true, p, q, false), kInvalidData);
  EXPECT_EQ(ResolveOpenPathString(5, 4, "abcd", true, p, q, false), kInvalidData);
  // The second name is held to the same directory rule as the first. The length 8 takes in the
  // literal's own terminator.
  EXPECT_EQ(ResolveOpenPathString(5, 8, "ok\0../x", true, p, q, false), kNotFound);
  // The kind's own error comes through although the payload is well formed.
  EXPECT_EQ(ResolveOpenPathString(3, 3, "x\0y", true, p, q, false), kInvalidOffset);
  // This form returns the cleaned name alone, without the directory of its kind.
  EXPECT_EQ(AdsPathToAnsi(5, "a\\\\b", true), "a/b");
}

TEST(SysFileText, NormalizeSeparators) {
  struct Case {
    std::string in, out;
  } cases[] = {{"\\\\.\\COM1", "\\\\.\\COM1"}, {"a\\\\b//c", "a/b/c"}, {"//x", "/x"}, {"", ""}};
  for (const Case& c : cases) {
    std::string s = c.in;
    NormalizePathSeparator(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  // Appending twice adds one slash only. An empty string stays empty, since a lone slash would
  // turn "no directory" into the root.
  std::string s = "dir";
  AppendPathSeparator(s);
  AppendPathSeparator(s);
  EXPECT_EQ(s, "dir/");
  s.clear();
  AppendPathSeparator(s);
  EXPECT_EQ(s, "");
}

TEST_F(SysFile, CopyMoveRenameRemove) {
  fs::path a = R + "/a.txt", b = R + "/b.txt", d = R + "/dir";
  Write(a, "A");
  Write(b, "B");
  fs::create_directory(d);
  EXPECT_FALSE(FileCopy(a, b, false));  // existing target, no overwrite: both unchanged
  EXPECT_EQ(Read(a), "A");
  EXPECT_EQ(Read(b), "B");
  EXPECT_FALSE(FileCopy(a, d, true));  // directory target
  EXPECT_FALSE(FileCopy(d, R + "/x", true));
  EXPECT_FALSE(FileCopy(R + "/missing", R + "/x", true));
  EXPECT_TRUE(FileCopy(a, b, true));
  EXPECT_EQ(Read(b), "A");
  // This c.txt is the existing target that the FileMove calls further down need.
  EXPECT_TRUE(FileCopy(a, R + "/c.txt", false));

  EXPECT_FALSE(FileRename(a, b));  // target exists
  EXPECT_TRUE(FileRename(a, R + "/r.txt"));
  EXPECT_FALSE(FileExists(a));
  EXPECT_TRUE(FileExists(R + "/r.txt"));

  // An empty source and an empty target are both turned away with kBadPathName.
  EXPECT_EQ(SafeRenameFile("", b, false), kBadPathName);
  EXPECT_EQ(SafeRenameFile(b, "", false), kBadPathName);
  // The refused rename must leave r.txt in place, because the next line renames it successfully.
  EXPECT_NE(SafeRenameFile(R + "/r.txt", b, false), 0);  // no replacing without the flag
  EXPECT_EQ(SafeRenameFile(R + "/r.txt", b, true), 0);
  // Last errors come in the controller's numbering: ENAMETOOLONG is 63 there, 36 here.
  std::string tooLong = R + "/" + std::string(300, 'n');
  // The 300 characters form one path component, above Linux's limit of 255 bytes. The failed call
  // leaves b where it is for the moves below.
  EXPECT_EQ(SafeRenameFile(b, tooLong, false), 63);
  int err = 0;
  EXPECT_FALSE(MakeDirectory(tooLong, err));
  EXPECT_EQ(err, 63);
  EXPECT_FALSE(FileMove(b, R + "/c.txt", 0));
  EXPECT_TRUE(FileMove(b, R + "/c.txt", OS_MOVEFILE_REPLACE_EXISTING));

  EXPECT_FALSE(FileRemove(d));  // a directory is not removed here
  EXPECT_TRUE(FileRemove(R + "/c.txt"));
  // Removing a file that is already gone counts as failure, and the same holds for FileDelete.
  EXPECT_FALSE(FileRemove(R + "/c.txt"));
  Write(R + "/del.txt", "x");
  EXPECT_TRUE(FileDelete(R + "/del.txt"));
  EXPECT_FALSE(FileDelete(R + "/del.txt"));
  // Masked, because other attribute bits may be set alongside the directory bit.
  EXPECT_EQ(FileGetAttributes(d) & OS_FILE_ATTRIBUTE_DIRECTORY, OS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(FileGetAttributes(R + "/nothing"), OS_INVALID_FILE_ATTRIBUTES);
}

TEST_F(SysFile, ReplaceGivesTheNameOnlyToAWholeNewFile) {
  const fs::path dir = R + "/replace", target = dir / "t.bin";
  fs::create_directory(dir);
  // Lists the whole directory, so a new file left behind beside the target would be noticed.
  auto names = [&] {
    std::set<std::string> n;
    for (const auto& e : fs::directory_iterator(dir)) n.insert(e.path().filename().string());
    return n;
  };
  // The field fills is what the callback returns, and renameFails makes the final rename fail with
  // EIO. The last row has no fault at all: the existing name alone stops the move.
  struct Case {
    const char* what;
    bool fills;
    bool renameFails;
    bool replaceExisting;
    ReplaceResult result;
  } cases[] = {
      {"filled", true, false, true, ReplaceResult::kDone},
      {"filling failed", false, false, true, ReplaceResult::kNotWritten},
      {"the move failed", true, true, true, ReplaceResult::kNotMoved},
      {"the name is taken and may not be replaced", true, false, false, ReplaceResult::kNotMoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Content and mode are set again in each round, since the first round leaves "part" in the
    // target. The explicit chmod makes the mode independent of the umask.
    Write(target, "old");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    if (c.renameFails) OsUserFaultArm(OS_FAULT_RENAME, 1, EIO);
    ReplaceResult r = FileReplace(
        target,
        [&](const fs::path& newFile) {
          // Bytes are written even when the callback goes on to report failure, so a partly filled
          // file really exists and has to be cleaned up.
          Write(newFile, "part");
          return c.fills;
        },
        c.replaceExisting);
    // Disarmed in every round, armed or not, so that a fault cannot carry over into the next one.
    OsUserFaultDisarm(OS_FAULT_RENAME);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(Read(target), c.result == ReplaceResult::kDone ? "part" : "old");
    // On success the file under this name is a new one, so 0640 here means the old mode was
    // carried over to it.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(names(), std::set<std::string>{"t.bin"});
  }
  // A link is followed: the file it names is replaced and the link stays.
  fs::create_symlink(target, dir / "link");
  EXPECT_EQ(FileReplace(dir / "link", [&](const fs::path& f) { Write(f, "via link"); return true; }),
            ReplaceResult::kDone);
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(Read(target), "via link");
  // A copy onto itself is refused and leaves the file as it was.
  EXPECT_FALSE(FileCopy(target, dir / "link", true));
  EXPECT_EQ(Read(target), "via link");
}

TEST_F(SysFile, Directories) {
  std::string base = R + "/a";
  // A trailing separator must not ask for an extra, nameless level.
  EXPECT_TRUE(MakeDirectoryRecursive(base + "/b/c/"));
  EXPECT_TRUE(fs::is_directory(base + "/b/c"));
  EXPECT_TRUE(MakeDirectoryRecursive(base + "/b/c"));  // exists already
  Write(R + "/file", "x");
  // A regular file in the middle of the path stops the creation.
  EXPECT_FALSE(MakeDirectoryRecursive(R + "/file/sub"));
  EXPECT_FALSE(MakeDirectoryRecursive(""));

  // Starts at -1, so both EEXIST and the later 0 must have been stored by the call.
  int err = -1;
  EXPECT_FALSE(MakeDirectory(base, err));
  EXPECT_EQ(err, EEXIST);
  EXPECT_TRUE(MakeDirectory(R + "/new", err));
  EXPECT_EQ(err, 0);

  EXPECT_FALSE(DeleteDirectory(base));  // not empty
  EXPECT_TRUE(DeleteDirectory(R + "/new"));
  EXPECT_FALSE(DeleteDirectory(R + "/file"));
  Write(base + "/b/c/f.txt", "x");
  // The recursive form also insists on a directory and does not delete a plain file.
  EXPECT_FALSE(DeleteDirectoryRecursive(R + "/file"));
  EXPECT_TRUE(DeleteDirectoryRecursive(base));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_TRUE(FlushDrive(R));
}

TEST_F(SysFile, DeleteDirectoryRecursiveReportsWhatCouldNotBeRemoved) {
  // A read-only directory keeps its entry; as root the removal runs in a child that has dropped
  // to an ordinary user, since root may remove it anyway.
  std::string base = R + "/ro";
  fs::create_directories(base + "/locked");
  Write(base + "/locked/f", "x");
  // Removing an entry needs write permission on its directory, not on the file, so 0555 on the
  // directory is what protects f.
  chmod((base + "/locked").c_str(), 0555);
  bool asRoot = geteuid() == 0;
  if (asRoot) {
    // The child must own everything, so that the mode of the locked directory is the only obstacle
    // to the removal.
    for (auto& p : {R, base, base + "/locked", base + "/locked/f"})
      ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
  }
  // Without root nothing is forked: pid is 0 and the test process itself takes the first branch.
  pid_t pid = asRoot ? fork() : 0;
  if (pid == 0) {
    // The group goes first, because after setuid the process may no longer change it.
    bool dropped = !asRoot || (setgid(65534) == 0 && setuid(65534) == 0);
    bool result = DeleteDirectoryRecursive(base);
    // The child leaves through _exit so that it does not run the fixture's teardown on files the
    // parent still needs. Code 2 means the user could not be changed, 1 that the removal claimed
    // success, 0 the expected refusal.
    if (asRoot) _exit(!dropped ? 2 : result ? 1 : 0);
    EXPECT_FALSE(result);
  } else {
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_TRUE(fs::exists(base + "/locked/f"));
  // Write permission is given back so that the tree can be removed after all.
  chmod((base + "/locked").c_str(), 0755);
  EXPECT_TRUE(DeleteDirectoryRecursive(base));
}

TEST_F(SysFile, FindFilesMatchesWholeNamesOfRegularFiles) {
  std::string dir = R + "/find";
  // The entries differ from a match in one way each: a directory with a fitting name, a fitting
  // part followed by more text, and other letter case. The link to a regular file does count.
  fs::create_directories(dir + "/sub.txt");
  Write(dir + "/a.txt", "");
  Write(dir + "/b.txt.bak", "");
  Write(dir + "/c.TXT", "");
  fs::create_symlink(dir + "/a.txt", dir + "/link.txt");
  // The entry already in the list must survive, which shows that results are appended.
  std::list<fs::path> list{"first"};
  FindFiles(list, dir, std::regex(".*\\.txt"));
  std::vector<std::string> names;
  for (auto& p : list) names.push_back(p.filename().string());
  // Directory order is not defined, so the found names are sorted; the first entry is left out to
  // keep its place.
  std::sort(names.begin() + 1, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"first", "a.txt", "link.txt"}));
  list.clear();
  // A missing directory adds nothing and throws nothing.
  FindFiles(list, R + "/none", std::regex(".*"));
  EXPECT_TRUE(list.empty());
}

TEST_F(SysFile, OpenFunctionsNormaliseAndPosition) {
  Write(R + "/o.txt", "hello");
  // The two backslashes must become one separator for the file to be found. In "a+" mode the first
  // read is expected at the start of the file, hence 'h'.
  FILE* f = os_fopen((R + "\\\\o.txt").c_str(), "a+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fgetc(f), 'h');
  fclose(f);
  f = FileOpen(R + "/o.txt", "r");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // OS_CREATE_NEW requires that n.txt does not exist yet. It is then the single match for the
  // search below, so FileFindNext finds nothing more.
  OS_USER_FILE_HANDLE h = FileCreate(R + "/n.txt", OS_GENERIC_WRITE, 0, nullptr, OS_CREATE_NEW,
                                     OS_FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, OS_USER_INVALID_FILE_HANDLE);
  OsUserCloseFile(h);
  _WIN32_FIND_DATAA data{};
  OS_USER_FILE_HANDLE s = FileFindFirst(R + "/n.*", data, 0);
  ASSERT_NE(s, OS_USER_INVALID_FILE_HANDLE);
  EXPECT_STREQ(data.cFileName, "n.txt");
  EXPECT_FALSE(FileFindNext(s, data, 0));
  OsUserFindClose(s);
}

}  // namespace
