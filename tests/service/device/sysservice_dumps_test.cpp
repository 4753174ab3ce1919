// Core and crash dumps through index groups 1800-1802, on dump files in a temporary registry
// root whose times the tests set: the newest core dump (top level and runtime "Plc" folders),
// the path limits of its record, and the removal of the oldest dumps of each kind.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "service/device/SysServiceBios.h"

using namespace systest;
namespace fs = std::filesystem;

namespace {

class Dumps : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    boot = root + "/Boot/";
    cores = root + "/Boot/Plc/CoreDump/";
    fs::create_directories(cores);
  }
  // A file whose modification time is `mtime` seconds and access time `atime` (default: the
  // same).
  void Make(const std::string& path, time_t mtime, time_t atime = 0) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "dump";
    timeval tv[2] = {{atime ? atime : mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
  }
  std::vector<uint8_t> Latest(uint64_t limit = 255) {
    std::vector<uint8_t> rec(264, 0);
    std::memcpy(&rec[255], &limit, 8);
    return rec;
  }
  std::vector<uint8_t> Delete(uint32_t keep, uint32_t kind, const std::string& filter = "",
                              bool withFilter = true) {
    std::vector<uint8_t> w(withFilter ? 88 : 8, 0);
    std::memcpy(&w[0], &keep, 4);
    std::memcpy(&w[4], &kind, 4);
    if (withFilter) std::memcpy(&w[8], filter.data(), std::min<size_t>(filter.size(), 80));
    return w;
  }
  static std::string PathOf(const Response& r) {
    return std::string(reinterpret_cast<const char*>(r.data.data()),
                       strnlen(reinterpret_cast<const char*>(r.data.data()),
                               std::min<size_t>(r.data.size(), 255)));
  }
  bool Exists(const std::string& p) { return fs::exists(p); }
  std::string boot, cores;
  TestService s;
};

TEST_F(Dumps, NewestCoreDumpAcrossRuntimeFolders) {
  Make(cores + "a.core", 1000);
  Make(cores + "ignored.txt", 9000);
  Make(cores + "rt1/Plc/b.core", 3000);
  Make(cores + "rt2/Plc/c.core", 2000);
  Make(cores + "rt2/Plc/deeper/d.core", 8000);  // below a runtime's Plc: not searched
  Response r = ReadWrite(s, 1800, 0, 264, Latest());
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 264u);
  EXPECT_EQ(PathOf(r), cores + "rt1/Plc/" + "/b.core");
  EXPECT_EQ(r.data[263], 1);

  Make(cores + "a.core", 4000);
  r = ReadWrite(s, 1800, 0, 264, Latest());
  EXPECT_EQ(PathOf(r), cores + "/a.core");
  EXPECT_EQ(r.data[263], 0);
}

TEST_F(Dumps, PathLimitsAndRequestSizes) {
  Make(cores + "a.core", 1000);
  // The record's length value shortens the text; above the 255-byte field it is clamped.
  Response r = ReadWrite(s, 1800, 0, 264, Latest(10));
  EXPECT_EQ(PathOf(r), (cores + "/a.core").substr(0, 9));
  std::string longName(240, 'x');
  Make(cores + longName + ".core", 2000);
  std::vector<uint8_t> rec = Latest(100000);
  std::memset(&rec[0], 'Q', 255);
  r = ReadWrite(s, 1800, 0, 264, rec);
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.data[254], 0);
  EXPECT_EQ(PathOf(r), (cores + "/" + longName + ".core").substr(0, 254));
  EXPECT_EQ(At<uint64_t>(r.data, 255), 100000u);  // the rest of the record comes back unchanged

  EXPECT_EQ(ReadWrite(s, 1800, 0, 264, std::vector<uint8_t>(263, 0)).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 1800, 0, 263, Latest()).result, 1797u);
}

TEST_F(Dumps, NoCoreDumpAnswers1804) {
  Make(cores + "x.dmp", 1000);
  EXPECT_EQ(ReadWrite(s, 1800, 0, 264, Latest()).result, 1804u);
}

