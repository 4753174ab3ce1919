// ADS Read round trips over AMS/TCP through the connection owner: a raw TCP peer (bound to
// 127.0.0.2, with a route) sends ADS Read requests for 16 bytes to AMS port 10000 of the native
// router, whose server port answers them; one outstanding request, then 32 outstanding. Beside
// it a plain TCP echo of the same request and response sizes on loopback, measured in the same
// run. Counters: requests per second (items_per_second), median and p99 latency in microseconds.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "RouterDevice.h"
#include "ams/ports/AmsR3Port.h"
#include "ams/registry/MvRegistry.h"
#include "transport/TcpIpConnection.h"

namespace {

constexpr uint32_t kReadLength = 16;
// A request is the 6-byte prefix, the 32-byte AMS header and 12 bytes of read parameters, 50 bytes
// in all; the response carries 8 bytes of result and length before its 16 data bytes, 62 in all.
// RoundTrips reads answers by this fixed size.
constexpr size_t kRequestSize = 6 + 32 + 12;
constexpr size_t kResponseSize = 6 + 32 + 8 + kReadLength;

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

class Service : public IMvSysServiceLink {
 public:
  void LogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  bool GetUnixSocketPath(std::string&) override { return false; }
  bool IsAdsControlPort(uint16_t) override { return false; }
  // The same NetId is installed in the router by AdsSetup and set as the target in Request, so the
  // three have to change together.
  AmsNetId_ GetLocalNetId() override { return Id("5.1.2.3.1.1"); }
  bool CheckAdministrator(const char*, const char*, const std::vector<std::string>&) override {
    return false;
  }
  // Kind 3 yields the directory that holds StaticRoutes.xml; any other kind clears dir and returns
  // false, as does kind 3 while target is still empty.
  bool ReadRegPath(int kind, std::string& dir) override {
    dir = kind == 3 ? target : "";
    return !dir.empty();
  }
  void SetTcpWaitEvent() override {}
  std::string target;
};

// Port 10000: answers every ADS Read with kReadLength bytes.
class ReadServer : public CAmsR3Port {
 public:
  ReadServer() : CAmsR3Port(0, 0, "BenchSrv", 0) {}
  // Disconnects while the object is still a ReadServer: once this destructor has ended, a virtual
  // call no longer reaches the AmsReceive below.
  ~ReadServer() override { AmsDisconnect(); }
  void AmsReceive(AmsCmd* frame) override {
    // Responses and commands other than Read are dropped without an answer.
    if ((frame->head.stateFlags & AMSCMDSF_RESPONSE) || frame->head.cmdId != 2) return;
    uint8_t buffer[32 + 8 + kReadLength] = {};
    auto* answer = reinterpret_cast<AmsCmd*>(buffer);
    // Copying the whole header carries the command and invoke id back to the requester; only the
    // length, the flags and the addresses change after it.
    answer->head = frame->head;
    answer->head.cbData = 8 + kReadLength;
    answer->head.stateFlags |= AMSCMDSF_RESPONSE;
    AmsSwitchTarget(answer);
    uint32_t length = kReadLength;
    // The first 4 data bytes stay zero as the ADS result, the length follows at offset 4, and the
    // zeroed payload begins at offset 8.
    memcpy(answer->Data() + 4, &length, 4);
    (void)AmsSend(answer);
  }
};

// TCP may deliver a message in pieces, so this loops until n bytes are in. On false, out may be
// partly filled.
bool ReadExact(int fd, void* out, size_t n) {
  char* p = static_cast<char*>(out);
  while (n) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int ConnectFrom(const char* from, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  // The port is still 0, so the kernel picks the source port; the address is the part that has to
  // match the route. The same struct then takes the destination.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  a.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Without this, Nagle's algorithm could hold back small requests of a window until earlier ones
  // are acknowledged, and the latencies would show that wait.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Binding to port 0 makes the kernel choose a number; the socket is closed again so that the
// caller can listen on it.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> Request(uint16_t serverPort) {
  std::vector<uint8_t> r(kRequestSize, 0);
  uint16_t cmd = 0;
  // The length counts header and data but not the prefix: 44 of the 50 bytes.
  uint32_t length = 32 + 12;
  memcpy(r.data(), &cmd, 2);
  memcpy(r.data() + 2, &length, 4);
  auto* head = reinterpret_cast<AmsHead*>(r.data() + 6);
  head->target = AmsAddr_(Id("5.1.2.3.1.1"), serverPort);
  head->source = AmsAddr_(Id("10.0.0.2.1.1"), 30000);
  head->cmdId = 2;
  head->stateFlags = AMSCMDSF_ADSCMD;
  head->cbData = 12;
  uint32_t read[3] = {0x4020, 0, kReadLength};
  memcpy(r.data() + 38, read, 12);
  return r;
}

// Sorts us in place and picks by index: with 1000 samples, p50 is element 500 and p99 element 990.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // Counts answers, not iterations: a window of 32 adds 32 items per iteration.
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

// Runs the round trips on fd: window requests in flight, each answer replaced by a new request.
void RoundTrips(benchmark::State& state, int fd, const std::vector<uint8_t>& request,
                size_t window) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  std::vector<Clock::time_point> sent;
  std::vector<uint8_t> answer(kResponseSize);
  // An iteration sends the full window and then reads the full window, so nothing is in flight
  // when the next one starts.
  for (auto _ : state) {
    sent.clear();
    for (size_t i = 0; i < window; ++i) {
      sent.push_back(Clock::now());
      send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }
    for (size_t i = 0; i < window; ++i) {
      if (!ReadExact(fd, answer.data(), answer.size())) {
        state.SkipWithError("connection lost");
        return;
      }
      // Requests are identical, so answers are matched by order: the i-th answer belongs to
      // sent[i]. With 32 in flight, a later answer's time includes its wait behind earlier ones.
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
    }
  }
  Report(state, us);
}

struct AdsSetup {
  AdsSetup() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/mvbench-XXXXXX";
    dir = mkdtemp(tmpl);
    RegistrySetRootDir(dir.c_str());
    std::filesystem::create_directories(dir + "/target");
    service.target = dir + "/target/";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // connection owner exists.
    std::ofstream(service.target + "StaticRoutes.xml")
        << "<MvConfig><RemoteConnections><Route><Name>Peer</Name><Address>127.0.0.2</Address>"
           "<NetId>10.0.0.2.1.1</NetId><Type>TCP_IP</Type></Route></RemoteConnections>"
           "</MvConfig>";
    AmsNetId_ id = Id("5.1.2.3.1.1");
    MvSimRouterDeviceInstall(id.b);
    server = new ReadServer;
    server->AmsConnect(10000, 4096, 256);
    owner = new CTcpIpConnection(&service);
    port = FreePort();
    owner->SetListenPorts(port, FreePort());
    owner->OnCreate();
  }
  // Tears down in reverse: the owner's sockets and ports, the owner, then the server, whose
  // destructor disconnects while the router is still installed.
  ~AdsSetup() {
    owner->RemoveServerSockets();
    owner->RemoveClientSockets();
    owner->RemoveLocalPorts();
    delete owner;
    delete server;
    MvSimRouterDeviceUninstall();
    RegistrySetRootDir(nullptr);
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  Service service;
  ReadServer* server;
  CTcpIpConnection* owner;
  uint16_t port;
};

void BM_AdsReadOverAmsTcp(benchmark::State& state) {
  AdsSetup setup;
  int fd = ConnectFrom("127.0.0.2", setup.port);
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  RoundTrips(state, fd, Request(setup.server->AmsGetAddr().port),
             static_cast<size_t>(state.range(0)));
  close(fd);
}
// The argument is the window. Other threads do part of the work, so rates use wall-clock time
// rather than this thread's CPU time.
BENCHMARK(BM_AdsReadOverAmsTcp)->Arg(1)->Arg(32)->UseRealTime();

void BM_PlainTcpEcho(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  // Listening before the client connects lets the connection complete even if the echo thread has
  // not reached accept yet.
  listen(listener, 1);
  socklen_t len = sizeof(a);
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // The echo answers each request with a response of the ADS response's size.
  std::thread echo([listener] {
    int fd = accept(listener, nullptr, nullptr);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::vector<uint8_t> in(kRequestSize), out(kResponseSize);
    while (ReadExact(fd, in.data(), in.size()))
      if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) <= 0) break;
    close(fd);
  });
  int fd = ConnectFrom("127.0.0.1", ntohs(a.sin_port));
  RoundTrips(state, fd, std::vector<uint8_t>(kRequestSize), static_cast<size_t>(state.range(0)));
  // Ends the echo thread's ReadExact with false, without which join would wait forever; the
  // listener is closed only after the thread is done.
  shutdown(fd, SHUT_RDWR);
  close(fd);
  echo.join();
  close(listener);
}
BENCHMARK(BM_PlainTcpEcho)->Arg(1)->Arg(32)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
