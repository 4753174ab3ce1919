// Fuzz target of the outside input of the network services: the first byte chooses the reader,
// the rest is its input: a group-140 write (destination and datagram) and the notification
// built from it, an rc.conf text run through the tap editors, or a kernel route file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/OsNetConfig.h"
#include "service/network/MvTapConfig.h"
#include "service/sysserver/UdpPortSocket.h"

namespace {
uint32_t IndexOf(const std::string& name) { return name.empty() ? 0 : 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* in = data + 1;
  size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      std::vector<uint8_t> copy(in, in + n);
      uint32_t address = 0;
      uint16_t port = 0;
      bool ok = ParseUdpPortDestination(copy.data(), static_cast<uint32_t>(n), address, port);
      if (ok != (n >= 16)) __builtin_trap();
      if (ok && n - 16 <= CUdpPortSocket::kMaxDatagram) {
        std::vector<uint8_t> note(n - 16 + 40);
        BuildUdpPortNotification(note.data(), 0, 1, address, port, copy.data() + 16,
                                 static_cast<uint32_t>(n - 16));
      }
      break;
    }
    case 1: {
      std::string text(reinterpret_cast<const char*>(in), n);
      _ConfigFileCtx ctx;
      ctx.interfaceName = "mvtap1";
      ctx.prefix = "ifconfig_mvtap1=";
      ctx.description = "Office tap 1";
      const MvTapEditor editors[] = {MvTap_SetInterfaceDescription, MvTap_SetClonedInterfaceOption};
      std::string out;
      if (MvTap_EditText(text, 2, editors, ctx, out) == 0 &&
          out.find("cloned_interfaces=\"") == std::string::npos)
        __builtin_trap();
      break;
    }
    default: {
      std::vector<OsNetGateway> gateways;
      OsNetParseRouteFile(std::string(reinterpret_cast<const char*>(in), n), IndexOf, gateways);
      break;
    }
  }
  return 0;
}
