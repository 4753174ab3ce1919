// File services of port 10000 against a temporary root: the handle map (allocation, wrap,
// exhaustion), platform file handles (create, open, read, write, close, the unknown-close rule,
// the ".tmp" commit), the boot-data rotation, streams (mode bits, ".tmp" commit and discard, the
// stream operations), find walks, delete, rename and copy flags, status, directories, CRC-32 and
// MD5 (against md5sum), compressed writes, failed stream reads and writes, hashed files, the
// create record and the USB adapter nodes (a regular file stands in for the device node, so its
// device request fails).
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsUserFault.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "service/files/SysFileRecords.h"

using namespace systest;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFail = 0xFFFFFFFF;
constexpr uint32_t kAll = 0xFFFFFFFF;

class FileService : public TestService {
 public:
  CAdsFileMap& Map() { return m_files.Map(); }
};

// Stream mode bits of group 120.
enum : uint32_t { kR = 1, kW = 2, kA = 4, kPlus = 8, kBin = 0x10, kText = 0x20 };

uint32_t B(uint32_t kind, uint32_t bits = 0) { return (kind << 16) | bits; }

std::vector<uint8_t> Z(const std::string& text) {
  std::vector<uint8_t> v(text.begin(), text.end());
  v.push_back(0);
  return v;
}

std::vector<uint8_t> Two(const std::string& a, const std::string& b) {
  std::vector<uint8_t> v = Z(a);
  for (char c : b) v.push_back(static_cast<uint8_t>(c));
  v.push_back(0);
  return v;
}

std::vector<uint8_t> Le(uint32_t a, uint32_t b) {
  std::vector<uint8_t> v(8);
  std::memcpy(v.data(), &a, 4);
  std::memcpy(v.data() + 4, &b, 4);
  return v;
}

std::string Text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class Files : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    R = root;
    fs::create_directories(R + "/Boot");
    fs::create_directories(R + "/Target");
  }
  void TearDown() override {
    OsUserSetDeviceRoot(nullptr);
    RegistryRoot::TearDown();
  }
  std::string T(const std::string& name) { return R + "/Target/" + name; }
  void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // Opens a stream of the target directory and returns its handle.
  uint32_t Open(const std::string& name, uint32_t bits, uint32_t kind = 5) {
    Response r = ReadWrite(s, 120, B(kind, bits), 4, Z(name));
    EXPECT_EQ(r.result, 0u) << name;
    return At<uint32_t>(r.data, 0);
  }
  Response Rw(uint32_t group, uint32_t offset, uint32_t readLength,
              std::vector<uint8_t> data = {}) {
    return ReadWrite(s, group, offset, readLength, std::move(data));
  }
  bool Logged(const std::string& text) {
    for (const std::string& d : s.debug)
      if (d.find(text) != std::string::npos) return true;
    for (const Event& e : s.Events())
      if (e.t1.find(text) != std::string::npos) return true;
    return false;
  }

  FileService s;
  std::string R;
};

TEST(FileMap, HandlesAreHandedOutInOrderAndWrap) {
  CAdsFileMap map;
  EXPECT_EQ(map.GetNewIndex(), 0xF601);  // empty map: last index + 1
  ADSFILEMAP_ENTRY e;
  e.flags = 3;  // a kind that owns nothing
  map.SetAt(0xF601, e);
  EXPECT_EQ(map.GetNewIndex(), 0xF602);
  map.SetAt(0xF602, e);
  map.Erase(0xF601);
  // The walk goes on from the last index; a freed lower handle comes back after the wrap.
  EXPECT_EQ(map.GetNewIndex(), 0xF603);
  for (uint32_t h = 0xF603; h <= 0xFFFF; ++h) {
    ASSERT_EQ(map.GetNewIndex(), h);
    map.SetAt(static_cast<uint16_t>(h), e);
  }
  EXPECT_EQ(map.GetNewIndex(), 0xF600);
  map.SetAt(0xF600, e);
  EXPECT_EQ(map.GetNewIndex(), 0xF601);
  map.SetAt(0xF601, e);
  EXPECT_EQ(map.Count(), CAdsFileMap::kHandleCount);
  EXPECT_EQ(map.GetNewIndex(), 0);  // all 2560 in use
  map.Erase(0xF800);
  EXPECT_EQ(map.GetNewIndex(), 0xF800);
}

