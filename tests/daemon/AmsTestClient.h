// A minimal local AMS client of the daemon for tests: one connection (loopback TCP 48898, or the
// local Unix socket), one port got with the 0x1000 command, blocking requests to port 10000 of
// the daemon's NetId.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Connect opens a stream socket, asks for a port and keeps the 8-byte reply, which then serves as
// the source address of each request. Read and ReadWrite both go through Request, which sends one
// frame and reads until the reply with its invoke id arrives. Connect has to succeed first, and
// calls must not overlap, since the socket and the id counter have no lock. A transport failure
// comes back as 0xDEAD in the same return value as ADS and AMS errors.
class AmsTcpClient {
 public:
  ~AmsTcpClient() {
    if (fd_ >= 0) close(fd_);
  }
  // Connects to the Unix socket at `path`, else to 127.0.0.1:48898.
  bool Connect(const std::string& path = "") {
    // The pauses add up to about 10 s (200 times 50 ms), so a test may connect before the daemon
    // listens.
    for (int i = 0; i < 200; ++i) {
      if (!path.empty()) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un u{};
        u.sun_family = AF_UNIX;
        strncpy(u.sun_path, path.c_str(), sizeof(u.sun_path) - 1);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&u), sizeof u) == 0) break;
        close(fd_);
        // Back to -1, so that the check after the loop sees the failure and the destructor does
        // not close the descriptor again.
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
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
  // One read request to port 10000; the ADS result (or the AMS error), the data in `out`.
  uint32_t Read(uint32_t group, uint32_t offset, uint32_t readLength, std::vector<uint8_t>& out) {
    return Request(2, group, offset, readLength, nullptr, 0, out);
  }
  // One read-write request to port 10000; the ADS result (or the AMS error), the data in `out`.
  uint32_t ReadWrite(uint32_t group, uint32_t offset, uint32_t readLength, const void* data,
                     uint32_t writeLength, std::vector<uint8_t>& out) {
    return Request(9, group, offset, readLength, data, writeLength, out);
  }

 private:
  uint32_t Request(uint16_t cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                   const void* data, uint32_t writeLength, std::vector<uint8_t>& out) {
    // A read carries three 32-bit fields, a read-write a fourth for the write length. With 4 bytes
    // to write, the frame is 32 + 16 + 4 = 52 bytes and its length field says 20.
    uint32_t head = cmd == 2 ? 12 : 16;
    std::vector<uint8_t> frame(32 + head + writeLength);
    std::memcpy(&frame[0], addr_, 6);  // the daemon's NetId is the client's own
    uint16_t target = 10000, flags = 4;
    std::memcpy(&frame[6], &target, 2);
    std::memcpy(&frame[8], addr_, 8);
    std::memcpy(&frame[16], &cmd, 2);
    std::memcpy(&frame[18], &flags, 2);
    uint32_t len = head + writeLength, err = 0, invoke = ++invoke_;
    std::memcpy(&frame[20], &len, 4);
    std::memcpy(&frame[24], &err, 4);
    std::memcpy(&frame[28], &invoke, 4);
    uint32_t req[4] = {group, offset, readLength, writeLength};
    // Copying just `head` bytes drops writeLength from a read.
    std::memcpy(&frame[32], req, head);
    if (writeLength) std::memcpy(&frame[32 + head], data, writeLength);
    if (!Send(0, frame.data(), static_cast<uint32_t>(frame.size()))) return 0xDEAD;
    for (;;) {
      uint16_t c;
      std::vector<uint8_t> body;
      if (!Receive(c, body)) return 0xDEAD;
      if (c != 0 || body.size() < 32) continue;  // router notifications
      uint32_t id, amsErr;
      std::memcpy(&id, &body[28], 4);
      std::memcpy(&amsErr, &body[24], 4);
      // A reply to another request is skipped; the 20 s limit in ReadAll applies to each wait, not
      // to this loop.
      if (id != invoke) continue;
      if (amsErr != 0) return amsErr;
      uint32_t result = 0, n = 0;
      if (body.size() >= 36) std::memcpy(&result, &body[32], 4);
      if (body.size() >= 40) std::memcpy(&n, &body[36], 4);
      out.clear();
      // The size is tested first because the unsigned subtraction would wrap below 40. A 44-byte
      // body with n = 4 yields bytes 40 to 43; if n exceeds what arrived, `out` stays empty.
      if (body.size() >= 40 && n <= body.size() - 40)
        out.assign(body.begin() + 40, body.begin() + 40 + n);
      return result;
    }
  }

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
    // A zero length succeeds at once, without polling.
    return ReadAll(body.data(), length);
  }
  bool WriteAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      // May take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into an
      // error instead of a SIGPIPE.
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
      // Zero means that the peer closed the connection, even in mid-frame.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  // NetId in bytes 0 to 5, port in bytes 6 and 7.
  uint8_t addr_[8] = {};
  uint32_t invoke_ = 0;
};
