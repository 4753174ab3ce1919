// Boot-project archive (index group 148) from a project tree in a temporary boot folder: the
// entries of each option combination, their deflated contents (read back with python3's zipfile
// and compared with the files byte for byte), archive paths relative to the boot folder and as
// given, and the requests refused before a worker starts.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;
namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs a command and returns its standard output.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Checks every entry of the archive against the file of the same name below base; one line per
// entry: "name method no-time content-same" (minizip stores the all-zero time record as
// 1980-01-00 00:00:00).
const char kCheck[] = R"(
import sys, zipfile, os
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    same = open(os.path.join(sys.argv[2], i.filename), 'rb').read() == z.read(i.filename)
    print(i.filename, i.compress_type, i.date_time == (1980, 1, 0, 0, 0, 0), same)
)";

class Archive : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    if (boot.back() != '/') boot += '/';
    Put(boot + "CurrentConfig.xml", "<MvBootProject/>");
    Put(boot + "CurrentConfig.mvzip", RandomBytes(100, 1));
    Put(boot + "CurrentConfig/Devices.xml", "<Devices/>");
    Put(boot + "CurrentConfig/Io/Map.bin", RandomBytes(3000, 2));
    Put(boot + "Plc/Port_851.app", RandomBytes(40000, 3));  // several chunks
    Put(boot + "Plc/Chunk.bin", RandomBytes(16384, 4));     // exactly one chunk
    Put(boot + "Plc/Empty.txt", "");
    Put(boot + "Plc/CoreDump/core.1", "core");
    Put(boot + "Plc/Port_852/CoreDump/core.2", "core");
    Put(boot + "Plc/Port_852/Retain.bin", "retain");
    Put(boot + "crash1.dmp", "dump");
    Put(boot + "notes.txt", "not archived");
    Put(boot + "Repository/Lib/v1.lib", "library");
    Put(boot + "Other/skip.txt", "not archived");
    fs::create_directories(boot + "backup");
  }

  // Sends a request and waits for the worker's answer.
  Response Request(const std::vector<uint8_t>& data) {
    size_t before = Count();
    s.AdsReadWriteInd(Peer(), 9, 148, 0, 0, static_cast<uint32_t>(data.size()),
                      data.empty() ? nullptr : const_cast<uint8_t*>(data.data()));
    EXPECT_TRUE(s.WaitRecorded([&] { return s.responses.size() > before; }, 20000))
        << "the worker did not answer";
    return s.Last();
  }
  Response Zip(const std::string& path, uint8_t dumps = 0, uint8_t cores = 0, uint8_t repo = 0) {
    std::vector<uint8_t> d(258, 0);
    std::memcpy(d.data(), path.data(), std::min<size_t>(path.size(), 255));
    d[255] = dumps;
    d[256] = cores;
    d[257] = repo;
    return Request(d);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(s.m);
    return s.responses.size();
  }
  // "name method dateZero same" lines of the archive, in archive order.
  std::vector<std::string> Entries(const std::string& archive) {
    const std::string script = root + "/check.py";
    std::ofstream(script) << kCheck;
    std::istringstream in(
        Output(std::string(MV_PYTHON3) + " " + script + " '" + archive + "' '" + boot + "'"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string boot;
  TestService s;
};

TEST_F(Archive, EntriesFollowTheOptionBytes) {
  const std::vector<std::string> base = {
      "CurrentConfig.xml 8 True True",
      "CurrentConfig.mvzip 8 True True",
      "CurrentConfig/Devices.xml 8 True True",
      "CurrentConfig/Io/Map.bin 8 True True",
      "Plc/Chunk.bin 8 True True",
      "Plc/Empty.txt 8 True True",
      "Plc/Port_851.app 8 True True",
  };
  struct Case {
    uint8_t dumps, cores, repo;
    std::vector<std::string> extra;
  } cases[] = {
      {0, 0, 0, {"Plc/Port_852/Retain.bin 8 True True"}},
      {1,
       1,
       1,
       {"Plc/CoreDump/core.1 8 True True", "Plc/Port_852/CoreDump/core.2 8 True True",
        "Plc/Port_852/Retain.bin 8 True True", "crash1.dmp 8 True True",
        "Repository/Lib/v1.lib 8 True True"}},
      // Only the value 1 selects dumps and repository; any non-zero value the core dumps.
      {2,
       7,
       2,
       {"Plc/CoreDump/core.1 8 True True", "Plc/Port_852/CoreDump/core.2 8 True True",
        "Plc/Port_852/Retain.bin 8 True True"}},
  };
  for (const Case& c : cases) {
    Response r = Zip("boot.zip", c.dumps, c.cores, c.repo);
    ASSERT_EQ(r.cmd, 9);
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(r.data.empty());
    std::vector<std::string> want = base;
    for (const std::string& e : c.extra) want.push_back(e);
    std::vector<std::string> got = Entries(boot + "boot.zip");
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              std::multiset<std::string>(want.begin(), want.end()))
        << int(c.dumps) << int(c.cores) << int(c.repo);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0], base[0]);
    EXPECT_EQ(got[1], base[1]);
  }
}

TEST_F(Archive, MissingFilesAreSkipped) {
  fs::remove(boot + "CurrentConfig.mvzip");
  fs::remove_all(boot + "Plc");
  Response r = Zip("backup/boot.zip");
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Entries(boot + "backup/boot.zip"),
            (std::vector<std::string>{"CurrentConfig.xml 8 True True",
                                      "CurrentConfig/Devices.xml 8 True True",
                                      "CurrentConfig/Io/Map.bin 8 True True"}));
}

TEST_F(Archive, RelativePathsAreTakenBelowTheBootFolderOthersAsGiven) {
  const std::string outside = root + "/outside.zip";
  struct Case {
    std::string path;
    uint32_t result;
    std::string written;  // empty: nothing may be written
  } cases[] = {
      {"backup/a.zip", 0, boot + "backup/a.zip"},
      {boot + "backup/b.zip", 0, boot + "backup/b.zip"},
      {outside, 0, outside},                 // an absolute path is used as given
      {"../up.zip", 0, boot + "../up.zip"},  // relative: joined to the boot folder
      {"C:/boot.zip", 1792, ""},             // ':' used as given: no such folder
      {"", 1792, ""},                        // the boot folder itself
      {"missing/d.zip", 1792, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Zip(c.path).result, c.result) << c.path;
    if (!c.written.empty()) {
      EXPECT_FALSE(Entries(c.written).empty()) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists("C:"));
  EXPECT_FALSE(fs::exists(boot + "missing"));
}

TEST_F(Archive, MalformedRequestsAreAnsweredAtOnce) {
  // No worker runs for these: the answer is there when the indication returns.
  std::vector<uint8_t> shortReq(257, 0);
  std::memcpy(shortReq.data(), "x.zip", 5);
  s.AdsReadWriteInd(Peer(), 4, 148, 0, 0, 257, shortReq.data());
  EXPECT_EQ(s.Last().result, 1797u);
  std::vector<uint8_t> noNul(258, 'a');
  s.AdsReadWriteInd(Peer(), 5, 148, 0, 0, 258, noNul.data());
  EXPECT_EQ(s.Last().result, 1798u);
  s.AdsReadWriteInd(Peer(), 6, 148, 0, 0, 0, nullptr);
  EXPECT_EQ(s.Last().result, 1797u);
  EXPECT_EQ(Count(), 3u);
}

}  // namespace
