// Feeds arbitrary ".reg" files to the importer: load, encoding check, entry splitting, key
// headers and value lines, then enumerates every parsed value and touches its bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "service/registry/MvRegImport.h"

namespace {
volatile uint32_t g_sink;
void Quiet(const char*, size_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path = [] {
    reg_file_import::set_log_output(Quiet);
    reg_file_import::enable_verbose_logging(true);
    static char name[64];
    snprintf(name, sizeof(name), "/tmp/mvregimport-fuzz-%d.reg", static_cast<int>(getpid()));
    atexit([] { unlink(name); });
    return std::string(name);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  reg_file_import::reg_file* file = nullptr;
  if (reg_file_import::load_parse_reg_file(path.c_str(), file) == 0) {
    for (auto* v = reg_file_import::enum_reg_values(file, true); v;
         v = reg_file_import::enum_reg_values(file, false)) {
      uint32_t s = 0;
      for (uint64_t i = 0; i < v->size; ++i) s += static_cast<const uint8_t*>(v->data)[i];
      for (const char* p = v->value_name; *p; ++p) s += static_cast<uint8_t>(*p);
      g_sink =
          s + static_cast<uint32_t>(reg_file_import::get_hkey_for_root_key(v->root) != nullptr);
      delete v;
    }
    reg_file_import::unload_reg_file(file);
  }
  return 0;
}
