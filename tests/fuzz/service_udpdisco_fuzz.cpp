// Discovery datagrams as the receive thread hands them over: requests (tags, credentials,
// search, route services) and answers (to the pending client request or the subscriber), on a
// socket that is never opened, so nothing leaves the process. Also the address prefix of the
// group-141 client requests.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "service/discovery/UdpDiscoSocket.h"

namespace {
// Answers the socket's callbacks with fixed values and no side effects: sends and route changes
// report 0 without acting, so a run depends on the datagram and the socket's kept state, not on a
// real router.
class Owner : public SUdpDiscoServer {
 public:
  AmsAddr_ GetAmsAddr() override { return AmsAddr_("127.254.1.2.1.1", 10000); }
  int GetAdsVersion(AdsVersion& v) override {
    v = AdsVersion{3, 1, 1};
    return 0;
  }
  int SendAdsDeviceNotificationReq(const AmsAddr_&, uint32_t, uint32_t,
                                   AdsNotificationStream*) override {
    return 0;
  }
  int SendAdsReadWriteRes(const AmsAddr_&, uint32_t, uint32_t, uint32_t, const void*) override {
    return 0;
  }
  uint32_t AddRoute(TAdsSysAddRemote*, const char*, const char*) override { return 0; }
  uint32_t DelRoute(const char*, const AmsNetId_*, int, const char*, const char*) override {
    return 0;
  }
  // Works in two steps: a null array asks for the number of routes (2), a second call fills the
  // array. The count passed in is the capacity, so 5 is cut to 2 while 1 stays 1 and one zeroed
  // record is written.
  bool LoadRouteInfo(AmsRegisterTpPortIn* records, uint32_t& count) override {
    if (!records) {
      count = 2;
      return true;
    }
    if (count > 2) count = 2;
    std::memset(static_cast<void*>(records), 0, count * sizeof(*records));
    return true;
  }
  // Needs 9 bytes: eight characters and the terminating zero.
  bool GetSsCertFingerprint(uint32_t size, char* text) override {
    if (size < 9) return false;
    std::memcpy(text, "ab12cd34", 9);
    return true;
  }
  bool DiscoverySearchMatch(const char* text) override { return std::strcmp(text, "ca") == 0; }
};

// Replaces the host lookups with constants, so an input behaves the same on every machine.
class Socket : public CUdpDiscoSocket {
 public:
  using CUdpDiscoSocket::CUdpDiscoSocket;

 protected:
  bool ReadOwnIpv4Addresses(std::vector<uint32_t>& a) override {
    a = {inet_addr("10.0.0.1")};
    return true;
  }
  bool ReadHostName(std::string& name) override {
    name = "plc-S";
    return true;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Owner owner;
  static Socket socket(&owner, true, false);
  // Runs once, after the socket it uses is constructed; the subscription then stays for all later
  // inputs.
  static bool once = [] {
    socket.SetRedundancyMode(2);
    return socket.SetNotification(AmsAddr_("1.2.3.4.1.1", 30000), 5);
  }();
  (void)once;
  if (size > UDPDISCO_MAX_DATAGRAM) size = UDPDISCO_MAX_DATAGRAM;
  // A writable copy of exactly the datagram's length, which lets a memory checker notice reads
  // past its end.
  std::vector<uint8_t> buffer(data, data + size);
  sockaddr_storage from{};
  auto& in = reinterpret_cast<sockaddr_in&>(from);
  in.sin_family = AF_INET;
  in.sin_port = htons(50000);
  in.sin_addr.s_addr = inet_addr("192.168.7.9");
  socket.ReceivedFrom(from, buffer.data(), static_cast<uint32_t>(buffer.size()));
  sockaddr_in6 target;
  // Parses the untouched input, not the buffer the socket was given.
  UdpDiscoParsePrefix(data, size, target);
  return 0;
}
