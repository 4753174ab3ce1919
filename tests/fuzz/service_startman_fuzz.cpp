// Feeds arbitrary StartMan configuration files and boot projects to the user-server lists: the
// input is parsed as a StartMan file (from the folder and as the single file) and as a boot
// project whose drivers fill the external-module list, which must always end in an empty name.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "service/daemon/MvServerList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    static char name[64];
    snprintf(name, sizeof(name), "/tmp/mvstartman-fuzz-%d.xml", static_cast<int>(getpid()));
    atexit([] { unlink(name); });
    return std::string(name);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  CMvServerList list([](uint16_t, uint32_t, const char*, const char*) {},
                     [](const std::string&) {});
  list.ParseServerConfig(path, true);
  list.ParseServerConfig(path, false);
  list.IsAdsControlPort(851);
  pugi::xml_document doc;
  doc.load_buffer(data, size);
  MvBootProjectInfo info;
  list.BuildExternalModulesList(doc, info);
  const char* l = list.ExtModuleList();
  size_t pos = 0;
  while (l[pos] != 0) {
    pos += strlen(l + pos) + 1;
    if (pos >= CMvServerList::kExtModuleListSize) abort();
  }
  list.CreateServers("");
  return 0;
}
