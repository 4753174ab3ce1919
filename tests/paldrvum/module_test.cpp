// Module initialisation and shutdown against the test image: record checks, the registry copy,
// heap set-up, the hardware-information list, the descriptor check, the self-test report and
// the failures of the image's own start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PalTestSupport.h"
#include "paldrvum/PalDriver.h"
#include "paldrvum/PalModule.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// Fixture that starts the driver library against the test image with fresh driver state and a
// private temporary directory. A test fills a record, runs it through Init, which also collects
// standard output, and then checks the library's state or what the image recorded. Driver state
// and the input paths are global, so they are reset around each test.
class Module : public testing::Test {
 protected:
  void SetUp() override {
    ResetDriver();
    snprintf(dir_, sizeof dir_, "/tmp/paldrvum_module_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
  }
  void TearDown() override {
    ResetDriver();
    // Tests point these globals at strings owned by the fixture, which die with it, so the normal
    // paths must be put back.
    g_PalCpuInfoPath = "/proc/cpuinfo";
    g_PalHostUuidPaths[0] = "/etc/machine-id";
    g_PalHostUuidPaths[1] = "/sys/class/dmi/id/product_uuid";
    std::string cmd = std::string("rm -rf ") + dir_;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  std::string WriteFile(const char* name, const char* text) {
    std::string path = std::string(dir_) + "/" + name;
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
    return path;
  }

  // Runs the init with stdout captured.
  int32_t Init(const PalModuleInit& rec, std::string* out = nullptr) {
    // Each capture must be ended before the next begins, so the text is fetched even when the
    // caller passes no out.
    CaptureStdout();
    int32_t r = paldrv_init_module(&rec);
    std::string text = GetCapturedStdout();
    if (out) *out = text;
    return r;
  }

  std::string HwInfo() {
    uint64_t size;
    const uint8_t* p = ImageFn<const uint8_t* (*)(uint64_t*)>("TestImage_HwInfo")(&size);
    // The explicit size keeps zero bytes, which a C string would stop at.
    return std::string(reinterpret_cast<const char*>(p), size);
  }

  char dir_[64];
  // Members rather than locals, because the library's global path pointers refer to their
  // characters until TearDown.
  std::string cpuPath_, uuidPath_;
};

// Copies the bytes out, so the offset needs no alignment; off plus the size of T must lie within
// the string.
template <typename T>
T At(const std::string& s, size_t off) {
  T v;
  memcpy(&v, s.data() + off, sizeof v);
  return v;
}

}  // namespace

// The record asks for a heap, so a zero heapBase after the failure shows that the version check
// ran first.
TEST_F(Module, RecordChecksComeBeforeAnyAllocation) {
  EXPECT_EQ(paldrv_init_module(nullptr), -1);
  PalModuleInit rec = MakeRecord();
  rec.version = 1;
  rec.heapFlags = 1;
  rec.heapSize = 1 << 20;
  std::string out;
  EXPECT_EQ(Init(rec, &out), -4);
  EXPECT_EQ(out, "MvPalDrv: invalid init version.\n");
  EXPECT_EQ(PalCurrentInitData().heapBase, 0u);
  rec.version = 2;
  rec.init = 0;
  EXPECT_EQ(Init(rec, &out), -1);
  EXPECT_EQ(out, "MvPalDrv: no pInit found in dll.\n");
  // An empty log means neither DllMain nor MvOsInit was reached.
  EXPECT_EQ(ImageLog(), "");
}

TEST_F(Module, RegistryTextIsCopiedOnlyWithAddressAndLengthAndOnlyForTheInitCalls) {
  const char xml[] = "<MvRegistry/>";
  PalModuleInit rec = MakeRecord();
  rec.registryText = reinterpret_cast<uint64_t>(xml);
  rec.registryLength = strlen(xml);
  ASSERT_EQ(Init(rec), 0);
  EXPECT_STREQ(ImageFn<const char* (*)()>("TestImage_Registry")(), xml);
  // The image has already taken its own copy, and the library's address is cleared once the init
  // calls are over.
  EXPECT_EQ(PalCurrentInitData().registryCopy, 0u);
  ASSERT_EQ(paldrv_shutdown_module(), 0);

  // The text address stays set, so this shows that a zero length alone suppresses the copy.
  rec.registryLength = 0;
  ASSERT_EQ(Init(rec), 0);
  EXPECT_STREQ(ImageFn<const char* (*)()>("TestImage_Registry")(), "");
}

// Flags 1 and 5 give a buffer and its size; 7 passes on the size without a buffer; 0, 2 and 3 pass
// on neither. The image's record of what MvOsInit received is what gets checked.
TEST_F(Module, HeapFollowsTheFlags) {
  struct Case {
    uint16_t flags;
    bool allocated;
    uint64_t size;
  } cases[] = {
      {0, false, 0},     {2, false, 0},    {3, false, 0},
      {7, false, 65536}, {1, true, 65536}, {5, true, 65536},
  };
  for (const Case& c : cases) {
    PalModuleInit rec = MakeRecord();
    rec.heapFlags = c.flags;
    rec.heapSize = 65536;
    ASSERT_EQ(Init(rec), 0) << c.flags;
    uint64_t base, size;
    ImageFn<void (*)(uint64_t*, uint64_t*)>("TestImage_Heap")(&base, &size);
    EXPECT_EQ(base != 0, c.allocated) << c.flags;
    EXPECT_EQ(size, c.size) << c.flags;
    if (base) {
      // The image may write its whole heap.
      memset(reinterpret_cast<void*>(base), 0xAB, size);
      EXPECT_EQ(base % static_cast<uint64_t>(sysconf(_SC_PAGESIZE)), 0u);
    }
    ASSERT_EQ(paldrv_shutdown_module(), 0);
    // Shutdown does not release the heap; this separate call does, and it comes after the image
    // can no longer use it. It also lets the next case start without a buffer.
    paldrv_free_heap_buffer();
    EXPECT_EQ(PalCurrentInitData().heapBase, 0u);
  }
}

TEST_F(Module, HardwareListCarriesTheCpuAndTheHostIdOfTheRecord) {
  cpuPath_ = WriteFile("cpuinfo",
                       "processor\t: 0\ncpu family\t: 6\nmodel\t\t: 85\n"
                       "model name\t: Some CPU\nstepping\t: 7\n");
  g_PalCpuInfoPath = cpuPath_.c_str();
  PalModuleInit rec = MakeRecord();
  ASSERT_EQ(Init(rec), 0);
  std::string hw = HwInfo();
  // Two entries of 40 bytes, each opening with its own size, so the second starts at 40 and its
  // 16-byte id at 40 + 16 = 56.
  ASSERT_EQ(hw.size(), 80u);
  EXPECT_EQ(At<uint64_t>(hw, 0), 40u);
  EXPECT_EQ(At<uint32_t>(hw, 8), 1u);
  // The value 85 from the earlier line is lost, since "Some CPU" yields 0.
  EXPECT_EQ(At<uint32_t>(hw, 16), 0u);  // the model-name line sets the model again
  EXPECT_EQ(At<uint32_t>(hw, 20), 6u);
  EXPECT_EQ(At<uint32_t>(hw, 24), 7u);
  EXPECT_EQ(At<uint8_t>(hw, 32), 100);
  EXPECT_EQ(At<uint8_t>(hw, 33), 251);
  EXPECT_EQ(At<uint8_t>(hw, 34), 129);
  EXPECT_EQ(At<uint64_t>(hw, 40), 40u);
  EXPECT_EQ(At<uint32_t>(hw, 48), 5u);
  EXPECT_EQ(memcmp(hw.data() + 56, rec.hostSystemId, 16), 0);
  EXPECT_EQ(At<uint64_t>(hw, 72), 0u);
}

TEST_F(Module, HardwareListDerivesTheHostIdWhenTheRecordHasNone) {
  g_PalCpuInfoPath = "/nonexistent/cpuinfo";
  uuidPath_ = WriteFile("uuid", "0123abcd-ef01-2345-6789-abcdef012345\n");
  g_PalHostUuidPaths[0] = uuidPath_.c_str();
  PalModuleInit rec = MakeRecord();
  memset(rec.hostSystemId, 0, 16);
  ASSERT_EQ(Init(rec), 0);
  std::string hw = HwInfo();
  // The CPU entry keeps its 40 bytes, but the derived-id entry takes 56, with the id at 40 + 40 =
  // 80.
  ASSERT_EQ(hw.size(), 96u);
  // An unreadable CPU file leaves the fields zero and does not fail the init.
  EXPECT_EQ(At<uint32_t>(hw, 20), 0u);
  EXPECT_EQ(At<uint64_t>(hw, 40), 56u);
  EXPECT_EQ(At<uint16_t>(hw, 72), 90u);
  EXPECT_EQ(At<uint32_t>(hw, 76), 9u);
  const uint8_t id[16] = {0x01, 0x23, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45,
                          0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
  EXPECT_EQ(memcmp(hw.data() + 80, id, 16), 0);
  ASSERT_EQ(paldrv_shutdown_module(), 0);

  // Both candidates must be missing to reach this case. The entry is still present, with sixteen
  // zero bytes as its id.
  g_PalHostUuidPaths[0] = g_PalHostUuidPaths[1] = "/nonexistent/uuid";
  ASSERT_EQ(Init(rec), 0);
  hw = HwInfo();
  ASSERT_EQ(hw.size(), 96u);
  EXPECT_EQ(std::string(hw.data() + 80, 16), std::string(16, '\0'));
}

// Dashes separate pieces and digits pair up within a piece: "abc-de" gives ab, drops c, then gives
// de. Bytes without digits stay zero, and digits after the sixteenth byte are ignored.
TEST(HostSystemId, PairsOfHexDigitsInTextOrder) {
  struct Case {
    const char* text;
    const char* hex;  // expected 16 bytes as hex
  } cases[] = {
      {"0123abcd-ef01-2345-6789-abcdef012345", "0123abcdef0123456789abcdef012345"},
      {"0123abcdef0123456789abcdef012345", "0123abcdef0123456789abcdef012345"},
      {"abc-de", "abde0000000000000000000000000000"},  // odd pieces drop their last digit
      {"", "00000000000000000000000000000000"},
      {"0123abcdef0123456789abcdef01234567", "0123abcdef0123456789abcdef012345"},
  };
  for (const Case& c : cases) {
    uint8_t id[16] = {};
    GenerateHostSystemId(c.text, id);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", id[i]);
    EXPECT_STREQ(hex, c.hex) << c.text;
  }
}

// The descriptors are shared by the whole process, so each damaged word is restored right after
// Init, before the output is checked. Otherwise later tests would fail too.
TEST_F(Module, BadDescriptorsFailWithTheInterfaceId) {
  PalItfDesc* time = PalFindItfDesc(3);
  uint64_t* words = static_cast<uint64_t*>(time->instance);
  PalModuleInit rec = MakeRecord();
  std::string out;

  uint64_t saved = words[0];
  // Moving word 0 by one slot gives a non-null but wrong table address, which must be caught as
  // well as a null pointer.
  words[0] = saved + 8;
  EXPECT_EQ(Init(rec, &out), -2);
  words[0] = saved;
  EXPECT_EQ(out,
            "ERROR pal_access_is_valid(): pVTable seems bad in interface 3!\n"
            "MvPalDrv: invalid PalPackage -> loading dll would be futile\n");

  saved = words[3];
  words[3] = 0;
  EXPECT_EQ(Init(rec, &out), -2);
  words[3] = saved;
  EXPECT_EQ(out,
            "ERROR pal_access_is_valid(): uninitialized pointer in interface 3!\n"
            "MvPalDrv: invalid PalPackage -> loading dll would be futile\n");
  EXPECT_EQ(ImageLog(), "");
}

// Size is 8 bytes plus 8 for each slot: interface 3 has 7 slots, so 64. Interface 27 does not
// follow this rule and is fixed at 132.
TEST_F(Module, EveryDescriptorOfTheListIsCompleteAndInOrder) {
  const uint32_t ids[24] = {27, 1,  5,  18, 13, 10, 12, 22, 14, 3,  6,  24,
                            11, 23, 17, 25, 29, 31, 33, 2,  26, 32, 35, 37};
  const uint32_t versions[24] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                 1, 2, 1, 6, 2, 1, 2, 1, 1, 2, 1, 2};
  const uint64_t slots[24] = {0, 24, 8,  6,  10, 11, 9,  4,  2, 7, 13, 3,
                              4, 5,  10, 18, 2,  3,  19, 21, 2, 2, 3,  5};
  for (int i = 0; i < 24; ++i) {
    PalItfDesc* d = g_PalItfDescList[i];
    // Stops the test here, because the following checks read through the pointer.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, ids[i]);
    EXPECT_EQ(d->version, versions[i]) << d->id;
    EXPECT_EQ(d->size, ids[i] == 27 ? 132u : 8 + 8 * slots[i]) << d->id;
  }
  // The image's lookup walks the list until this null entry.
  EXPECT_EQ(g_PalItfDescList[24], nullptr);
}

// The image's first call returns 123, yet Init gives 0, so only the second call's result decides.
TEST_F(Module, SelfTestReportIsPrintedAndTheInitResultOfTheSecondCallCounts) {
  PalModuleInit rec = MakeRecord();
  std::string out;
  ASSERT_EQ(Init(rec, &out), 0);
  EXPECT_EQ(ImageFn<int (*)()>("TestImage_InitCalls")(), 2);
  EXPECT_EQ(out,
            "\x1B[31mSelftest Mem errors: 2\n\x1B[0m"
            "\x1B[31m failed test line 42, result: 10 hints: 7\n\x1B[0m"
            "    test did not keep interrupts unlocked\n"
            "    failed only with disabled interrupts\n"
            "\x1B[32mSelftest Clock errors: 0\n\x1B[0m"
            "image trace\n");
  EXPECT_EQ(PalCurrentInitData().testReport, 0u);
  EXPECT_EQ(PalCurrentInitData().testReportCount, 0u);
}

TEST_F(Module, FailuresOfTheImageStart) {
  PalModuleInit rec = MakeRecord();
  rec.heapFlags = 1;
  rec.heapSize = 65536;
  std::string out;
  char expect[160];

  // DllMain reports failure with 0, the opposite of the init functions, where a nonzero result is
  // the failure.
  ImageSetResult(kAttach, 0);
  EXPECT_EQ(Init(rec, &out), -1);
  snprintf(expect, sizeof expect, "MvPalDrv: Calling module entry point %p failed \n",
           reinterpret_cast<void*>(rec.entry));
  EXPECT_EQ(out, expect);
  EXPECT_EQ(PalCurrentInitData().heapBase, 0u);  // freed again
  EXPECT_EQ(PalBoundRouter(), nullptr);

  // Restores the attach result to 1, so that this start gets as far as MvOsInit.
  ImageReset();
  ImageSetResult(kInit, 5);
  EXPECT_EQ(Init(rec, &out), -1);
  snprintf(expect, sizeof expect, "MvPalDrv: Calling module init %p failed with: 5\n",
           reinterpret_cast<void*>(rec.init));
  // Searched for rather than compared whole, because the self-test report and the trace text are
  // printed as well.
  EXPECT_NE(out.find(expect), std::string::npos);
  EXPECT_EQ(PalCurrentInitData().heapBase, 0u);

  // Router and control failures keep the interfaces bound, and so the heap they may use.
  ImageReset();
  ImageSetResult(kRouterInit, 11);
  EXPECT_EQ(Init(rec, &out), 11);
  EXPECT_NE(out.find("MvPalDrv: Loading MvRouter driver failed with error 11. \n"),
            std::string::npos);
  // Unlike the two failures above, the image's own code comes back unchanged, 11 here, and the
  // module still needs a shutdown before its heap is freed.
  EXPECT_NE(PalBoundRouter(), nullptr);
  EXPECT_NE(PalCurrentInitData().heapBase, 0u);
  ASSERT_EQ(paldrv_shutdown_module(), 0);
  paldrv_free_heap_buffer();

  ImageReset();
  ImageSetResult(kSystemInit, 12);
  EXPECT_EQ(Init(rec, &out), 12);
  EXPECT_NE(out.find("MvPalDrv: mv_SystemInit failed with error 12. \n"), std::string::npos);
  EXPECT_NE(PalCurrentInitData().heapBase, 0u);
}

TEST_F(Module, ShutdownWithoutRouterCallsNothingAndDetachFailureIsReported) {
  EXPECT_EQ(paldrv_shutdown_module(), -1);
  EXPECT_EQ(ImageLog(), "");

  PalModuleInit rec = MakeRecord();
  ASSERT_EQ(Init(rec), 0);
  ImageSetResult(kDetach, 0);
  EXPECT_EQ(paldrv_shutdown_module(), -1);
  // The failed detach comes last: control is shut down first, then the router is unloaded, and
  // both have run by the time -1 is returned.
  EXPECT_NE(ImageLog().find("Ctrl.Shutdown,Router.Unload,DllMain.detach"), std::string::npos);
}

// The text is written as it stands, not used as a format, so "%s" comes out literally.
TEST(Trace, WritesOnlySelectorZero) {
  CaptureStdout();
  Trace("shown %s\n", 0);
  Trace("hidden\n", 2);
  EXPECT_EQ(GetCapturedStdout(), "shown %s\n");
}
