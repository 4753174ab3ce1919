// The kernel-image front end against a recording device behind the driver-device table: each
// result of loading (-1 to -8), what is written to the driver, the module-init record, the
// reference count of the descriptor, and the request texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/MvDrvDevice.h"
#include "service/kernel/MvPalSrv.h"
#include "service/kernel/MvPeLdr.h"
#include "service/PeTestImages.h"

using namespace petest;

namespace {

// Handed out as the buffer address for each allocation. It lies in the upper half of the x64
// address space, so an image relocated for it can be compared byte by byte but not run in this
// process.
constexpr uint64_t kDriverAddress = 0xFFFFF80000000000ull;

// The device callbacks are plain functions without a context argument, so what they record and
// which of them fail is kept in one global. Assigning a fresh Recorder clears both.
struct Recorder {
  std::vector<unsigned long> requests;
  std::vector<uint8_t> written;
  std::vector<uint8_t> initRecord;
  std::vector<char> debugText;
  int opens = 0;
  bool failOpen = false, failAlloc = false, failWrite = false;
} g_dev;

// Attempts are counted before the outcome is chosen, so a refused open counts too. A successful
// one yields a real descriptor on /dev/null, which Close can really close.
int Open(const char*, int) {
  ++g_dev.opens;
  return g_dev.failOpen ? (errno = ENOENT, -1) : open("/dev/null", O_RDWR);
}
int Close(int fd) { return close(fd); }
// The request is recorded before failAlloc is looked at, so a refused allocation still appears in
// the list. Requests without a branch here succeed and leave their argument alone.
int Ioctl(int, unsigned long request, void* arg) {
  g_dev.requests.push_back(request);
  if (request == MV_DRV_IOC_ALLOCATE_BUFFER) {
    if (g_dev.failAlloc) return errno = ENOMEM, -1;
    static_cast<IocAllocModuleMem*>(arg)->value = kDriverAddress;
  } else if (request == MV_DRV_IOC_INIT_MODULE) {
    auto* p = static_cast<uint8_t*>(arg);
    g_dev.initRecord.assign(p, p + sizeof(PalModuleInit));
  } else if (request == MV_DRV_IOC_DEBUG_PRINT) {
    auto* p = static_cast<char*>(arg);
    g_dev.debugText.assign(p, p + MV_DRV_DEBUG_TEXT_SIZE);
  }
  return 0;
}
ssize_t Pread(int, void*, size_t, off_t) { return errno = EIO, -1; }
ssize_t Write(int, const void* data, size_t length) {
  if (g_dev.failWrite) return errno = EIO, -1;
  auto* p = static_cast<const uint8_t*>(data);
  g_dev.written.assign(p, p + length);
  return static_cast<ssize_t>(length);
}
const MvDrvDeviceCalls kCalls = {Open, Close, Ioctl, Pread, Write};

class PalSrv : public ::testing::Test {
 protected:
  void SetUp() override {
    g_dev = Recorder{};
    previous_ = MvDrvSetDeviceCalls(&kCalls);
    image_ = BuildDll(dir_.path(), "MvOsSys.dll", kBasicImage);
    ASSERT_FALSE(image_.empty());
  }
  void TearDown() override { MvDrvSetDeviceCalls(previous_); }
  // The fixed arguments come back in the init record: net ID 5.1.2.3.1.1 and heap flags 5. A heap
  // of 0 leaves the choice of size to the image. Output is captured to keep loader messages out of
  // the test log.
  int Load(CMvPalSrv& srv, const std::string& path, uint64_t heap = 0) {
    AmsAddr_ ctrl("5.1.2.3.1.1", 10000);
    testing::internal::CaptureStdout();
    int r = srv.LoadMvOs(path.c_str(), ctrl, heap, 5);
    testing::internal::GetCapturedStdout();
    return r;
  }
  bool Sent(unsigned long request) const {
    for (unsigned long r : g_dev.requests)
      if (r == request) return true;
    return false;
  }
  // Changes optional-header fields with pefile and writes a fresh checksum.
  std::string Patch(const std::string& name, const std::string& assignments) {
    // Each assignment has to end with a newline, because the next Python statement is appended
    // directly. The result goes to a .tmp file and is then renamed over the copy, so image_ itself
    // stays as built.
    std::string copy = dir_ / name;
    WriteBytes(copy, ReadBytes(image_));
    Pefile("p = pefile.PE(sys.argv[1])\n" + assignments +
               "p.OPTIONAL_HEADER.CheckSum = p.generate_checksum()\np.write(sys.argv[1] + "
               "'.tmp')\n",
           copy);
    std::rename((copy + ".tmp").c_str(), copy.c_str());
    return copy;
  }
  TempDir dir_;
  std::string image_;
  const MvDrvDeviceCalls* previous_ = nullptr;
};

TEST_F(PalSrv, LoadWritesTheImageRelocatedForTheDriverBuffer) {
  CMvPalSrv srv;
  ASSERT_TRUE(srv.OpenMvPalDriver(nullptr));
  ASSERT_TRUE(srv.OpenMvPalDriver(nullptr));  // a second open only counts
  EXPECT_EQ(g_dev.opens, 1);
  EXPECT_EQ(srv.GetReferenceCount(), 2);
  srv.CloseMvPalDriver();

  ASSERT_EQ(Load(srv, image_), 0);
  EXPECT_EQ(srv.GetReferenceCount(), 2);
  ASSERT_EQ(g_dev.requests.size(), 1u);
  EXPECT_EQ(g_dev.requests[0], MV_DRV_IOC_ALLOCATE_BUFFER);
  // The bytes written are the module relocated for the driver's address.
  uint32_t status = 0;
  ExecModuleDef* m =
      MvLdrLoadModule(image_.c_str(), status, nullptr, nullptr, nullptr, kDriverAddress);
  ASSERT_NE(m, nullptr);
  uint32_t size = 0;
  uint8_t* bytes = MvLdrGetModuleBaseAndSize(m, &size);
  ASSERT_EQ(g_dev.written.size(), size);
  EXPECT_EQ(std::memcmp(g_dev.written.data(), bytes, size), 0);
  EXPECT_EQ(srv.GetInitFunction(), MvLdrFindProc(m, "MvOsInit"));
  EXPECT_EQ(srv.GetEntry(), MvLdrFindProc(m, "DllMain"));
  // A module left listed by LoadMvOs would have been returned by the load above with a raised
  // count, and would survive this one free, which the next check would show.
  MvLdrFreeModule(m);
  EXPECT_EQ(MvLdrFindModule("MvOsSys.dll"), nullptr);  // the front end freed its module
  EXPECT_EQ(srv.GetHeapSize(), 0x100000u);             // the image's heap reserve

  ASSERT_EQ(srv.InitMvOs("<MvRegistry/>", nullptr), 0);
  ASSERT_EQ(g_dev.initRecord.size(), 72u);
  PalModuleInit rec;
  std::memcpy(&rec, g_dev.initRecord.data(), sizeof rec);
  EXPECT_EQ(rec.version, 2u);
  const uint8_t netId[6] = {5, 1, 2, 3, 1, 1};
  EXPECT_EQ(std::memcmp(rec.netId, netId, 6), 0);
  EXPECT_EQ(rec.heapFlags, 5);
  EXPECT_EQ(rec.imageBase, kDriverAddress);
  EXPECT_EQ(rec.imageSize, size);
  EXPECT_EQ(rec.heapSize, 0x100000u);
  // "<MvRegistry/>" has 13 characters, so the terminating null is not counted.
  EXPECT_EQ(rec.registryXmlLength, 13u);

  // Unloading gives back the driver's buffer and the reference taken by the load (2 to 1); the
  // open made by the test remains.
  EXPECT_EQ(srv.UnloadMvOs(nullptr), 0);
  EXPECT_EQ(g_dev.requests.back(), MV_DRV_IOC_DELETE_BUFFER);
  EXPECT_EQ(srv.GetReferenceCount(), 1);
}

TEST_F(PalSrv, EachLoadFailureHasItsResultAndFreesTheModuleMemory) {
  std::string noInit = BuildDll(dir_.path(), "noinit.dll",
                                "__attribute__((dllexport)) int DllMain(void* m, unsigned r, "
                                "void* x) { return 1; }\n");
  std::string lib =
      BuildDll(dir_.path(), "lib.dll", "__attribute__((dllexport)) int F(void) { return 1; }\n");
  // F is imported from lib.dll. The image is meant for the driver's address space, where an import
  // of this process cannot be bound.
  std::string withImport = BuildDll(
      dir_.path(), "imp.dll",
      "__attribute__((dllimport)) int F(void);\n"
      "__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) { return 1; }\n"
      "__attribute__((dllexport)) int MvOsInit(void* d) { return F(); }\n",
      lib);
  // The linker entry is MvOsInit and there is no DllMain; the copy below also has its entry point
  // set to 0, which leaves no entry to fall back on.
  std::string noEntry = BuildDll(dir_.path(), "noentry.dll",
                                 "__attribute__((dllexport)) int MvOsInit(void* d) { return 0; }\n",
                                 "-Wl,--entry,MvOsInit");
  std::string noEntryAtAll = dir_ / "noentry0.dll";
  WriteBytes(noEntryAtAll, ReadBytes(noEntry));
  Pefile(
      "p = pefile.PE(sys.argv[1])\np.OPTIONAL_HEADER.AddressOfEntryPoint = 0\n"
      "p.OPTIONAL_HEADER.CheckSum = p.generate_checksum()\np.write(sys.argv[1] + '.tmp')\n",
      noEntryAtAll);
  std::rename((noEntryAtAll + ".tmp").c_str(), noEntryAtAll.c_str());

  struct Case {
    const char* what;
    std::string path;
    bool failOpen, failAlloc, failWrite;
    int result;
    // False as long as no buffer was handed out: a failed open, a missing file or a refused
    // allocation. From -4 on the buffer exists and has to be deleted.
    bool freed;  // request 1 sent
  } cases[] = {
      {"device not opened", image_, true, false, false, -1, false},
      {"missing file", dir_ / "missing.dll", false, false, false, -2, false},
      {"no module memory", image_, false, true, false, -3, false},
      {"import that cannot be bound", withImport, false, false, false, -4, true},
      {"no MvOsInit", noInit, false, false, false, -6, true},
      {"no DllMain and no entry point", noEntryAtAll, false, false, false, -7, true},
      {"write refused", image_, false, false, true, -8, true},
  };
  for (const Case& c : cases) {
    g_dev = Recorder{};
    g_dev.failOpen = c.failOpen;
    g_dev.failAlloc = c.failAlloc;
    g_dev.failWrite = c.failWrite;
    CMvPalSrv srv;
    EXPECT_EQ(Load(srv, c.path), c.result) << c.what;
    EXPECT_EQ(Sent(MV_DRV_IOC_DELETE_BUFFER), c.freed) << c.what;
    // A failed load must drop the reference it took, or the descriptor would stay open.
    EXPECT_EQ(srv.GetReferenceCount(), 0) << c.what;
    EXPECT_EQ(MvLdrFindModule(c.path.c_str()), nullptr) << c.what;
  }

  // Without DllMain the entry point is the entry.
  g_dev = Recorder{};
  CMvPalSrv srv;
  ASSERT_EQ(Load(srv, noEntry), 0);
  EXPECT_EQ(srv.GetEntry(), srv.GetInitFunction());
}

TEST_F(PalSrv, HeapSizeFallsBackToTheDefault) {
  std::string noHeap = Patch("noheap.dll", "p.OPTIONAL_HEADER.SizeOfHeapReserve = 0\n");
  CMvPalSrv a, b;
  ASSERT_EQ(Load(a, noHeap), 0);
  // With neither a reserve in the image nor a size from the caller, the heap is 0x8000000 bytes,
  // which is 128 MiB. A size from the caller, 4096 below, replaces that default.
  EXPECT_EQ(a.GetHeapSize(), 0x8000000u);
  ASSERT_EQ(Load(b, noHeap, 4096), 0);
  EXPECT_EQ(b.GetHeapSize(), 4096u);
}

TEST_F(PalSrv, RouterRequestsAndDebugText) {
  CMvPalSrv srv;
  ASSERT_TRUE(srv.OpenMvPalDriver(nullptr));
  uint8_t hash[4] = {1, 2, 3, 4};
  EXPECT_EQ(srv.InitUserDbHash(nullptr, 4), -1);
  EXPECT_EQ(srv.InitUserDbHash(hash, 0), -1);
  EXPECT_TRUE(g_dev.requests.empty());

  std::string longText(600, 'z');
  ASSERT_EQ(srv.MvOsSystemDebugPrint("%s", longText.c_str()), 0);
  // The text block is 521 bytes: 600 characters are cut to 519, followed by the newline and the
  // terminating null.
  ASSERT_EQ(g_dev.debugText.size(), 521u);
  EXPECT_EQ(std::string(g_dev.debugText.data()), std::string(519, 'z') + "\n");
  ASSERT_EQ(srv.MvOsSystemDebugPrint("state %d", 5), 0);
  EXPECT_STREQ(g_dev.debugText.data(), "state 5\n");
}

}  // namespace
