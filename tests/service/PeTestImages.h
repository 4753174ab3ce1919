// Helpers of the PE tests: PE images built with the MinGW cross compiler in a temporary
// directory, and the outside tools (python3-pefile, objdump) that the tests compare against.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TempDir.h"

namespace petest {

// Runs a shell command (the tests build it from their own temporary paths only) and returns
// its standard output; *status gets the exit status.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Builds dir/name from C source (and an optional resource script) with the image flags;
// extra: further compiler arguments. Returns the path, or "" with a test failure.
inline std::string BuildDll(const std::string& dir, const std::string& name,
                            const std::string& source, const std::string& extra = "",
                            const std::string& rc = "") {
  std::string base = dir + "/" + name;
  WriteText(base + ".c", source);
  std::string objects;
  if (!rc.empty()) {
    WriteText(base + ".rc", rc);
    int st = 0;
    std::string out =
        Run(std::string(MV_MINGW_WINDRES) + " " + base + ".rc -O coff -o " + base + ".res.o", &st);
    EXPECT_EQ(st, 0) << out;
    objects = base + ".res.o";
  }
  int st = 0;
  std::string out = Run(std::string(MV_MINGW_GCC) + " " + MV_IMAGE_FLAGS + " " + base + ".c " +
                            objects + " " + extra + " -o " + base,
                        &st);
  EXPECT_EQ(st, 0) << out;
  return st == 0 ? base : std::string();
}

// Builds dir/name as a console image (no DLL) whose entry is `entry`, with the image flags
// otherwise.
inline std::string BuildConsoleImage(const std::string& dir, const std::string& name,
                                     const std::string& source, const std::string& entry) {
  std::string flags = MV_IMAGE_FLAGS;
  for (const std::string drop : {"-shared", "-Wl,--entry,DllMain"}) {
    size_t at = flags.find(drop);
    if (at != std::string::npos) flags.erase(at, drop.size());
  }
  std::string base = dir + "/" + name;
  WriteText(base + ".c", source);
  int st = 0;
  std::string out = Run(std::string(MV_MINGW_GCC) + " " + flags + " -Wl,--entry," + entry +
                            " -Wl,--subsystem,console " + base + ".c -o " + base,
                        &st);
  EXPECT_EQ(st, 0) << out;
  return st == 0 ? base : std::string();
}

// Runs a python3 snippet with pefile; the path is passed as sys.argv[1].
inline std::string Pefile(const std::string& script, const std::string& path,
                          const std::string& arg = "") {
  std::string file = path + ".py";
  WriteText(file, "import sys, pefile\n" + script);
  int st = 0;
  std::string out = Run(std::string(MV_PYTHON3) + " " + file + " " + path + " " + arg, &st);
  EXPECT_EQ(st, 0) << out;
  return out;
}

// Writes the checksum pefile computes into the file (after a test changed its bytes).
inline void FixChecksum(const std::string& path) {
  Pefile(
      "p = pefile.PE(sys.argv[1])\np.OPTIONAL_HEADER.CheckSum = p.generate_checksum()\n"
      "p.write(sys.argv[1] + '.tmp')\n",
      path);
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// A minimal image source: DllMain and MvOsInit exported, a table of function pointers (so that
// it has base relocations).
inline const char* kBasicImage = R"(
typedef int (*Fn)(void);
static int One(void) { return 1; }
static int Two(void) { return 2; }
Fn g_table[] = {One, Two};
const char* g_text = "relocated text";
__attribute__((dllexport)) int DllMain(void* m, unsigned r, void* x) { return 1; }
__attribute__((dllexport)) int MvOsInit(void* d) { return g_table[1]() + (d != 0); }
__attribute__((dllexport)) int Helper(int a) { return a + g_text[0]; }
)";

}  // namespace petest
