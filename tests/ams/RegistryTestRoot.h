// A fresh temporary registry root per test: the registry file and its companions live there,
// and the process's registry object is re-created against it and dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>

#include "ams/MvRegistry.h"
#include "ams/MvRegistryTrace.h"

inline void RegistryTestQuiet(const char*, size_t) {}

class RegistryRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    MvRegistrySetTraceOutput(RegistryTestQuiet);
    RegistryReInit();
    RegistrySetRootDir(root.c_str());
  }
  void TearDown() override {
    MvRegistrySetTraceOutput(RegistryTestQuiet);
    RegistryReInit();
    MvRegistrySetTraceOutput(nullptr);
    RegistrySetRootDir(nullptr);
    RegistrySetDefaultDriverAutoLoadDir(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  std::string File() const { return root + "/MvRegistry.xml"; }
  void WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::string ReadFile(const std::string& path) {
    std::string s;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
      fclose(f);
    }
    return s;
  }
  // Reads one value from the file itself ("Value" element text), or "<none>".
  std::string FileValue(const std::string& keyXPath, const char* name) {
    pugi::xml_document d;
    if (!d.load_file(File().c_str())) return "<unreadable>";
    std::string q = "/MvRegistry/Key[@Name='HKLM']" + keyXPath + "/Value[@Name='" + name + "']";
    pugi::xpath_node n = d.select_node(q.c_str());
    return n ? std::string(n.node().text().get()) : "<none>";
  }

  std::string root;
};

inline std::string QueryString(HKEY key, const char* name) {
  char buf[1024];
  DWORD size = sizeof(buf), type = 0;
  if (OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0)
    return "<none>";
  return std::string(buf);
}

inline DWORD QueryDword(HKEY key, const char* name) {
  DWORD v = 0xDEADBEEF, size = 4, type = 0;
  OsRegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  return v;
}
