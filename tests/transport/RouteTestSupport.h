// Test support of the route transports: the native router and a temporary registry root per
// test, a stand-in for the system service (temporary target directory, event log kept in
// memory), and a raw AMS/TCP peer written with plain sockets.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RouterDevice.h"
#include "ams/routerlink/AmsTcpClientSocket.h"
#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "ams/PortTestUtil.h"
#include "transport/SysServiceLink.h"

namespace routetest {

inline void Quiet(const char*, size_t) {}

class FakeService : public IMvSysServiceLink {
 public:
  void LogEvent(uint16_t type, uint32_t id, const char* t1, const char* t2,
                const char* t3) override {
    {
      std::lock_guard<std::mutex> lk(m);
      events.push_back(std::to_string(id) + ":" + (t1 ? t1 : ""));
      texts.push_back(std::string(t1 ? t1 : "") + (t2 ? t2 : "") + (t3 ? t3 : ""));
    }
    logged.notify_all();
  }
  bool GetUnixSocketPath(std::string& path) override {
    path = unixPath;
    return !unixPath.empty();
  }
  bool IsAdsControlPort(uint16_t) override { return false; }
  AmsNetId_ GetLocalNetId() override { return porttest::LocalNetId(); }
  bool CheckAdministrator(const char* user, const char* password,
                          const std::vector<std::string>&) override {
    ++adminChecks;
    if (awaitCompany) {
      // Stays in the check until a second one joins it (or 100 ms pass), so that checks that
      // may run at once do.
      std::unique_lock<std::mutex> lk(m);
      int now = ++inCheck;
      if (now > mostInCheck) mostInCheck = now;
      company.notify_all();
      company.wait_for(lk, std::chrono::milliseconds(100), [&] { return inCheck > 1; });
      --inCheck;
    }
    return std::string(user) == "admin" && std::string(password) == "secret";
  }
  bool ReadRegPath(int kind, std::string& dir) override {
    dir = kind == 3 ? target : boot;
    return !dir.empty();
  }
  void SetTcpWaitEvent() override {
    if (onWaitEvent) onWaitEvent();
    waitEvent = true;
  }
  void LocalClientGone(const AmsAddr_& client) override {
    {
      std::lock_guard<std::mutex> lk(m);
      gone.push_back(client);
    }
    logged.notify_all();
  }
  // Waits until `count` local clients have been reported gone; false after `ms` milliseconds.
  bool WaitForGone(size_t count, int ms) {
    std::unique_lock<std::mutex> lk(m);
    return logged.wait_for(lk, std::chrono::milliseconds(ms), [&] { return gone.size() >= count; });
  }

  // Waits until `count` events whose whole text (its three parts joined) satisfies `match` have
  // been logged; false after `ms` milliseconds.
  bool WaitForEvents(const std::function<bool(const std::string&)>& match, size_t count, int ms) {
    std::unique_lock<std::mutex> lk(m);
    return logged.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      return static_cast<size_t>(std::count_if(texts.begin(), texts.end(), match)) >= count;
    });
  }
  bool WaitForEvent(const std::string& part, int ms = 10000) {
    return WaitForEvents(
        [&](const std::string& e) { return e.find(part) != std::string::npos; }, 1, ms);
  }
  bool HasEvent(const std::string& part) {
    std::lock_guard<std::mutex> lk(m);
    for (auto& e : events)
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  std::string unixPath, target, boot;
  std::atomic<int> adminChecks{0};
  bool awaitCompany = false;
  int inCheck = 0, mostInCheck = 0;  // guarded by m
  std::condition_variable company;
  std::condition_variable logged;  // an event was logged or a client reported gone
  std::atomic<bool> waitEvent{false};
  std::function<void()> onWaitEvent;  // runs as the TCP wait event is set
  std::mutex m;
  std::vector<std::string> events;
  std::vector<std::string> texts;  // the events' whole texts
  std::vector<AmsAddr_> gone;       // the local clients reported gone, guarded by m
};

// Native router with NetId 5.1.2.3.1.1, a fresh registry root and a temporary target directory.
class RouteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    AmsNetId_ id = porttest::LocalNetId();
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    char tmpl[] = "/tmp/mvroute-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    MvRegistrySetTraceOutput(Quiet);
    RegistryReInit();
    RegistrySetRootDir(dir.c_str());
    std::filesystem::create_directories(dir + "/target");
    service.target = dir + "/target/";
  }
  void TearDown() override {
    MvSimRouterDeviceUninstall();
    RegistryReInit();
    MvRegistrySetTraceOutput(nullptr);
    RegistrySetRootDir(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void SetDword(const char* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                nullptr, 0, 0x2021F, nullptr, &key, nullptr),
              0);
    OsRegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    OsRegCloseKey(key);
  }
  void SetText(const char* name, const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0,
                                nullptr, 0, 0x2021F, nullptr, &key, nullptr),
              0);
    OsRegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>(strlen(value) + 1));
    OsRegCloseKey(key);
  }
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  // StaticRoutes.xml with the given RemoteConnections content.
  void WriteRoutes(const std::string& inner) {
    WriteFile(service.target + "StaticRoutes.xml",
              "<MvConfig><RemoteConnections>" + inner + "</RemoteConnections></MvConfig>");
  }

  std::string dir;
  FakeService service;
};

// A listening plain TCP socket on an ephemeral port of addr.
inline int Listen(const char* addr, uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd, 8) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

inline int AcceptWithin(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// A plain TCP client bound to from (e.g. 127.0.0.2), connected to to:port.
inline int ConnectFrom(const char* from, const char* to, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (from) {
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
  }
  a.sin_port = htons(port);
  inet_pton(AF_INET, to, &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

inline int ConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads exactly n bytes within ms; false on time-out or close.
inline bool ReadExact(int fd, void* out, size_t n, int ms = 3000) {
  char* p = static_cast<char*>(out);
  while (n) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, ms) <= 0) return false;
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// True when the peer closes the connection within ms.
inline bool ClosedWithin(int fd, int ms) {
  char buf[256];
  for (;;) {
    pollfd q{fd, POLLIN, 0};
    if (poll(&q, 1, ms) <= 0) return false;
    ssize_t k = recv(fd, buf, sizeof(buf), 0);
    if (k <= 0) return true;
  }
}

// One AMS/TCP unit: {command, length} and the payload.
inline std::vector<uint8_t> Prefixed(uint16_t cmd, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out(6 + payload.size());
  AMS_TCP_HEADER h{cmd, static_cast<uint32_t>(payload.size())};
  memcpy(out.data(), &h, 6);
  if (!payload.empty()) memcpy(out.data() + 6, payload.data(), payload.size());
  return out;
}

// Reads one AMS/TCP unit: the prefix, then its payload.
inline bool ReadUnit(int fd, AMS_TCP_HEADER& h, std::vector<uint8_t>& payload, int ms = 3000) {
  if (!ReadExact(fd, &h, 6, ms)) return false;
  if (h.length > AMS_MAX_FRAME_SIZE) return false;
  payload.resize(h.length);
  return h.length == 0 || ReadExact(fd, payload.data(), h.length, ms);
}

}  // namespace routetest
