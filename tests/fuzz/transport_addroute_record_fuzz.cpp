// Add-route records as a requester sends them (ADS write of the route list, UDP discovery):
// parsed with the exact length, and a parsed record written again must parse to the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transport/routes/AdsSysAddRemote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) memcpy(exact.get(), data, size);
  AddRemoteRecord r;
  if (ParseAdsSysAddRemote(exact.get(), size, r) != 0) return 0;
  AddRemoteBaseSize(exact.get(), size);
  // Field 4 with an MQTT section is refused, so every parsed record writes back whole.
  std::vector<uint8_t> again = BuildAdsSysAddRemote(r);
  AddRemoteRecord back;
  if (ParseAdsSysAddRemote(again.data(), again.size(), back) != 0) __builtin_trap();
  if (back.name != r.name || back.address != r.address ||
      back.subRoutes.size() != r.subRoutes.size())
    __builtin_trap();
  return 0;
}