TEST_F(Files, PlatformHandlesCreateWriteReadClose) {
  Response r = Write(s, 100, 5, Bytes("a.txt"));
  ASSERT_EQ(r.result, 0xF601u);
  EXPECT_EQ(Write(s, 100, 5, Bytes("b.txt")).result, 0xF602u);
  EXPECT_EQ(Write(s, 0xF601, kAll, Bytes("hello ")).result, 0u);
  EXPECT_EQ(Write(s, 0xF601, kAll, Bytes("world")).result, 0u);
  EXPECT_EQ(Write(s, 0xF601, 0, Bytes("x")).result, kFail);  // other offset
  EXPECT_EQ(Read(s, 0xF601, kAll, 4).result, kFail);         // opened for writing only
  // Write of 0 bytes at offset 0xFFFFFFFF closes.
  EXPECT_EQ(Write(s, 0xF601, kAll, {}).result, 0u);
  EXPECT_EQ(Get(T("a.txt")), "hello world");
  // A handle that is not in the map: the write fails like the read.
  EXPECT_EQ(Write(s, 0xF601, kAll, Bytes("x")).result, kFail);
  EXPECT_EQ(Read(s, 0xF601, kAll, 4).result, kFail);

  uint32_t h = Write(s, 101, 5, Bytes("a.txt")).result;
  ASSERT_NE(h, kFail);
  r = Read(s, h, kAll, 5);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(Text(r.data), "hello");
  EXPECT_EQ(Text(Read(s, h, kAll, 100).data), " world");
  EXPECT_EQ(Read(s, h, 0, 4).result, kFail);
  EXPECT_EQ(Read(s, h, kAll, 0).result, kFail);
  // Open existing fails for a missing file; open-or-create (102) makes it.
  EXPECT_EQ(Write(s, 101, 5, Bytes("none.txt")).result, kFail);
  uint32_t h2 = Write(s, 102, 5, Bytes("new.txt")).result;
  EXPECT_NE(h2, kFail);
  EXPECT_TRUE(fs::exists(T("new.txt")));
  // A stream group on a platform handle is refused as incompatible.
  EXPECT_EQ(Rw(112, h, 0).result, 1806u);
  EXPECT_EQ(Rw(114, h, 0, Le(0, 0)).result, 1806u);

  std::vector<uint8_t> id(2);
  std::memcpy(id.data(), &h, 2);
  EXPECT_EQ(Write(s, 111, 0, id).result, 0u);
  // Unknown close: 1792 once, then 0 for the same handle right after; handle 0 is always 0.
  EXPECT_EQ(Write(s, 111, 0, id).result, 1792u);
  EXPECT_EQ(Write(s, 111, 0, id).result, 0u);
  EXPECT_EQ(Write(s, 111, 0, {0, 0}).result, 0u);
  EXPECT_EQ(Write(s, 111, 0, {0}).result, 1797u);
  EXPECT_EQ(Write(s, 0xF602, kAll, {}).result, 0u);
  EXPECT_EQ(Write(s, h2, kAll, {}).result, 0u);
  // Empty map: 1804.
  EXPECT_EQ(Write(s, 111, 0, id).result, 1804u);
  // Names joined to a directory stay inside it.
  EXPECT_EQ(Write(s, 100, 5, Bytes("../escape.txt")).result, 1804u);
  EXPECT_EQ(Write(s, 101, 5, Bytes("../escape.txt")).result, 1804u);
  EXPECT_FALSE(fs::exists(R + "/escape.txt"));
}

TEST_F(Files, ExhaustedHandlesRefuseEveryOpen) {
  ADSFILEMAP_ENTRY e;
  e.flags = 3;
  for (uint32_t h = CAdsFileMap::kFirstHandle; h <= CAdsFileMap::kLastHandle; ++h)
    s.Map().SetAt(static_cast<uint16_t>(h), e);
  Put(T("f.txt"), "x");
  EXPECT_EQ(Write(s, 100, 5, Bytes("a.txt")).result, kFail);
  EXPECT_TRUE(Logged("CSysService::MappedCreateFile( ), no more file handles!"));
  EXPECT_EQ(Write(s, 101, 5, Bytes("f.txt")).result, kFail);
  EXPECT_EQ(Rw(120, B(5, kR), 4, Z("f.txt")).result, 1814u);
  EXPECT_TRUE(Logged("CSysService::fopen( ), no more file handles!"));
  EXPECT_EQ(Rw(133, 5, 322, Bytes("*.txt")).result, 1814u);
  EXPECT_EQ(s.Map().Count(), CAdsFileMap::kHandleCount);
  s.Map().Entries().clear();
}

TEST_F(Files, PlatformTmpCommitAndFailedCommit) {
  // Boot data created through its ".tmp", moved to its name by the close.
  uint32_t h = Write(s, 100, 3, Bytes("plc")).result;
  ASSERT_NE(h, kFail);
  EXPECT_TRUE(fs::exists(R + "/Boot/plc.bootdata.tmp"));
  EXPECT_EQ(Write(s, h, kAll, Bytes("v1")).result, 0u);
  EXPECT_EQ(Write(s, h, kAll, {}).result, 0u);
  EXPECT_EQ(Get(R + "/Boot/plc.bootdata"), "v1");
  EXPECT_FALSE(fs::exists(R + "/Boot/plc.bootdata.tmp"));
  // A commit whose ".tmp" went away is reported, and the old file stays.
  h = Write(s, 100, 3, Bytes("plc")).result;
  fs::remove(R + "/Boot/plc.bootdata.tmp");
  EXPECT_EQ(Write(s, h, kAll, {}).result, 1804u);
  EXPECT_EQ(Get(R + "/Boot/plc.bootdata"), "v1");
}

