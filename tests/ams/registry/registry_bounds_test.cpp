// The registry's bounds on the nesting depth and size of its file: a file beyond them is refused
// as a malformed one is (at start-up, and when another process wrote it), the refused file stays
// as it was, and the registry never makes a file that it would refuse itself.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ams/RegistryTestRoot.h"
#include "ams/registry/MvXmlRegistry.h"
#include "platform/OsUserClock.h"
#include "tests/TestSignal.h"

namespace {

// A registry file whose HKLM holds `levels` keys, each inside the one before.
std::string NestedKeys(unsigned levels) {
  std::string s = "<MvRegistry><Key Name=\"HKLM\">";
  for (unsigned i = 0; i < levels; ++i) s += "<Key Name=\"k\">";
  for (unsigned i = 0; i < levels; ++i) s += "</Key>";
  return s + "</Key></MvRegistry>";
}

// A key path of `levels` components below HKLM.
std::string DeepPath(unsigned levels) {
  std::string p = "k";
  for (unsigned i = 1; i < levels; ++i) p += "\\k";
  return p;
}

// Runs `start` (which creates the registry object) on a thread and waits for it within a bound:
// a registry that works in proportion to the depth squared would not come back at all.
void StartsWithinBound(void (*start)()) {
  MvTestSignal done;
  std::thread t([&] {
    start();
    done.Raise();
  });
  if (!done.WaitFor(1, std::chrono::seconds(120))) {
    ADD_FAILURE() << "the registry did not start within the bound";
    std::abort();  // the start is still running over this test's state
  }
  t.join();
}

class RegistryBounds : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    RegistryTraceText().clear();
    MvRegistrySetTraceOutput(RegistryTraceCapture);
  }
  std::string& trace = RegistryTraceText();
};

// A file of 100,000 nested keys and one just past the size bound (sparse: nothing to read): with
// write access each is moved aside byte for byte and the registry starts from its defaults, saving
// its own file; without, the file stays where it is and no save touches it.
TEST_F(RegistryBounds, FileBeyondTheBoundsIsRefusedAtStartUpAndKeptAsItWas) {
  const std::string deep = NestedKeys(100000);
  struct Case {
    const char* what;
    bool large;
    const char* why;
  } cases[] = {
      {"deep", false, "keys nested deeper than the registry allows, 64 levels at most"},
      {"large", true, "larger than the registry file may be"},
  };
  for (const Case& c : cases) {
    for (bool write : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (write ? ", with write access" : ", read-only"));
      RegistryReInit();
      trace.clear();
      std::error_code ec;
      std::filesystem::remove(root + "/MvRegistry.bak", ec);
      WriteFile(File(), c.large ? "<MvRegistry>" : deep);
      if (c.large) {
        ASSERT_EQ(truncate(File().c_str(), kMvRegFileMaxSize + 1), 0);
      }
      const std::string before = ReadFile(File());
      StartsWithinBound(write ? +[] { ASSERT_NE(RegistryEnableWriteAccess(), nullptr); } : +[] {
        HKEY k = nullptr;  // the first call makes a read-only registry
        if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, KEY_READ, &k) == 0) OsRegCloseKey(k);
      });
      EXPECT_NE(trace.find("Failed to load Morvane registry("), std::string::npos) << trace;
      EXPECT_NE(trace.find("Morvane registry file " + File() + " could not be " +
                           (write ? "parsed (" : "read (") + c.why),
                std::string::npos)
          << trace;
      // A set and a flush: saved into a new file with write access, refused without.
      HKEY k = nullptr;
      DWORD v = 7;
      LONG created = OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\After", 0, nullptr, 0, 0,
                                       nullptr, &k, nullptr);
      LONG set = created == 0
                     ? OsRegSetValueExA(k, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4)
                     : created;
      LONG flushed = OsRegFlushKey(HKEY_LOCAL_MACHINE);
      if (k) OsRegCloseKey(k);
      if (write) {
        EXPECT_EQ(set, 0);
        EXPECT_EQ(flushed, 0);
        EXPECT_EQ(ReadFile(root + "/MvRegistry.bak"), before);
        EXPECT_EQ(FileValue("/Key[@Name='Software']/Key[@Name='After']", "v"), "7");
        EXPECT_EQ(FileValue("/Key[@Name='Ident']", "DeviceType"), "MV/BSD");
      } else {
        EXPECT_TRUE(set != 0 || flushed != 0);
        EXPECT_EQ(ReadFile(File()), before);
        EXPECT_NE(access((root + "/MvRegistry.bak").c_str(), F_OK), 0);
      }
    }
  }
}

