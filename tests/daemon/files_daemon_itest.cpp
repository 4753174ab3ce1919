// File services of the real daemon over AMS/TCP 48898: a local client on 127.0.0.1 gets a port
// with the 0x1000 command, then writes a 10 MiB file to port 10000 as a stream in chunks, reads
// it back, and has the daemon check it with CRC-32.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <random>

#include "DaemonProcess.h"

namespace {

constexpr uint32_t kSize = 10u << 20;
constexpr uint32_t kChunk = 1u << 20;

// A minimal AMS/TCP client: one connection, one port, blocking read-write requests.
class AmsTcpClient {
 public:
  ~AmsTcpClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connect() {
    for (int i = 0; i < 200; ++i) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(48898);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (fd_ < 0) return false;
    uint16_t port = 0;
    if (!Send(0x1000, &port, 2)) return false;
    uint16_t cmd;
    std::vector<uint8_t> body;
    if (!Receive(cmd, body) || cmd != 0x1000 || body.size() != 8) return false;
    std::memcpy(addr_, body.data(), 8);
    return true;
  }
  // One read-write request to port 10000; the ADS result (or the AMS error), the data in `out`.
  uint32_t ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength, const void* data,
                     uint32_t writeLength, std::vector<uint8_t>& out) {
    std::vector<uint8_t> frame(32 + 16 + writeLength);
    std::memcpy(&frame[0], addr_, 6);  // the daemon's NetId is the client's own
    uint16_t target = 10000, cmd = 9, flags = 4;
    std::memcpy(&frame[6], &target, 2);
    std::memcpy(&frame[8], addr_, 8);
    std::memcpy(&frame[16], &cmd, 2);
    std::memcpy(&frame[18], &flags, 2);
    uint32_t len = 16 + writeLength, err = 0, invoke = ++invoke_;
    std::memcpy(&frame[20], &len, 4);
    std::memcpy(&frame[24], &err, 4);
    std::memcpy(&frame[28], &invoke, 4);
    uint32_t req[4] = {group, offset, readLength, writeLength};
    std::memcpy(&frame[32], req, 16);
    if (writeLength) std::memcpy(&frame[48], data, writeLength);
    if (!Send(0, frame.data(), static_cast<uint32_t>(frame.size()))) return 0xDEAD;
    for (;;) {
      uint16_t c;
      std::vector<uint8_t> body;
      if (!Receive(c, body)) return 0xDEAD;
      if (c != 0 || body.size() < 32) continue;  // router notifications
      uint32_t id, amsErr;
      std::memcpy(&id, &body[28], 4);
      std::memcpy(&amsErr, &body[24], 4);
      if (id != invoke) continue;
      if (amsErr != 0) return amsErr;
      uint32_t result, n;
      std::memcpy(&result, &body[32], 4);
      std::memcpy(&n, &body[36], 4);
      out.assign(body.begin() + 40, body.begin() + 40 + n);
      return result;
    }
  }

 private:
  bool Send(uint16_t cmd, const void* data, uint32_t length) {
    std::vector<uint8_t> m(6 + length);
    std::memcpy(&m[0], &cmd, 2);
    std::memcpy(&m[2], &length, 4);
    if (length) std::memcpy(&m[6], data, length);
    return WriteAll(m.data(), m.size());
  }
  bool Receive(uint16_t& cmd, std::vector<uint8_t>& body) {
    uint8_t prefix[6];
    if (!ReadAll(prefix, 6)) return false;
    uint32_t length;
    std::memcpy(&cmd, prefix, 2);
    std::memcpy(&length, prefix + 2, 4);
    body.resize(length);
    return ReadAll(body.data(), length);
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool ReadAll(uint8_t* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd_, POLLIN, 0};
      if (poll(&pf, 1, 20000) != 1) return false;
      ssize_t r = recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  uint8_t addr_[8] = {};
  uint32_t invoke_ = 0;
};

std::vector<uint8_t> Name(const std::string& n) {
  std::vector<uint8_t> v(n.begin(), n.end());
  v.push_back(0);
  return v;
}

uint32_t U32(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  if (v.size() >= 4) std::memcpy(&x, v.data(), 4);
  return x;
}

TEST(DaemonFiles, TenMegabytesOverTcp) {
  // Without the Unix socket, local clients come over loopback TCP.
  DaemonProcess d("<Value Name=\"DisableAmsUnixSocket\" Type=\"DW\">1</Value>");
  ASSERT_TRUE(d.Start());
  ASSERT_TRUE(d.WaitForLog("using the in-process driver")) << d.Log();
  AmsTcpClient c;
  ASSERT_TRUE(c.Connect()) << d.Log();
  std::vector<uint8_t> data(kSize);
  std::mt19937 gen(11);
  for (uint8_t& b : data) b = static_cast<uint8_t>(gen());

  std::vector<uint8_t> out;
  auto name = Name("tcp.bin");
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