TEST_F(Files, BootDataRotation) {
  Put(R + "/Boot/plc.bootdata", "current");
  Put(R + "/Boot/plc.bootdata-old", "older");
  // Open existing moves the current file over the previous one and opens that.
  uint32_t h = Write(s, 101, 3, Bytes("plc")).result;
  ASSERT_NE(h, kFail);
  EXPECT_EQ(h & 0x80000000u, 0u);
  EXPECT_FALSE(fs::exists(R + "/Boot/plc.bootdata"));
  EXPECT_EQ(Text(Read(s, h, kAll, 64).data), "current");
  EXPECT_EQ(Write(s, h, kAll, {}).result, 0u);
  // No current file: the previous copy is opened and bit 31 says so.
  h = Write(s, 101, 3, Bytes("plc")).result;
  ASSERT_NE(h, kFail);
  EXPECT_EQ(h & 0x80000000u, 0x80000000u);
  EXPECT_EQ(Write(s, h & 0xFFFF, kAll, {}).result, 0u);

  // Streams: a read open without a current file answers {handle, 1} and reads the older copy.
  Response r = Rw(120, B(3, kR | kBin), 8, Z("plc"));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 8u);
  EXPECT_EQ(At<uint32_t>(r.data, 4), 1u);
  uint32_t sh = At<uint32_t>(r.data, 0);
  EXPECT_EQ(Text(Rw(122, sh, 64).data), "current");
  EXPECT_EQ(Rw(121, sh, 0).result, 0u);
  // A write open goes through the ".tmp" and becomes the current file at its close.
  sh = Open("plc", kW | kBin, 3);
  EXPECT_TRUE(fs::exists(R + "/Boot/plc.bootdata.tmp"));
  EXPECT_EQ(Rw(123, sh, 4, Bytes("next")).result, 0u);
  EXPECT_EQ(Rw(121, sh, 0).result, 0u);
  EXPECT_EQ(Get(R + "/Boot/plc.bootdata"), "next");
  // Boot data is refused by the groups that do not take it.
  EXPECT_EQ(Rw(131, B(3), 0, Z("plc")).result, 1795u);
  EXPECT_EQ(Rw(120, B(3, kR), 4, Z("../x")).result, 1804u);
}

TEST_F(Files, StreamOpenChecks) {
  Put(T("f.txt"), "abc");
  struct Case {
    const char* what;
    uint32_t offset;
    uint32_t readLength;
    std::vector<uint8_t> data;
    uint32_t result;
  } cases[] = {
      {"read and write", B(5, kR | kW), 4, Z("f.txt"), 1803},
      {"no mode", B(5, 0), 4, Z("f.txt"), 1803},
      {"all modes", B(5, kR | kW | kA), 4, Z("f.txt"), 1803},
      {"text and binary", B(5, kR | kBin | kText), 4, Z("f.txt"), 1803},
      {"no name", B(5, kR), 4, {}, 1797},
      {"read length 3", B(5, kR), 3, Z("f.txt"), 1797},
      {"missing file", B(5, kR), 4, Z("none.txt"), 1804},
      {"unknown kind", B(20, kR), 4, Z("f.txt"), 1804},
      {"leaves its directory", B(5, kW), 4, Z("../f.txt"), 1804},
      {"second name without room", B(5, kW | 0x200), 4, Z("f.txt"), 1803},
      {"second name without NUL", B(5, kW | 0x200), 4, {'a', 0, 'b'}, 1803},
      {"read", B(5, kR | kBin), 4, Z("f.txt"), 0},
      {"read text plus", B(5, kR | kPlus | kText), 4, Z("f.txt"), 0},
  };
  for (const Case& c : cases) {
    Response r = Rw(120, c.offset, c.readLength, c.data);
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.data.size(), c.result == 0 ? 4u : 0u) << c.what;
  }
  EXPECT_TRUE(Logged("none or multiple mode bits"));
  EXPECT_TRUE(Logged("both mode bits, text and binary, are set"));
  // Bit 6 makes the parent directories.
  uint32_t h = Open("a/b/c.txt", kW | 0x40);
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_TRUE(fs::exists(T("a/b/c.txt")));
}

