// Free loopback ports for listeners that a test starts next (a broker, a TLS peer, the route
// owner's listeners), without the race of closing a port-0 socket and handing its number on:
// - TCP: the port stays bound by a socket with SO_REUSEADDR that never listens, for the rest of
//   the test program. Listeners that set SO_REUSEADDR (ours, mosquitto, openssl s_server) bind
//   and listen on it, while the kernel hands it to no other socket as an ephemeral port; a
//   connect to it without a listener is refused as on a free port.
// - UDP: a port below the kernel's ephemeral range (which bind to port 0 and connect draw from),
//   starting at a place of this process's own and checked by a bind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

inline uint16_t MvHeldTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  return ntohs(a.sin_port);  // fd stays open until the program ends
}

inline uint16_t MvFreeUdpPort() {
  constexpr uint16_t kFirst = 20000, kCount = 12000;  // below 32768, the ephemeral range's start
  static std::atomic<uint32_t> next{static_cast<uint32_t>(getpid()) * 97u};
  for (int tries = 0; tries < 200; ++tries) {
    uint16_t port = static_cast<uint16_t>(kFirst + next.fetch_add(1) % kCount);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}
