// The process-wide side of the registry: the one registry object of the process, created on
// first use (read-only) or by RegistryEnableWriteAccess (with write access), the user count of
// RegistryInit/RegistryDestroy, the XML text for the next creation and the root directory.
#include <memory>
#include <mutex>
#include <new>

#include "ams/registry/MvXmlRegistry.h"
#include "platform/OsUserBase.h"

namespace {

const char kDefaultRoot[] = "/usr/local/etc/Morvane/3.1";

// Creation and destruction of the object are serialised, so that two threads making their
// first registry calls together get the same object.
std::mutex gMutex;
CMvXmlRegistry* gRegistry = nullptr;
volatile LONG gUsers = 0;
std::string gInitXml;
std::string gRootDir;
std::string gAutoLoadDir;
bool gHaveAutoLoadDir = false;

std::string EffectiveRoot() {
  if (gRootDir.empty()) return kDefaultRoot;
  std::string r = gRootDir;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

// The accessor through which every registry function obtains the object.
CMvXmlRegistry* RegistryAccess(bool destroy, bool writeAccess) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!destroy) {
    if (!gRegistry) {
      try {
        std::string root = EffectiveRoot();
        auto r = std::make_unique<CMvXmlRegistry>(
            root.c_str(), gHaveAutoLoadDir ? gAutoLoadDir.c_str() : nullptr);
        r->Init(gInitXml, writeAccess);
        gInitXml.clear();
        gRegistry = r.release();
      } catch (const std::bad_alloc&) {
        return nullptr;
      }
    }
    return gRegistry;
  }
  if (gRegistry) {
    // The last chance of the changes: one that fails is reported by the save's trace.
    if (gRegistry->IsDirty()) (void)gRegistry->Save(true);
    delete gRegistry;
    gRegistry = nullptr;
  }
  return nullptr;
}

bool RegistryInit(const char* xml) {
  if (InterlockedIncrement(&gUsers) != 1) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  if (xml && *xml) {
    gInitXml = xml;
    return true;
  }
  gInitXml.clear();
  return false;
}

bool RegistryInit() { return RegistryInit(nullptr); }

void RegistryDestroy() {
  if (InterlockedDecrement(&gUsers) == 0) RegistryAccess(true, false);
}

CMvXmlRegistry* RegistryEnableWriteAccess() { return RegistryAccess(false, true); }

bool RegistryReInit() {
  RegistryAccess(true, false);
  return true;
}

bool RegistrySetRootDir(const char* dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  gRootDir = dir ? dir : "";
  return true;
}

bool RegistrySetDefaultDriverAutoLoadDir(const char* dir) {
  std::lock_guard<std::mutex> lock(gMutex);
  gHaveAutoLoadDir = dir != nullptr;
  gAutoLoadDir = dir ? dir : "";
  return true;
}

bool RegistryGetXml(std::string& out) {
  out.clear();
  CMvXmlRegistry* r = RegistryAccess(false, false);
  if (!r) return false;
  return r->GetXml(out);
}

bool RegistryGetRootDir(std::string& out) {
  std::lock_guard<std::mutex> lock(gMutex);
  out = EffectiveRoot();
  return true;
}