TEST_F(Files, StreamTmpCommitAndDiscard) {
  Put(R + "/Boot/Port_851.bootprj", "old");
  // Kind 2 written: through "Port_851.bootprj.tmp".
  uint32_t h = Open("Port_851", kW | kBin, 2);
  EXPECT_TRUE(fs::exists(R + "/Boot/Port_851.bootprj.tmp"));
  EXPECT_EQ(Rw(123, h, 4, Bytes("new")).result, 0u);
  EXPECT_EQ(Rw(121, h, 0, {1}).result, 0u);  // discard
  EXPECT_FALSE(fs::exists(R + "/Boot/Port_851.bootprj.tmp"));
  EXPECT_EQ(Get(R + "/Boot/Port_851.bootprj"), "old");

  h = Open("Port_851", kW | kBin, 2);
  EXPECT_EQ(Rw(123, h, 4, Bytes("new")).result, 0u);
  EXPECT_EQ(Get(R + "/Boot/Port_851.bootprj"), "old");  // nothing visible before the close
  EXPECT_EQ(Rw(121, h, 0, {0}).result, 0u);             // a zero byte commits
  EXPECT_EQ(Get(R + "/Boot/Port_851.bootprj"), "new");

  // A second name is moved to the ".tmp" and continued there.
  Put(T("base.txt"), "base+");
  h = Open(std::string("out.txt") + '\0' + "base.txt", kA | 0x200);
  ASSERT_NE(h, 0u);
  EXPECT_FALSE(fs::exists(T("base.txt")));
  EXPECT_EQ(Rw(123, h, 0, Bytes("more")).result, 0u);
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_EQ(Get(T("out.txt")), "base+more");

  // A failed commit is reported and the ".tmp" stays.
  h = Open("Port_851", kW, 2);
  fs::remove(R + "/Boot/Port_851.bootprj.tmp");
  EXPECT_EQ(Rw(121, h, 0).result, 1804u);
  EXPECT_EQ(Get(R + "/Boot/Port_851.bootprj"), "new");
  EXPECT_EQ(Rw(121, h, 0).result, 1795u);  // unmapped
}

TEST_F(Files, StreamOperations) {
  uint32_t h = Open("s.txt", kW | kPlus | kBin);
  Response r = Rw(123, h, 4, Bytes("line one\n"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 9u);
  EXPECT_TRUE(Rw(123, h, 0, Bytes("x")).data.empty());  // count only with 4 bytes to hold it
  EXPECT_EQ(Rw(127, h, 0, Z("line two\n")).result, 0u);
  EXPECT_EQ(Rw(127, h, 0, {}).result, 1797u);
  EXPECT_EQ(Rw(112, h, 0).result, 0u);
  EXPECT_EQ(Get(T("s.txt")), "line one\nxline two\n");
  EXPECT_EQ(At<uint32_t>(Rw(125, h, 4).data, 0), 19u);
  EXPECT_EQ(At<uint32_t>(Rw(135, h, 4).data, 0), 19u);
  EXPECT_EQ(Rw(124, h, 0, Le(0, 0)).result, 0u);
  EXPECT_EQ(Rw(124, h, 0, {0, 0, 0, 0}).result, 1797u);
  EXPECT_EQ(Rw(124, h, 0, Le(0, 7)).result, 1792u);           // unknown origin
  EXPECT_EQ(Rw(124, h, 0, Le(0xFFFFFFFF, 0)).result, 1792u);  // before the start
  r = Rw(126, h, 64);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, Z("line one\n"));
  r = Rw(126, h, 4);  // at most read length - 1 characters
  EXPECT_EQ(r.data, Z("xli"));
  EXPECT_EQ(Rw(126, h, 0).data.size(), 0u);
  EXPECT_EQ(Text(Rw(122, h, 3).data), "ne ");
  EXPECT_EQ(At<uint32_t>(Rw(130, h, 4).data, 0), 0u);
  EXPECT_EQ(Text(Rw(122, h, 100).data), "two\n");
  r = Rw(122, h, 100);  // at the end: 0 without data
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(At<uint32_t>(Rw(130, h, 4).data, 0), 1u);
  EXPECT_EQ(Rw(114, h, 0, Le(4, 0)).result, 0u);
  EXPECT_EQ(At<uint32_t>(Rw(135, h, 4).data, 0), 4u);
  EXPECT_EQ(Rw(114, h, 0, Le(0xFFFFFFFF, 0)).result, 1792u);
  EXPECT_EQ(Rw(114, h, 0, Le(4, 0)).result == 0 && Rw(114, h, 0, {1}).result == 1797u, true);
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_EQ(Get(T("s.txt")), "line");
  // Unknown handles.
  for (uint32_t group : {112u, 122u, 123u, 125u, 126u, 130u, 135u, 146u})
    EXPECT_EQ(Rw(group, h, 4, {1}).result, 1795u) << group;
}