TEST_F(Dumps, OldestCrashDumpsGoByModificationTime) {
  // Access times in the opposite order: they must not decide.
  Make(boot + "one.dmp", 1000, 9000);
  Make(boot + "two.dmp", 2000, 8000);
  Make(boot + "three.dmp", 3000, 7000);
  Make(boot + "keep.core", 10);
  Response r = ReadWrite(s, 1801, 0, 0, Delete(1, 0));
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(Exists(boot + "one.dmp"));
  EXPECT_FALSE(Exists(boot + "two.dmp"));
  EXPECT_TRUE(Exists(boot + "three.dmp"));
  EXPECT_TRUE(Exists(boot + "keep.core"));
  // Nothing beyond the number to keep: nothing removed.
  EXPECT_EQ(ReadWrite(s, 1802, 0, 0, Delete(5, 0)).result, 0u);
  EXPECT_TRUE(Exists(boot + "three.dmp"));
}

TEST_F(Dumps, CoreDumpsWithFilterAndWholeRuntimeFolders) {
  Make(cores + "old_app.core", 1000);
  Make(cores + "new_app.core", 5000);
  Make(cores + "old_other.core", 500);
  Make(cores + "rtA/Plc/x_app.core", 2000);
  Make(cores + "rtA/Plc/project.tpy", 2000);
  Make(cores + "rtB/Plc/y_app.core", 6000);
  ASSERT_EQ(ReadWrite(s, 1801, 0, 0, Delete(2, 1, "_app")).result, 0u);
  EXPECT_FALSE(Exists(cores + "old_app.core"));
  EXPECT_FALSE(Exists(cores + "rtA"));  // the runtime's folder goes with everything in it
  EXPECT_TRUE(Exists(cores + "new_app.core"));
  EXPECT_TRUE(Exists(cores + "rtB/Plc/y_app.core"));
  EXPECT_TRUE(Exists(cores + "old_other.core"));  // does not match the filter
}

TEST_F(Dumps, CallStackDumpsOnlyAndTheFilterOnlyFromFullRecords) {
  Make(cores + "a_CallStackDump.core", 1000);
  Make(cores + "b_CallStackDump.core", 2000);
  Make(cores + "c.core", 100);
  ASSERT_EQ(ReadWrite(s, 1801, 0, 0, Delete(1, 2)).result, 0u);
  EXPECT_FALSE(Exists(cores + "a_CallStackDump.core"));
  EXPECT_TRUE(Exists(cores + "b_CallStackDump.core"));
  EXPECT_TRUE(Exists(cores + "c.core"));
  // An 8-byte request carries no filter; 80 filter bytes without a NUL are bounded.
  std::vector<uint8_t> w = Delete(0, 1, std::string(80, 'z'));
  w.push_back(0);  // 89 bytes: the filter is not taken
  ASSERT_EQ(ReadWrite(s, 1801, 0, 0, w).result, 0u);
  EXPECT_FALSE(Exists(cores + "c.core"));
  Make(cores + "d.core", 100);
  ASSERT_EQ(ReadWrite(s, 1801, 0, 0, Delete(0, 1, std::string(80, 'z'))).result, 0u);
  EXPECT_TRUE(Exists(cores + "d.core"));
}

TEST_F(Dumps, RequestErrors) {
  EXPECT_EQ(ReadWrite(s, 1801, 0, 0, Delete(1, 3)).result, 1803u);
  EXPECT_EQ(ReadWrite(s, 1802, 0, 0, std::vector<uint8_t>(7, 0)).result, 1797u);
  // An empty directory lists nothing; one that is missing cannot be listed.
  EXPECT_EQ(ReadWrite(s, 1801, 0, 0, Delete(0, 1, "", false)).result, 0u);
  fs::remove_all(cores);
  EXPECT_EQ(ReadWrite(s, 1801, 0, 0, Delete(0, 1)).result, 1804u);
}

}  // namespace
