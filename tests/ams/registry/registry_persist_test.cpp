// Persistence of one registry object against a file that changes under it: reload after another
// writer, a broken or removed file, a lock held elsewhere, and merging on save.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsUserClock.h"

namespace {

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Moves the test clock past the window in which the registry neither saves nor looks at its file.
void PassWindow() { OsUserTestClockAdvance(120); }

class RegistryPersist : public RegistryKeyP {
 protected:
  RegistryPersist() : RegistryKeyP("own") {}
  OsUserTestClockScope clock_;
  // Changes the file as another process would: edits one DW value in place.
  void ExternalSet(const char* name, const char* text) {
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(File().c_str()));
    pugi::xml_node k = d.select_node("//Key[@Name='P']").node();
    ASSERT_TRUE(k);
    pugi::xml_node v = k.append_child("Value");
    v.append_attribute("Name") = name;
    v.append_attribute("Type") = "DW";
    v.text() = text;
    ASSERT_TRUE(d.save_file((File() + ".other").c_str(), "\t"));
    ASSERT_EQ(rename((File() + ".other").c_str(), File().c_str()), 0);
  }
};

TEST_F(RegistryPersist, SeesAnotherWriterAfterTheWindowAndMergesOnSave) {
  ExternalSet("theirs", "7");
  PassWindow();
  EXPECT_EQ(QueryDword(key, "theirs"), 7u);
  // Own pending change plus a newer foreign write: the save keeps both.
  PassWindow();
  ASSERT_EQ(Set("mine", 3), 0);  // saved at once (window passed)
  ExternalSet("later", "9");
  ASSERT_EQ(Set("mine", 4), 0);  // within the window: stays pending
  ASSERT_EQ(OsRegFlushKey(key), 0);
  EXPECT_EQ(Value("later"), "9");
  EXPECT_EQ(Value("mine"), "4");
  EXPECT_EQ(QueryDword(key, "later"), 9u);
}

TEST_F(RegistryPersist, BrokenFileKeepsDocumentAndSkipsSaves) {
  WriteFile(File(), "<MvRegistry><broken");
  PassWindow();
  EXPECT_EQ(QueryDword(key, "own"), 1u);
  ASSERT_EQ(Set("pending", 5), 0);
  EXPECT_EQ(OsRegFlushKey(key), 29);
  PassWindow();
  EXPECT_EQ(QueryDword(key, "own"), 1u);
  EXPECT_EQ(Count(trace, "Failed to read the changed Morvane registry file\n"), 1u);
  EXPECT_GE(Count(trace, "Skipped a registry save, the file could not be read\n"), 1u);
  EXPECT_EQ(ReadFile(File()), "<MvRegistry><broken");
  // Readable again: the pending change is merged into it.
  WriteFile(File(), "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"Other\"/></Key></MvRegistry>");
  PassWindow();
  EXPECT_EQ(OsRegFlushKey(key), 0);
  EXPECT_EQ(Value("pending"), "5");
  EXPECT_NE(ReadFile(File()).find("<Key Name=\"Other\""), std::string::npos);
}

TEST_F(RegistryPersist, RemovedFileIsWrittenWholeAgain) {
  ASSERT_EQ(unlink(File().c_str()), 0);
  PassWindow();
  ASSERT_EQ(Set("after", 2), 0);
  ASSERT_EQ(OsRegFlushKey(key), 0);
  EXPECT_EQ(Value("own"), "1");
  EXPECT_EQ(Value("after"), "2");
  EXPECT_EQ(FileValue("/Key[@Name='Ident']", "DeviceType"), "MV/BSD");
  EXPECT_NE(access((File() + ".tmp").c_str(), F_OK), 0);
}

TEST_F(RegistryPersist, LockHeldElsewhereFailsTheSaveAndKeepsChanges) {
  int fd = open((File() + ".lock").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u) << "lock file must not be writable by others";
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  PassWindow();
  ASSERT_EQ(Set("held", 8), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(OsRegFlushKey(key), 29);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  EXPECT_EQ(Value("held"), "<none>");
  flock(fd, LOCK_UN);
  close(fd);
  EXPECT_EQ(OsRegFlushKey(key), 0);
  EXPECT_EQ(Value("held"), "8");
}

TEST_F(RegistryPersist, ClearedKeyAndDeletedKeyMerge) {
  HKEY sub = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(key, "Gone", 0, nullptr, 0, 0, nullptr, &sub, nullptr), 0);
  OsRegCloseKey(sub);
  ASSERT_EQ(OsRegFlushKey(key), 0);
  // Another process adds a sub-key; this one empties the key before it has reloaded.
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(File().c_str()));
  d.select_node("//Key[@Name='P']").node().append_child("Key").append_attribute("Name") = "New";
  ASSERT_TRUE(d.save_file(File().c_str(), "\t"));
  ASSERT_EQ(OsRegDeleteTreeA(key, nullptr), 0);
  ASSERT_EQ(OsRegFlushKey(key), 0);
  std::string file = ReadFile(File());
  EXPECT_EQ(file.find("\"New\""), std::string::npos);
  EXPECT_EQ(file.find("\"Gone\""), std::string::npos);
  EXPECT_NE(file.find("<Key Name=\"P\" />"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(RegistryPersist, KeyDeletedElsewhereReappearsWithTheNewValueOnly) {
  ASSERT_EQ(Set("own", 3), 0);
  ASSERT_EQ(OsRegFlushKey(key), 0);  // a save counts as a file check: the window starts now
  pugi::xml_document d;
  ASSERT_TRUE(d.load_file(File().c_str()));
  pugi::xml_node p = d.select_node("//Key[@Name='P']").node();
  p.parent().remove_child(p);
  ASSERT_TRUE(d.save_file(File().c_str(), "\t"));
  // Within the window since the last file check: this process has not reloaded yet.
  ASSERT_EQ(Set("b", 2), 0);
  ASSERT_EQ(OsRegFlushKey(key), 0);
  EXPECT_EQ(Value("b"), "2");
  EXPECT_EQ(Value("own"), "<none>");
  EXPECT_EQ(QueryDword(key, "own"), 0xDEADBEEFu) << "the own document follows the merged file";
}

}  // namespace