TEST_F(Files, FindWalk) {
  for (const char* n : {"b.txt", "a.txt", "c.log"}) Put(T(n), n);
  EXPECT_EQ(Rw(133, 5, 321, Bytes("*.txt")).result, 1797u);
  EXPECT_EQ(Rw(133, 0, 322).result, 1803u);
  EXPECT_EQ(Rw(133, 5, 322, Bytes("*.none")).result, 1804u);
  EXPECT_EQ(Rw(133, 5, 322, std::vector<uint8_t>(1024, 'a')).result, 1803u);
  Response r = Rw(133, 5 | 0x10000, 400, Bytes("*.txt"));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), sizeof(TAdsFileFind));
  TAdsFileFind f;
  std::memcpy(&f, r.data.data(), sizeof(f));
  uint32_t h = f.handle;
  EXPECT_EQ(std::string(f.data.cFileName), "a.txt");
  EXPECT_EQ(f.data.nFileSizeLow, 5u);
  EXPECT_EQ(f.data.dwFileAttributes, OS_FILE_ATTRIBUTE_NORMAL);
  uint32_t next = h | 0xABCD0000u;
  r = Rw(133, next, 322);
  ASSERT_EQ(r.result, 0u);
  std::memcpy(&f, r.data.data(), sizeof(f));
  EXPECT_EQ(f.handle, next);  // the whole offset
  EXPECT_EQ(std::string(f.data.cFileName), "b.txt");
  EXPECT_EQ(Rw(133, h, 322).result, 1804u);
  EXPECT_EQ(Rw(133, 0xF9999, 322).result, 1795u);
  EXPECT_EQ(Rw(122, h, 4).result, 1806u);  // not a stream
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_EQ(Rw(133, h, 322).result, 1795u);
}

TEST_F(Files, DeleteRenameCopyFlags) {
  enum Op { Del, Ren, Cpy };
  struct Case {
    const char* what;
    Op op;
    uint32_t bits;
    std::vector<uint8_t> data;
    uint32_t result;
    const char* gone;     // a path that no longer exists afterwards, or null
    const char* content;  // "path=text" that holds afterwards, or null
  } cases[] = {
      {"delete file", Del, 0, Z("d1"), 0, "d1", nullptr},
      {"delete missing", Del, 0, Z("none"), 1804, nullptr, nullptr},
      {"delete full dir without bit 7", Del, 0, Z("dir"), 1804, nullptr, "dir/in=in"},
      {"delete full dir with bit 7", Del, 0x80, Z("dir"), 0, "dir", nullptr},
      {"delete empty dir", Del, 0, Z("empty"), 0, "empty", nullptr},
      {"delete no data", Del, 0, {}, 1797, nullptr, nullptr},
      {"rename", Ren, 0, Two("r1", "r1b"), 0, "r1", "r1b=r1"},
      {"rename onto file", Ren, 0, Two("r2", "keep"), 1804, nullptr, "keep=keep"},
      {"rename replace", Ren, 0x100, Two("r2", "keep"), 0, "r2", "keep=r2"},
      {"rename onto dir without bit 7", Ren, 0x100, Two("r3", "dir2"), 1804, nullptr, "r3=r3"},
      {"rename onto dir with bit 7", Ren, 0x180, Two("r3", "dir2"), 0, "r3", "dir2=r3"},
      {"rename missing", Ren, 0, Two("none", "x"), 1804, nullptr, nullptr},
      {"rename short", Ren, 0, {'a', 0}, 1797, nullptr, nullptr},
      {"rename no separator", Ren, 0, Bytes("abc"), 1798, nullptr, nullptr},
      {"rename out of the directory", Ren, 0, Two("c1", "../c1"), 1804, nullptr, "c1=c1"},
      {"copy", Cpy, 0, Two("c1", "c1b"), 0, nullptr, "c1b=c1"},
      {"copy over", Cpy, 0, Two("c1", "c2"), 0, nullptr, "c2=c1"},
      {"copy replace", Cpy, 0x100, Two("c1", "c3"), 0, nullptr, "c3=c1"},
      {"copy missing", Cpy, 0, Two("none", "c4"), 1804, "c4", nullptr},
      {"copy onto dir", Cpy, 0x100, Two("c1", "dir3"), 1804, nullptr, nullptr},
  };
  for (const char* n : {"d1", "r1", "r2", "keep", "r3", "c1", "c2", "c3"}) Put(T(n), n);
  for (const char* d : {"dir", "empty", "dir2", "dir3"}) fs::create_directory(T(d));
  Put(T("dir/in"), "in");
  Put(T("dir2/in"), "in");
  for (const Case& c : cases) {
    uint32_t group = c.op == Del ? 131 : c.op == Ren ? 132 : 136;
    EXPECT_EQ(Rw(group, B(5, c.bits), 0, c.data).result, c.result) << c.what;
    if (c.gone) {
      EXPECT_FALSE(fs::exists(T(c.gone))) << c.what;
    }
    if (c.content) {
      std::string kv = c.content;
      size_t eq = kv.find('=');
      EXPECT_EQ(Get(T(kv.substr(0, eq))), kv.substr(eq + 1)) << c.what;
    }
  }
  EXPECT_TRUE(fs::exists(T("dir3")));
}

