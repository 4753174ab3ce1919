// File services of the real daemon over AMS/TCP 48898: a local client on 127.0.0.1 gets a port
// with the 0x1000 command, then writes a 10 MiB file to port 10000 as a stream in chunks, reads
// it back, and has the daemon check it with CRC-32.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <random>

#include "AmsPeer.h"
#include "DaemonProcess.h"

namespace {

constexpr uint32_t kSize = 10u << 20;
constexpr uint32_t kChunk = 1u << 20;

using amspeer::U32;

TEST(DaemonFiles, TenMegabytesOverTcp) {
  // Without the Unix socket, local clients come over loopback TCP.
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  amspeer::Peer c;
  ASSERT_TRUE(c.ConnectLocal()) << d.Log();
  std::vector<uint8_t> data(kSize);
  std::mt19937 gen(11);
  for (uint8_t& b : data) b = static_cast<uint8_t>(gen());

  std::vector<uint8_t> out;
  auto name = amspeer::ZText("tcp.bin");
  // Kind 4: the boot directory of the daemon's root.
  ASSERT_EQ(c.ReadWrite(120, (4u << 16) | 0x12, 4, name.data(), 8, out), 0u) << d.Log();
  uint32_t h = U32(out);
  for (uint32_t off = 0; off < kSize; off += kChunk) {
    ASSERT_EQ(c.ReadWrite(123, h, 4, data.data() + off, kChunk, out), 0u);
    ASSERT_EQ(U32(out), kChunk);
  }
  ASSERT_EQ(c.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  EXPECT_EQ(std::filesystem::file_size(d.Root() + "/Boot/tcp.bin"), kSize);

  ASSERT_EQ(c.ReadWrite(120, (4u << 16) | 0x11, 4, name.data(), 8, out), 0u);
  h = U32(out);
  std::vector<uint8_t> back;
  for (;;) {
    ASSERT_EQ(c.ReadWrite(122, h, kChunk, nullptr, 0, out), 0u);
    if (out.empty()) break;
    back.insert(back.end(), out.begin(), out.end());
  }
  ASSERT_EQ(c.ReadWrite(121, h, 0, nullptr, 0, out), 0u);
  EXPECT_TRUE(back == data);
  ASSERT_EQ(c.ReadWrite(115, 4, 4, name.data(), 7, out), 0u);
  EXPECT_EQ(U32(out), static_cast<uint32_t>(crc32(0, data.data(), kSize)));

  ASSERT_EQ(kill(d.Pid(), SIGTERM), 0);
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
