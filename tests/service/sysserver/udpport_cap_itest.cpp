// The bound on UDP port sockets of index group 140: each socket holds a descriptor and a thread,
// so one client (one AMS address) gets at most CUdpPortSocket::kMaxPerClient of them and the
// service at most CUdpPortSocket::kMaxOpen in all; beyond either, the add-notification answers
// 1814 (no more handles) and opens nothing. Closing a socket frees its place, and so does the
// departure of its client.
#include <arpa/inet.h>

#include <vector>

#include "SysServiceHarness.h"
#include "service/sysserver/UdpPortSocket.h"

using namespace systest;

namespace {

AmsAddr_ Client(uint16_t port) {
  AmsNetId_ id;
  id = "10.1.2.3.1.1";
  return AmsAddr_(id, port);
}

// Adds a socket on an ephemeral loopback port for `client`: the result and the handle.
std::pair<uint32_t, uint32_t> Add(TestService& s, const AmsAddr_& client) {
  AdsNotificationAttrib attrib{};
  attrib.cbLength = 4;
  attrib.nTransMode = 0;
  attrib.nCycleTime = inet_addr("127.0.0.1");
  s.AdsAddDeviceNotificationInd(client, 4, 140, 0, attrib);
  Response r = s.Last();
  uint32_t handle = 0;
  if (r.body.size() >= 8) std::memcpy(&handle, r.body.data() + 4, 4);
  return {r.result, handle};
}

uint32_t Delete(TestService& s, const AmsAddr_& client, uint32_t handle) {
  s.AdsDelDeviceNotificationInd(client, 5, handle);
  return s.Last().result;
}

TEST(UdpPortCap, OneClientAndAllClientsAreBounded) {
  TestService s;
  constexpr size_t kPer = CUdpPortSocket::kMaxPerClient;
  constexpr size_t kClients = CUdpPortSocket::kMaxOpen / kPer;
  static_assert(kClients * kPer == CUdpPortSocket::kMaxOpen, "whole clients fill the service");
  std::vector<std::vector<uint32_t>> handles(kClients + 1);

  // One client up to its share, then refused; another client is still served.
  for (size_t i = 0; i < kPer; ++i) {
    auto [rc, h] = Add(s, Client(40000));
    ASSERT_EQ(rc, 0u) << "socket " << i;
    handles[0].push_back(h);
  }
  EXPECT_EQ(Add(s, Client(40000)), (std::pair<uint32_t, uint32_t>{1814u, 0u}));

  // Further clients fill the service; then a new client is refused too.
  for (size_t c = 1; c < kClients; ++c)
    for (size_t i = 0; i < kPer; ++i) {
      auto [rc, h] = Add(s, Client(static_cast<uint16_t>(40000 + c)));
      ASSERT_EQ(rc, 0u) << "client " << c << " socket " << i;
      handles[c].push_back(h);
    }
  const AmsAddr_ late = Client(static_cast<uint16_t>(40000 + kClients));
  EXPECT_EQ(Add(s, late), (std::pair<uint32_t, uint32_t>{1814u, 0u}));

  // A closed socket frees its place, for another client as well.
  ASSERT_EQ(Delete(s, Client(40000), handles[0].back()), 0u);
  handles[0].pop_back();
  auto [rc, h] = Add(s, late);
  EXPECT_EQ(rc, 0u);
  EXPECT_NE(h, 0u);
  EXPECT_EQ(Add(s, Client(40000)), (std::pair<uint32_t, uint32_t>{1814u, 0u}));
  if (rc == 0) handles[kClients].push_back(h);

  for (size_t c = 0; c <= kClients; ++c)
    for (uint32_t x : handles[c])
      EXPECT_EQ(Delete(s, Client(static_cast<uint16_t>(40000 + c)), x), 0u);
}

// A client that has gone frees its sockets at the next open, and only its own; its address,
// taken again by a later client (a local port number comes round again), keeps what that later
// client opens.
TEST(UdpPortCap, SocketsOfAClientThatHasGoneAreClosedButNotThoseOfItsAddressLater) {
  constexpr uint32_t kNoSuchHandle = 1793;  // the answer to a delete of an unknown handle
  TestService s;
  const AmsAddr_ a = Client(40000), b = Client(40001);
  auto [rc1, gone1] = Add(s, a);
  auto [rc2, gone2] = Add(s, a);
  auto [rc3, other] = Add(s, b);
  ASSERT_EQ(rc1 | rc2 | rc3, 0u);
  s.ClientGone(a);
  auto [rc4, reused] = Add(s, a);
  ASSERT_EQ(rc4, 0u);
  EXPECT_EQ(Delete(s, a, gone1), kNoSuchHandle);
  EXPECT_EQ(Delete(s, a, gone2), kNoSuchHandle);
  EXPECT_EQ(Delete(s, b, other), 0u);
  EXPECT_EQ(Delete(s, a, reused), 0u);
}

}  // namespace