// A file that another process turned into a deep nest is not taken in, and no save of this
// process replaces it: the changes stay pending, the document in memory stays as it was.
TEST_F(RegistryBounds, FileMadeDeepElsewhereIsNeitherReadNorOverwritten) {
  OsUserTestClockScope clock;
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  HKEY k = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\P", 0, nullptr, 0, 0, nullptr, &k,
                              nullptr),
            0);
  DWORD v = 1;
  ASSERT_EQ(OsRegSetValueExA(k, "own", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  const std::string deep = NestedKeys(100000);
  WriteFile(File(), deep);
  OsUserTestClockAdvance(120);
  EXPECT_EQ(QueryDword(k, "own"), 1u);
  v = 2;
  ASSERT_EQ(OsRegSetValueExA(k, "pending", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  EXPECT_EQ(OsRegFlushKey(k), 29);
  EXPECT_EQ(ReadFile(File()), deep);
  EXPECT_NE(trace.find("Failed to read the changed Morvane registry file\n"), std::string::npos);
  EXPECT_NE(trace.find("Skipped a registry save, the file could not be read\n"), std::string::npos);
  OsRegCloseKey(k);
}

// Keys nest as deep as a file may hold them and no deeper, so that every saved file reads back;
// a save that would make a file larger than the registry reads is refused with the change kept.
TEST_F(RegistryBounds, RegistryMakesNoFileItWouldRefuse) {
  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  HKEY k = nullptr;
  // HKLM is the first level.
  EXPECT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, DeepPath(kMvRegMaxKeyDepth).c_str(), 0, nullptr,
                              0, 0, nullptr, &k, nullptr),
            87);
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, DeepPath(kMvRegMaxKeyDepth - 1).c_str(), 0,
                              nullptr, 0, 0, nullptr, &k, nullptr),
            0);
  HKEY below = nullptr;
  EXPECT_EQ(OsRegCreateKeyExA(k, "k", 0, nullptr, 0, 0, nullptr, &below, nullptr), 87);
  const std::string multi = std::string("a") + '\0' + "b" + '\0' + '\0';
  ASSERT_EQ(OsRegSetValueExA(k, "m", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                             static_cast<DWORD>(multi.size())),
            0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  OsRegCloseKey(k);
  RegistryReInit();
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath(kMvRegMaxKeyDepth - 1).c_str(), 0,
                            KEY_READ, &k),
            0);
  char buf[8];
  DWORD size = sizeof(buf);
  EXPECT_EQ(OsRegQueryValueExA(k, "m", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), 0);
  EXPECT_EQ(std::string(buf, size), multi);
  OsRegCloseKey(k);
  RegistryReInit();

  ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Big", 0, nullptr, 0, 0, nullptr, &k,
                              nullptr),
            0);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  const std::string before = ReadFile(File());
  // Two hexadecimal digits a byte: the file would pass the bound.
  const std::string data(kMvRegFileMaxSize / 2 + 1024, '\x5A');
  trace.clear();
  ASSERT_EQ(OsRegSetValueExA(k, "b", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
            0);
  EXPECT_EQ(OsRegFlushKey(k), 29);
  EXPECT_EQ(ReadFile(File()), before);
  EXPECT_NE(trace.find("Failed to write the Morvane registry file (larger than"),
            std::string::npos)
      << trace;
  // Once the value is gone, the file is written again.
  ASSERT_EQ(OsRegDeleteValueA(k, "b"), 0);
  EXPECT_EQ(OsRegFlushKey(k), 0);
  OsRegCloseKey(k);
}

}  // namespace
