// Fuzz target of the AMS/UDP datagram check: any bytes as a received datagram.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/udp/AmsUdpSocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> copy(data, data + size);
  bool ok = IsAmsUdpResponse(copy.data(), static_cast<unsigned>(size));
  if (ok && size < sizeof(AmsHead)) __builtin_trap();
  return 0;
}
