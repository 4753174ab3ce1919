// Loading libMvSystem starts the XML registry of the client process; it is destroyed when the
// process exits. (The daemon starts its registry itself, from its own start-up.)
#include <cstdlib>

#include "ams/registry/MvRegistry.h"

namespace {
struct RegistryStarter {
  RegistryStarter() {
    RegistryInit();
    atexit(RegistryDestroy);
  }
};
RegistryStarter g_registryStarter;
}  // namespace
