// Bytes from a route peer or a local client, fed in pieces into the receive path of a route
// connection and of a local client port (AMS/TCP prefixes, local commands, AMS headers,
// deflated frames). No router is attached: complete frames fail to be written and are reported.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/connection/AmsTcpPort.h"

namespace {
class StubOwner : public IAmsSocketOwner {
 public:
  void ProcessPendingAccept(CTcpSocket*) override {}
  void LogEvent(uint16_t, uint32_t, const char*, const char*, const char*) override {}
  bool AmsConnectSocket(CAmsTcpSocket*) override { return false; }
  void FlushAmsPort(CAmsTcpSocket*) override {}
  uint32_t RegisterConnection(CAmsNetId, const char*, uint16_t, bool, bool, AMSPORT_TYPE) override {
    return 0;
  }
  uint32_t UnRegisterConnection(CAmsNetId, bool) override { return 0; }
  bool ConnectionExists(CAmsNetId) override { return false; }
  bool NetIdOwnedElsewhere(CAmsTcpSocket*, const AmsNetId_&, const mbedtls_x509_crt*) override {
    return true;
  }
  int SendUdpDatagram(AmsCmd*, const char*) override { return 0; }
  bool AddClientSocket(CAmsTcpSocket*) override { return false; }
  bool RemoveClientSocket(CAmsTcpSocket*) override { return false; }
  bool CheckAdminPassword(const char*, const char*) override { return false; }
  int AddTrustedPeerCertificate(CAmsTcpSocket*, const mbedtls_x509_crt*, const char*, AmsNetId_,
                                uint16_t, const char*) override {
    return -1;
  }
  bool IsAdsControlPort(uint16_t) override { return false; }
  AmsNetId_ GetLocalNetId() override {
    AmsNetId_ id;
    id = "5.1.2.3.1.1";
    return id;
  }
  void OnTrustPeerCertificate(const std::string&, const std::string&, AmsNetId_,
                              uint16_t) override {}
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static StubOwner owner;
  AmsNetId_ id = owner.GetLocalNetId();
  CAmsTcpSocket* c;
  if (data[0] & 1)
    c = new CAmsTcpPort(&owner, id, nullptr, true);
  else
    c = new CAmsTcpSocket(&owner, false, id, "10.0.0.1");
  c->SetUnidirectional((data[0] & 2) != 0);
  c->InitBuffers();
  size_t piece = (data[1] % 64) + 1;
  std::vector<char> buffer(data + 2, data + size);
  for (size_t at = 0; at < buffer.size(); at += piece) {
    size_t n = std::min(piece, buffer.size() - at);
    c->OnReceive(0, buffer.data() + at, static_cast<unsigned>(n));
  }
  c->SocketRelease();
  return 0;
}
