// File services end to end through the native router: a blocking ADS client writes a 10 MiB
// file to port 10000 as a stream and through a platform file handle, reads both back in
// chunks, and checks them with the server's CRC-32 and MD5.
#include <zlib.h>

#include <filesystem>
#include <random>

#include "SysServiceHarness.h"
#include "ams/ads/AdsSync.h"
#include "ams/PortTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "common/md5/MD5.h"

using namespace systest;

namespace {

namespace fs = std::filesystem;

// Moves 10 MiB of generated bytes from a blocking client through the router to the service and
// back, twice: as a stream, then through a platform handle. The fixture installs the router before
// the service connects its ports and takes both down in reverse. An open yields a handle that the
// later reads, writes and close must name, and what comes back is compared with the same data
// buffer.
constexpr uint32_t kSize = 10u << 20;
constexpr uint32_t kChunk = 1u << 20;

class FilesOverRouter : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    fs::create_directories(root + "/Target");
    AmsNetId_ id = porttest::LocalNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    // The answers have to reach the client through the router here, so the harness must not keep
    // them for itself.
    s.capture = false;
    ASSERT_EQ(s.ConnectSysPorts(), 1);
    data.resize(kSize);
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(7);
    for (uint8_t& b : data) b = static_cast<uint8_t>(gen());
  }
  void TearDown() override {
    s.DisconnectSysPorts();
    MvSimRouterDeviceUninstall();
    RegistryRoot::TearDown();
  }
  AmsAddr_ Service() { return AmsAddr_(porttest::LocalNetId(), 10000); }
  std::vector<uint8_t> Name(const std::string& n) {
    std::vector<uint8_t> v(n.begin(), n.end());
    v.push_back(0);
    return v;
  }
  TestService s;
  std::vector<uint8_t> data;
};

TEST_F(FilesOverRouter, TenMegabytesAsStreamAndAsHandle) {
  CAdsSync client(0, 1, "files");
  auto name = Name("big.bin");
  uint32_t h = 0, got = 0;
  // Stream: open for writing (binary), write in chunks, close.
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 120, (5u << 16) | 0x12, 4, &h,
                                       static_cast<uint32_t>(name.size()), name.data(), got),
            0);
  for (uint32_t off = 0; off < kSize; off += kChunk) {
    uint32_t written = 0;
    ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 123, h, 4, &written, kChunk, data.data() + off),
              0);
    ASSERT_EQ(written, kChunk);
  }
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 121, h, 0, nullptr, 0, nullptr), 0);
  EXPECT_EQ(fs::file_size(root + "/Target/big.bin"), kSize);

  // Read it back as a stream.
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 120, (5u << 16) | 0x11, 4, &h,
                                       static_cast<uint32_t>(name.size()), name.data(), got),
            0);
  std::vector<uint8_t> back;
  std::vector<uint8_t> chunk(kChunk);
  // The end of the file is a successful read of 0 bytes, not an error; with full chunks that is
  // the eleventh read.
  for (;;) {
    ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 122, h, kChunk, chunk.data(), 0, nullptr, got),
              0);
    if (got == 0) break;
    back.insert(back.end(), chunk.begin(), chunk.begin() + got);
  }
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 121, h, 0, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(back == data);

  // Platform handle: create, write, close; open existing, read, close.
  auto raw = Name("raw.bin");
  // The handle comes back as the result code of the write, so the range check also catches errors:
  // 0xFFFFFFFF lies above 0xFFFF. The length 7 leaves out the NUL after raw.bin.
  uint32_t fh = static_cast<uint32_t>(client.AdsSyncWriteReq(Service(), 100, 5, 7, raw.data()));
  ASSERT_GE(fh, 0xF600u);
  ASSERT_LE(fh, 0xFFFFu);
  for (uint32_t off = 0; off < kSize; off += kChunk)
    ASSERT_EQ(client.AdsSyncWriteReq(Service(), fh, 0xFFFFFFFF, kChunk, data.data() + off), 0);
  // Writing 0 bytes at offset 0xFFFFFFFF closes the handle; with data, the same offset means the
  // current position.
  ASSERT_EQ(client.AdsSyncWriteReq(Service(), fh, 0xFFFFFFFF, 0, nullptr), 0);
  fh = static_cast<uint32_t>(client.AdsSyncWriteReq(Service(), 101, 5, 7, raw.data()));
  ASSERT_LE(fh, 0xFFFFu);
  back.clear();
  for (;;) {
    ASSERT_EQ(client.AdsSyncReadReq(Service(), fh, 0xFFFFFFFF, kChunk, chunk.data(), got), 0);
    if (got == 0) break;
    back.insert(back.end(), chunk.begin(), chunk.begin() + got);
  }
  // This time the close goes through group 111, which takes the handle as 2 bytes, the low half of
  // fh on a little-endian machine.
  ASSERT_EQ(client.AdsSyncWriteReq(Service(), 111, 0, 2, &fh), 0);
  EXPECT_TRUE(back == data);

  // Checksums of the server against the data sent.
  uint32_t crc = 0;
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 115, 5, 4, &crc, 7, raw.data()), 0);
  EXPECT_EQ(crc, static_cast<uint32_t>(crc32(0, data.data(), kSize)));
  uint8_t digest[16];
  ASSERT_EQ(client.AdsSyncReadWriteReq(Service(), 137, 5, 16, digest, 7, raw.data()), 0);
  MD5 md5;
  md5.Update(data.data(), kSize);
  md5.Final();
  EXPECT_EQ(std::memcmp(digest, md5.digest(), 16), 0);
}

}  // namespace
