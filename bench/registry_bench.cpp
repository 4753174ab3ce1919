// The XML-file registry on a document of 10,000 values (100 keys of 100 values): load, query,
// set and flush, and 4 processes writing at once, each beside the time that pugixml alone
// needs to parse and save the same document.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <pugixml.hpp>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"

namespace {

// Together these make 100 * 100 = 10,000 values, named K0 to K99 and V0 to V99.
// BM_RegistryFourWriters opens K10 to K13 and sets V0 to V24, so kKeys must stay at 14 or more and
// kValues at 25 or more for it to hit existing entries.
constexpr int kKeys = 100, kValues = 100;

// Passed to the registry as its trace output in Root(), so trace text is dropped and does not mix
// with the benchmark table.
void Quiet(const char*, size_t) {}

// The path must match the nesting that Root() writes below HKLM: KeyName(7) gives
// Software\Bench\K7.
std::string KeyName(int k) { return "Software\\Bench\\K" + std::to_string(k); }

// A temporary root holding the 10,000-value registry file, created once.
const std::string& Root() {
  // The lambda runs on the first call only. Benchmarks that need nothing but its side effects, the
  // file and the registry's root directory, call Root() and ignore the result.
  static std::string root = [] {
    char tmpl[] = "/tmp/mvreg-bench-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    MvRegistrySetTraceOutput(Quiet);
    pugi::xml_document d;
    pugi::xml_node hklm = d.append_child("MvRegistry").append_child("Key");
    hklm.append_attribute("Name") = "HKLM";
    pugi::xml_node sw = hklm.append_child("Key");
    sw.append_attribute("Name") = "Software";
    pugi::xml_node bench = sw.append_child("Key");
    bench.append_attribute("Name") = "Bench";
    for (int k = 0; k < kKeys; ++k) {
      pugi::xml_node key = bench.append_child("Key");
      key.append_attribute("Name") = ("K" + std::to_string(k)).c_str();
      for (int v = 0; v < kValues; ++v) {
        pugi::xml_node val = key.append_child("Value");
        val.append_attribute("Name") = ("V" + std::to_string(v)).c_str();
        val.append_attribute("Type") = "DW";
        val.text() = v;
      }
    }
    std::string file = std::string(tmpl) + "/MvRegistry.xml";
    d.save_file(file.c_str(), "\t");
    RegistrySetRootDir(tmpl);
    // The atexit handler is a plain function pointer and cannot capture, so the path is copied
    // into static storage that outlives this lambda. The handler resets the registry before
    // removing the directory.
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

std::string File() { return Root() + "/MvRegistry.xml"; }

void BM_PugixmlParse(benchmark::State& state) {
  std::string file = File();
  for (auto _ : state) {
    pugi::xml_document d;
    benchmark::DoNotOptimize(d.load_file(file.c_str()));
  }
}
BENCHMARK(BM_PugixmlParse)->Unit(benchmark::kMillisecond);

void BM_PugixmlParseAndSave(benchmark::State& state) {
  // Saving goes to a second file, so the registry's own document stays as it was for the other
  // benchmarks.
  std::string file = File(), out = Root() + "/plain.xml";
  for (auto _ : state) {
    pugi::xml_document d;
    d.load_file(file.c_str());
    d.save_file(out.c_str(), "\t", pugi::format_indent | pugi::format_skip_control_chars);
  }
}
BENCHMARK(BM_PugixmlParseAndSave)->Unit(benchmark::kMillisecond);

void BM_RegistryLoad(benchmark::State& state) {
  Root();
  for (auto _ : state) {
    // Drops the state left by the previous pass; without it the open below would find the document
    // loaded already and no load would be timed.
    RegistryReInit();
    HKEY k = nullptr;
    OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k);  // creates and loads
    OsRegCloseKey(k);
  }
  RegistryReInit();
}
BENCHMARK(BM_RegistryLoad)->Unit(benchmark::kMillisecond);

void BM_RegistryQuery(benchmark::State& state) {
  Root();
  RegistryReInit();
  HKEY keys[kKeys];
  // All keys are opened before the timed loop, so only the value queries are measured, not the
  // path lookups.
  for (int k = 0; k < kKeys; ++k)
    OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyName(k).c_str(), 0, KEY_READ, &keys[k]);
  int i = 0;
  for (auto _ : state) {
    DWORD v = 0, size = 4, type = 0;
    std::string name = "V" + std::to_string(i % kValues);
    // Walks all values of one key before moving to the next: i = 257 reads V57 of K2, and i =
    // 10,000 is back at V0 of K0.
    OsRegQueryValueExA(keys[(i / kValues) % kKeys], name.c_str(), nullptr, &type,
                       reinterpret_cast<BYTE*>(&v), &size);
    benchmark::DoNotOptimize(v);
    ++i;
  }
  for (HKEY k : keys) OsRegCloseKey(k);
  RegistryReInit();
}
BENCHMARK(BM_RegistryQuery);

void BM_RegistrySet(benchmark::State& state) {
  Root();
  RegistryReInit();
  RegistryEnableWriteAccess();
  HKEY key = nullptr;
  OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyName(0).c_str(), 0, KEY_WRITE, &key);
  DWORD n = 0;
  for (auto _ : state) {
    // The number changes on each pass, so no set repeats the data of the one before it.
    ++n;
    OsRegSetValueExA(key, "V1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
  }
  OsRegCloseKey(key);
  RegistryReInit();
}
BENCHMARK(BM_RegistrySet);

void BM_RegistrySetAndFlush(benchmark::State& state) {
  Root();
  RegistryReInit();
  RegistryEnableWriteAccess();
  HKEY key = nullptr;
  OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyName(1).c_str(), 0, KEY_WRITE, &key);
  DWORD n = 0;
  for (auto _ : state) {
    ++n;
    OsRegSetValueExA(key, "V2", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), 4);
    // The flush is inside the timed loop, which is the difference from BM_RegistrySet.
    if (OsRegFlushKey(key) != 0) state.SkipWithError("flush failed");
  }
  OsRegCloseKey(key);
  RegistryReInit();
}
BENCHMARK(BM_RegistrySetAndFlush)->Unit(benchmark::kMillisecond);

// Four processes, each setting 25 values of its own key and flushing, all at once.
void BM_RegistryFourWriters(benchmark::State& state) {
  Root();
  RegistryReInit();
  for (auto _ : state) {
    pid_t kids[4];
    for (int c = 0; c < 4; ++c) {
      kids[c] = fork();
      if (kids[c] == 0) {
        RegistryEnableWriteAccess();
        HKEY key = nullptr;
        // Child c opens K10 + c, so the writers share the file but never a key.
        OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, KeyName(10 + c).c_str(), 0, KEY_WRITE, &key);
        for (DWORD v = 0; v < 25; ++v) {
          std::string name = "V" + std::to_string(v);
          DWORD x = v + 1000;
          OsRegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&x), 4);
        }
        // _exit skips the atexit handler inherited from the parent, which would otherwise delete
        // the shared directory while the others still use it. The status carries the flush result
        // to the parent.
        _exit(OsRegFlushKey(key) == 0 ? 0 : 1);
      }
    }
    // Every child is reaped before the pass ends, so the time covers the slowest writer and no
    // process runs on into the next pass.
    for (pid_t pid : kids) {
      int st = 0;
      waitpid(pid, &st, 0);
      if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("a writer failed");
    }
  }
}
// Real time is needed because the work happens in the children, and their CPU time is not the
// parent's.
BENCHMARK(BM_RegistryFourWriters)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