TEST_F(Files, StatusAndDirectories) {
  Put(T("st.txt"), "12345");
  Response r = Rw(134, 5, 36, Bytes("st.txt"));
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), sizeof(TAdsFileStatus));
  TAdsFileStatus st;
  std::memcpy(&st, r.data.data(), sizeof(st));
  EXPECT_EQ(st.size, 5u);
  EXPECT_EQ(st.attributes, OS_FILE_ATTRIBUTE_NORMAL);
  auto mtime = fs::last_write_time(T("st.txt"));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                  .count();
  EXPECT_EQ(st.lastWriteTime / 10000000ull, 11644473600ull + static_cast<uint64_t>(secs));
  EXPECT_EQ(Rw(134, 5, 36, Bytes("none")).result, 1804u);

  EXPECT_EQ(Rw(138, 5, 0, Bytes("nd")).result, 0u);
  EXPECT_EQ(Rw(138, 5, 0, Bytes("nd")).result, 1807u);
  EXPECT_EQ(Rw(138, 5, 0, Bytes("x/y")).result, 1804u);
  EXPECT_TRUE(Logged("SYSTEMSERVICE_MKDIR:"));
  r = Rw(134, 5, 36, Bytes("nd"));  // a directory opens too
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 32), OS_FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(Rw(139, 5, 0, Bytes("nd")).result, 0u);
  EXPECT_EQ(Rw(139, 5, 0, Bytes("nd")).result, 1804u);
  EXPECT_FALSE(fs::exists(T("nd")));
}

TEST_F(Files, Checksums) {
  Put(T("digits"), "123456789");
  Put(T("empty"), "");
  std::string block(16384, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  Put(T("block"), block);
  std::string odd = block + block + "tail";
  Put(T("odd"), odd);
  struct Case {
    const char* name;
    uint32_t crc;
  } cases[] = {
      {"digits", 0xCBF43926u},
      {"empty", 0u},
      {"block",
       static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(block.data()), block.size()))},
      {"odd",
       static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(odd.data()), odd.size()))},
  };
  for (const Case& c : cases) {
    Response r = Rw(115, 5, 4, Bytes(c.name));
    EXPECT_EQ(r.result, 0u) << c.name;
    EXPECT_EQ(At<uint32_t>(r.data, 0), c.crc) << c.name;
  }
  EXPECT_EQ(Rw(115, 5, 4, Bytes("none")).result, 1804u);

  for (const char* name : {"digits", "empty", "odd"}) {
    Response r = Rw(137, 5, 16, Bytes(name));
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.data.size(), 16u);
    std::string hex;
    for (uint8_t b : r.data) {
      char two[3];
      std::snprintf(two, sizeof(two), "%02x", b);
      hex += two;
    }
    std::string cmd = "md5sum '" + T(name) + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char out[64] = {};
    ASSERT_NE(fgets(out, sizeof(out), p), nullptr);
    pclose(p);
    EXPECT_EQ(hex, std::string(out, 32)) << name;
  }
  EXPECT_EQ(Rw(137, 5, 16, Bytes("none")).result, 1804u);
  fs::create_directory(T("dir"));
  EXPECT_EQ(Rw(137, 5, 16, Bytes("dir")).result, 1798u);
}

std::vector<uint8_t> Deflate(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size(), 9);
  out.resize(size);
  return out;
}

