// Feeds arbitrary registry files to the registry engine: the document is loaded as a process's
// read-only registry (from the file, or from the XML text handed to RegistryInit) and walked
// through the API: every key enumerated and opened, every value queried and the document
// written back as text.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"

namespace {

void Quiet(const char*, size_t) {}

void Walk(HKEY key, int depth) {
  char name[256];
  BYTE data[512];
  for (DWORD i = 0; i < 64; ++i) {
    DWORD len = sizeof(name), type = 0, size = sizeof(data);
    if (OsRegEnumValueA(key, i, name, &len, nullptr, &type, data, &size) == ERROR_NO_MORE_ITEMS)
      break;
  }
  DWORD subKeys = 0, values = 0, maxData = 0;
  OsRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                     &maxData, nullptr, nullptr);
  if (depth > 8) return;
  for (DWORD i = 0; i < 64; ++i) {
    DWORD len = sizeof(name);
    if (OsRegEnumKeyExA(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    HKEY sub = nullptr;
    if (name[0] && OsRegOpenKeyExA(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
      Walk(sub, depth + 1);
      OsRegCloseKey(sub);
    }
  }
}

std::string Root() {
  static std::string root = [] {
    char tmpl[] = "/tmp/mvreg-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    MvRegistrySetTraceOutput(Quiet);
    RegistrySetRootDir(tmpl);
    static char cleanup[sizeof(tmpl)];
    memcpy(cleanup, tmpl, sizeof(tmpl));
    atexit([] {
      RegistryReInit();
      std::error_code ec;
      std::filesystem::remove_all(cleanup, ec);
    });
    return std::string(tmpl);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string root = Root();
  if (size == 0) return 0;
  bool fromText = data[0] & 1;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  RegistryReInit();
  if (fromText) {
    RegistryInit(text.c_str());
  } else {
    std::string file = root + "/MvRegistry.xml";
    FILE* f = fopen(file.c_str(), "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  Walk(HKEY_LOCAL_MACHINE, 0);
  std::string xml;
  RegistryGetXml(xml);
  if (fromText) RegistryDestroy();
  RegistryReInit();
  return 0;
}
