// Firmware variables and their cache against a temporary efivarfs-format directory: each file
// "<Name>-<guid>" holds 4 attribute bytes and the data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/device/EfiVarHelper.h"

namespace {

namespace fs = std::filesystem;
const char kGuid[] = "4f74e256-57b4-457d-9502-0c0cdd20d898";

class EfiVars : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/mvefi-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    // The directory has to be in place before a test builds a CEfiVarHelper, because its
    // constructor already reads variables.
    MvSetFirmwareVarDir(dir.c_str());
  }
  void TearDown() override {
    // The directory setting outlives the fixture object, so it is reset before the directory it
    // names is deleted.
    MvSetFirmwareVarDir(nullptr);
    fs::remove_all(dir);
  }
  std::string File(const std::string& name) { return dir + "/" + name + "-" + kGuid; }
  void Put(const std::string& name, std::vector<uint8_t> data, uint32_t attrs = 7) {
    // The attributes go first in little-endian order: 0x27 becomes the bytes 27 00 00 00, and the
    // data starts at byte 4.
    std::vector<uint8_t> all = {uint8_t(attrs), uint8_t(attrs >> 8), uint8_t(attrs >> 16),
                                uint8_t(attrs >> 24)};
    all.insert(all.end(), data.begin(), data.end());
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // test reads it.
    std::ofstream(File(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(all.data()), all.size());
  }
  // Returns the raw file, attribute bytes included. A missing file gives an empty vector.
  std::vector<uint8_t> Get(const std::string& name) {
    std::ifstream f(File(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
};

TEST_F(EfiVars, DeviceLayerReadsAndWritesTheFileFormat) {
  Put("Var", {1, 2, 3}, 0x27);
  uint8_t buf[8] = {};
  size_t size = sizeof(buf);
  uint32_t attrs = 0;
  EXPECT_EQ(MvBsdGetFirmwareVar(L"Var", &kMvVendorGuid, &attrs, buf, &size), 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attrs, 0x27u);
  EXPECT_EQ(buf[2], 3);
  // Two bytes are offered for a three-byte value. The call fails with 111 and rewrites size to 3,
  // the length a second attempt needs.
  size = 2;
  EXPECT_EQ(MvBsdGetFirmwareVar(L"Var", &kMvVendorGuid, nullptr, buf, &size), 111u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(MvBsdGetFirmwareVar(L"None", &kMvVendorGuid, nullptr, buf, &size), 1168u);
  EXPECT_EQ(MvBsdGetFirmwareVar(nullptr, &kMvVendorGuid, nullptr, buf, &size), 87u);
  EXPECT_EQ(MvBsdGetFirmwareVar(L"Var", &kMvVendorGuid, nullptr, nullptr, &size), 87u);
  // A name containing a path separator counts as a parameter error (87), not as a variable that
  // was not found (1168).
  EXPECT_EQ(MvBsdGetFirmwareVar(L"../x", &kMvVendorGuid, nullptr, buf, &size), 87u);
  EXPECT_EQ(MvBsdSetFirmwareVar(L"Var", nullptr, 7, buf, 1), 87u);
  // Two bytes cannot hold the four attribute bytes, and this malformed file has its own result,
  // 12, distinct from the 1168 of an absent one.
  std::ofstream(File("Short"), std::ios::binary) << "ab";
  EXPECT_EQ(MvBsdGetFirmwareVar(L"Short", &kMvVendorGuid, nullptr, buf, &size), 12u);

  const uint8_t data[2] = {0xAA, 0xBB};
  EXPECT_EQ(SetPlatformEfiVariable(L"Var", data, 2), 0u);
  EXPECT_EQ(Get("Var"), (std::vector<uint8_t>{7, 0, 0, 0, 0xAA, 0xBB}));  // replaced whole
  MvSetFirmwareVarDir((dir + "/missing").c_str());
  EXPECT_EQ(SetPlatformEfiVariable(L"Var", data, 2), 1168u);  // never reported as success
}

TEST_F(EfiVars, FlagsAreReadOnceAndBitZeroIsCleared) {
  Put("Flags", {0x07, 0, 0, 0, 0, 0, 0, 0x80});
  CEfiVarHelper efi;          // reads Flags and SetupOverrideActive
  fs::remove(File("Flags"));  // from now on only the cache can answer
  uint64_t flags = 0;
  EXPECT_EQ(efi.GetBIOSCapabilityFlags(flags), 0);
  // The file's data reads as 0x8000000000000007 in little-endian order. Only bit 0 is dropped, and
  // the top bit shows that the full 64 bits survive.
  EXPECT_EQ(flags, 0x8000000000000006ull);
  uint8_t four[4];
  EXPECT_EQ(efi.GetEfiVariable(L"Flags", four, 4), 1797);  // other size, no device request
  // SetupOverrideActive was absent: 1793, and the firmware is not asked again.
  Put("SetupOverrideActive", {1, 0, 0, 0});
  uint8_t buf[1024];
  // The file exists by now, so 1793 can only come from the remembered failure of the constructor's
  // read.
  EXPECT_EQ(efi.GetEfiVariable(L"SetupOverrideActive", buf, sizeof(buf)), 1793);
  EXPECT_EQ(efi.GetEfiVariable(nullptr, buf, 4), 1803);
  EXPECT_EQ(efi.GetEfiVariable(L"Flags", nullptr, 8), 1803);
  EXPECT_EQ(efi.GetEfiVariable(L"Flags", buf, 0), 1803);
}

TEST_F(EfiVars, SmallVariableIsCachedWithItsOwnSize) {
  Put("SetupOverrideActive", {'A', 0, 0, 0, 'B', 0, 0, 0, 0, 0});
  CEfiVarHelper efi;  // read with a 1024-byte buffer
  fs::remove(File("SetupOverrideActive"));
  uint8_t exact[10];
  EXPECT_EQ(efi.GetEfiVariable(L"SetupOverrideActive", exact, 10), 0);
  EXPECT_EQ(exact[4], 'B');
  // The 0xEE fill makes untouched bytes visible: the ten cached bytes must be followed by zeros up
  // to the end of the caller's 1024.
  std::vector<uint8_t> big(1024, 0xEE);
  EXPECT_EQ(efi.GetEfiVariable(L"SetupOverrideActive", big.data(), 1024), 0);
  EXPECT_EQ(big[0], 'A');
  EXPECT_EQ(big[10], 0);  // no scratch bytes behind the value
  EXPECT_EQ(big[1023], 0);
  uint8_t small[4];
  EXPECT_EQ(efi.GetEfiVariable(L"SetupOverrideActive", small, 4), 1797);
}

TEST_F(EfiVars, LongerThanTheBufferIsNotCached) {
  CEfiVarHelper efi;
  Put("Big", {1, 2, 3, 4, 5, 6});
  uint8_t buf[6];
  // The failed read must leave no entry behind. Had it been remembered as a failure or as four
  // bytes, the next call with room for six would not succeed.
  EXPECT_EQ(efi.GetEfiVariable(L"Big", buf, 4), 1797);
  EXPECT_EQ(efi.GetEfiVariable(L"Big", buf, 6), 0);
  EXPECT_EQ(buf[5], 6);
}

TEST_F(EfiVars, WritesReplaceTheCacheAndCoreIsolation) {
  CEfiVarHelper efi;
  const uint8_t v1[2] = {1, 2}, v2[3] = {3, 4, 5};
  EXPECT_EQ(efi.SetEfiVariable(L"SetupOverrideRequest", nullptr, 2), 1798);
  EXPECT_EQ(efi.SetEfiVariable(L"SetupOverrideRequest", v1, 0), 1798);
  EXPECT_EQ(efi.SetEfiVariable(L"SetupOverrideRequest", v1, 2), 0);
  EXPECT_EQ(efi.SetEfiVariable(L"SetupOverrideRequest", v2, 3), 0);
  // With the file gone the cache has to answer. Three bytes ending in 5 prove that the second
  // write replaced the first entry along with its size.
  fs::remove(File("SetupOverrideRequest"));
  uint8_t back[3];
  EXPECT_EQ(efi.GetEfiVariable(L"SetupOverrideRequest", back, 3), 0);
  EXPECT_EQ(back[2], 5);

  // Each count takes one byte in the request record, so 256 and 300 are refused before anything is
  // written.
  EXPECT_EQ(efi.SetCoreIsolation(256, 0), 1798);
  EXPECT_EQ(efi.SetCoreIsolation(0, 300), 1798);
  EXPECT_FALSE(fs::exists(File("DhMvCoreIsolationRequest")));
  Put("DhMvCoreIsolationCapabilities", {0x81});
  EXPECT_EQ(efi.SetCoreIsolation(2, 3), 0);
  // After the four attribute bytes come the capability byte 0x81, copied from the variable just
  // read, and then the two arguments 2 and 3.
  EXPECT_EQ(Get("DhMvCoreIsolationRequest"), (std::vector<uint8_t>{7, 0, 0, 0, 0x81, 2, 3}));

  fs::remove(File("DhMvCoreIsolationCapabilities"));
  // The first helper has already read the capabilities, so a new one with an empty cache is needed
  // to see the variable missing.
  CEfiVarHelper fresh;  // no capability variable: its failure is the answer
  EXPECT_EQ(fresh.SetCoreIsolation(1, 1), 1793);
  MvSetFirmwareVarDir((dir + "/missing").c_str());
  EXPECT_EQ(fresh.SetEfiVariable(L"X", v1, 2), 1793);  // store gone: a failure, cache untouched
  EXPECT_EQ(fresh.GetEfiVariable(L"X", back, 2), 1793);
}

TEST_F(EfiVars, CacheMaintenance) {
  CEfiVarHelper efi;
  const uint8_t v[2] = {9, 8};
  efi.AddCacheVariable(L"A", v, 2);
  efi.AddCacheVariable(L"A", nullptr, 5);  // ignored: the value stays
  uint8_t out[2];
  EXPECT_EQ(efi.GetEfiVariable(L"A", out, 2), 0);
  EXPECT_EQ(out[0], 9);
  efi.AddCacheVariable(L"A", nullptr, 0);  // negative entry
  EXPECT_EQ(efi.GetEfiVariable(L"A", out, 2), 1793);
  // A null name has to be tolerated. There is no result to check, so the test only requires that
  // the call returns.
  efi.AddCacheVariable(nullptr, v, 2);
}

}  // namespace