TEST_F(Files, CompressedWrites) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::vector<uint8_t> z = Deflate(text);
  uint32_t h = Open("z.txt", kW | kBin);
  Response r = Rw(146, h, 4, z);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), text.size());
  // Not one complete stream: nothing is written.
  std::vector<uint8_t> cut(z.begin(), z.begin() + static_cast<long>(z.size() / 2));
  EXPECT_EQ(Rw(146, h, 4, cut).result, 1798u);
  EXPECT_EQ(Rw(146, h, 4, Bytes("not zlib")).result, 1798u);
  EXPECT_EQ(Rw(146, h, 0, Deflate("end")).data.size(), 0u);
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_EQ(Get(T("z.txt")), text + "end");
  // A small request that would inflate beyond the bound is refused before it writes.
  std::vector<uint8_t> bomb;
  {
    z_stream zs{};
    deflateInit(&zs, 9);
    std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 20);
    for (int i = 0; i < 300; ++i) {
      zs.next_in = zeros.data();
      zs.avail_in = static_cast<uInt>(zeros.size());
      do {
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        deflate(&zs, i == 299 ? Z_FINISH : Z_NO_FLUSH);
        bomb.insert(bomb.end(), out.data(), out.data() + (out.size() - zs.avail_out));
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  h = Open("bomb", kW | kBin);
  EXPECT_EQ(Rw(146, h, 4, bomb).result, 1798u);
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
  EXPECT_EQ(fs::file_size(T("bomb")), 0u);
}

// A write is answered once its bytes are in the file; a write that cannot get there fails and
// leaves nothing behind for a later close to write.
TEST_F(Files, StreamWritesReachTheFileBeforeTheAnswer) {
  uint32_t h = Open("w.txt", kW | kBin);
  EXPECT_EQ(At<uint32_t>(Rw(123, h, 4, Bytes("abc")).data, 0), 3u);
  EXPECT_EQ(Get(T("w.txt")), "abc");
  EXPECT_EQ(Rw(127, h, 0, Z("def")).result, 0u);
  EXPECT_EQ(Get(T("w.txt")), "abcdef");
  EXPECT_EQ(Rw(146, h, 4, Deflate("ghi")).result, 0u);
  EXPECT_EQ(Get(T("w.txt")), "abcdefghi");
  EXPECT_EQ(Rw(121, h, 0).result, 0u);

  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
  h = Open("/dev/full", kW | kBin, 1);
  EXPECT_EQ(Rw(123, h, 4, Bytes("abc")).result, 1792u);
  EXPECT_EQ(Rw(127, h, 0, Z("def")).result, 1792u);
  EXPECT_EQ(Rw(146, h, 4, Deflate("ghi")).result, 1792u);
  Rw(121, h, 0);
}

// A read or write of a stream that the system fails is answered with an error, and the stream
// goes on working afterwards.
TEST_F(Files, AFailedStreamReadOrWriteIsAnError) {
  uint32_t h = Open("f.txt", kW | kPlus | kBin);
  OsUserFaultArm(OS_FAULT_WRITE, 1, EIO);
  EXPECT_EQ(Rw(123, h, 4, Bytes("abc")).result, 1792u);
  EXPECT_TRUE(OsUserFaultDisarm(OS_FAULT_WRITE));
  EXPECT_EQ(Get(T("f.txt")), "");
  EXPECT_EQ(At<uint32_t>(Rw(123, h, 4, Bytes("abc")).data, 0), 3u);
  EXPECT_EQ(Rw(124, h, 0, Le(0, 0)).result, 0u);
  OsUserFaultArm(OS_FAULT_READ, 1, EIO);
  Response r = Rw(122, h, 3);
  EXPECT_TRUE(OsUserFaultDisarm(OS_FAULT_READ));
  EXPECT_EQ(r.result, 1792u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(Text(Rw(122, h, 3).data), "abc");
  // A line read that fails is an error too, not the end of the file.
  EXPECT_EQ(Rw(124, h, 0, Le(0, 0)).result, 0u);
  OsUserFaultArm(OS_FAULT_READ, 1, EIO);
  r = Rw(126, h, 8);
  EXPECT_TRUE(OsUserFaultDisarm(OS_FAULT_READ));
  EXPECT_EQ(r.result, 1792u);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(Rw(121, h, 0).result, 0u);
}

// A stream whose flush, sync or close fails (a full disk): the write or the close is answered
// with an error and the target keeps its old content, for a stream committed through its ".tmp"
// at the close and for a hashed file written beside the old one.
TEST_F(Files, AFailedFlushSyncOrCloseKeepsTheOldTarget) {
  struct Case {
    const char* name;
    OsUserFaultKind kind;
    bool atWrite;
  };
  const Case cases[] = {{"flush of the write", OS_FAULT_FLUSH, true},
                        {"flush at the close", OS_FAULT_FLUSH, false},
                        {"sync at the close", OS_FAULT_SYNC, false},
                        {"close", OS_FAULT_CLOSE, false}};
  const std::string target = R + "/Boot/Port_851.bootprj";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(target, "old");
    uint32_t h = Open("Port_851", kW | kBin, 2);
    if (c.atWrite) OsUserFaultArm(c.kind, 1, ENOSPC);
    uint32_t wrote = Rw(123, h, 4, Bytes("new content")).result;
    if (!c.atWrite) OsUserFaultArm(c.kind, 1, ENOSPC);
    uint32_t closed = Rw(121, h, 0).result;
    EXPECT_TRUE(OsUserFaultDisarm(c.kind));
    EXPECT_EQ(wrote, c.atWrite ? 1792u : 0u);
    EXPECT_EQ(closed, 1862u);
    EXPECT_EQ(Get(target), "old");
  }

  std::vector<uint8_t> w = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE, 1, 2, 3, 4, 5, 6, 7, 8};
  for (char c : std::string("new content")) w.push_back(static_cast<uint8_t>(c));
  const std::string dir = R + "/Boot/MvHashed";
  const std::string hashed = dir + "/12345678-9ABC-DEF0-0102-030405060708";
  fs::create_directories(dir);
  for (OsUserFaultKind kind : {OS_FAULT_FLUSH, OS_FAULT_SYNC, OS_FAULT_CLOSE}) {
    SCOPED_TRACE(kind);
    Put(hashed, "old");
    OsUserFaultArm(kind, 1, ENOSPC);
    EXPECT_EQ(Rw(180, 2, 0, w).result, 1792u);
    EXPECT_TRUE(OsUserFaultDisarm(kind));
    EXPECT_EQ(Get(hashed), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  }
}

TEST_F(Files, HashedFiles) {
  std::vector<uint8_t> guid = {0x78, 0x56, 0x34, 0x12, 0xBC, 0x9A, 0xF0, 0xDE,
                               1,    2,    3,    4,    5,    6,    7,    8};
  EXPECT_EQ(Rw(180, 2, 0, std::vector<uint8_t>(15)).result, 1797u);
  EXPECT_EQ(Rw(180, 1, 64, guid).result, 1804u);
  std::vector<uint8_t> w = guid;
  for (char c : std::string("hashed data")) w.push_back(static_cast<uint8_t>(c));
  EXPECT_EQ(Rw(180, 2, 0, w).result, 0u);
  EXPECT_EQ(Get(R + "/Boot/MvHashed/12345678-9ABC-DEF0-0102-030405060708"), "hashed data");
  Response r = Rw(180, 3, 8, guid);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint64_t>(r.data, 0), 11u);
  EXPECT_EQ(Rw(180, 3, 7, guid).result, 1797u);
  EXPECT_EQ(Text(Rw(180, 1, 11, guid).data), "hashed data");
  EXPECT_EQ(Rw(180, 1, 10, guid).result, 1797u);
  EXPECT_EQ(Rw(180, 4, 10, guid).result, 1795u);
}

TEST_F(Files, CreateRecordAndUsbAdapters) {
  auto record = [](const std::string& name, uint32_t disposition, uint32_t nameLength) {
    std::vector<uint8_t> v(kAdsWin32CreateFileHeader + name.size());
    uint32_t head[6] = {OS_GENERIC_READ | OS_GENERIC_WRITE, 0, disposition, 0x80, 0, nameLength};
    std::memcpy(v.data(), head, sizeof(head));
    if (!name.empty()) std::memcpy(v.data() + sizeof(head), name.data(), name.size());
    return v;
  };
  std::string path = T("rec.bin");
  Response r = Rw(110, 0, 4, record(path, OS_CREATE_NEW, static_cast<uint32_t>(path.size())));
  ASSERT_EQ(r.result, 0u);
  uint32_t h = At<uint32_t>(r.data, 0);
  EXPECT_EQ(Write(s, h, kAll, Bytes("rec")).result, 0u);
  EXPECT_EQ(Write(s, h, kAll, {}).result, 0u);
  EXPECT_EQ(Get(path), "rec");
  // Create-new on an existing file: 1803 with the last error (EEXIST).
  r = Rw(110, 0, 4, record(path, OS_CREATE_NEW, static_cast<uint32_t>(path.size())));
  EXPECT_EQ(r.result, 1803u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), static_cast<uint32_t>(EEXIST));
  struct Case {
    const char* what;
    uint32_t readLength;
    std::vector<uint8_t> data;
    uint32_t result;
  } cases[] = {
      {"read length 8", 8, record(path, OS_OPEN_EXISTING, 4), 1803},
      {"short record", 4, std::vector<uint8_t>(23), 1797},
      {"name longer than the data", 4, record("abc", OS_OPEN_EXISTING, 4), 1797},
  };
  for (const Case& c : cases) {
    r = Rw(110, 0, c.readLength, c.data);
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.data, std::vector<uint8_t>(4, 0)) << c.what;
  }

  // USB adapters: the nodes of the device directory. A regular file stands in for the node.
  fs::create_directories(R + "/dev");
  OsUserSetDeviceRoot((R + "/dev").c_str());
  Put(R + "/dev/MvUsb0", "");
  Put(R + "/dev/other", "");
  r = Rw(110, 0, 4, record("\\\\.\\MvUsb0", OS_OPEN_EXISTING, 10));
  ASSERT_EQ(r.result, 0u);
  h = At<uint32_t>(r.data, 0);
  // Its device request fails on a regular file.
  r = Rw(h, 0x222000, 16, Bytes("in"));
  EXPECT_EQ(r.result, kFail);
  EXPECT_TRUE(r.data.empty());
  EXPECT_EQ(Rw(0xF999, 0x222000, 16, Bytes("in")).result, kFail);
  EXPECT_EQ(Write(s, h, kAll, {}).result, 0u);
  // A missing adapter is not created as a file among the nodes.
  r = Rw(110, 0, 4, record("MvUsb5", OS_OPEN_EXISTING, 6));
  EXPECT_EQ(r.result, 1803u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), static_cast<uint32_t>(ENOENT));
  EXPECT_FALSE(fs::exists(R + "/dev/MvUsb5"));

  // Device names of the adapters' class.
  std::vector<uint8_t> cls = {0xCA, 0x92, 0x00, 0x7E, 0x9E, 0xE3, 0x16, 0x41,
                              0x85, 0xD5, 0xB3, 0x2D, 0xFC, 0x26, 0xEE, 0xDA};
  Put(R + "/dev/MvUsb3", "");
  r = Rw(113, 0, 64, cls);
  EXPECT_EQ(r.result, 0u);
  std::string names = Text(r.data);
  EXPECT_TRUE(names == "/dev/MvUsb0 /dev/MvUsb3" || names == "/dev/MvUsb3 /dev/MvUsb0") << names;
  EXPECT_EQ(Rw(113, 0, 5, cls).result, 1797u);
  EXPECT_EQ(Rw(113, 0, 64, std::vector<uint8_t>(15)).result, 1797u);
  r = Rw(113, 0, 64, std::vector<uint8_t>(16, 1));
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.data.empty());
}

}  // namespace
