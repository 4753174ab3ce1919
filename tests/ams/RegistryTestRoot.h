// A fresh temporary registry root per test: the registry file and its companions live there,
// and the process's registry object is re-created against it and dropped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"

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

// The registry's trace lines, collected while a test sets RegistryTraceCapture as the output.
inline std::string& RegistryTraceText() {
  static std::string text;
  return text;
}
inline void RegistryTraceCapture(const char* text, size_t len) {
  RegistryTraceText().append(text, len);
}

// A writable registry under a fresh root with the key HKLM\Software\P open in `key` and one DW
// value (named by the constructor, 1) saved in the file; the trace lines collect in `trace`.
class RegistryKeyP : public RegistryRoot {
 protected:
  explicit RegistryKeyP(const char* savedValue = "committed") : savedValue_(savedValue) {}
  void SetUp() override {
    RegistryRoot::SetUp();
    trace.clear();
    MvRegistrySetTraceOutput(RegistryTraceCapture);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\P", 0, nullptr, 0, 0, nullptr, &key,
                                nullptr),
              0);
    ASSERT_EQ(Set(savedValue_, 1), 0);
    ASSERT_EQ(OsRegFlushKey(key), 0);
  }
  void TearDown() override {
    OsRegCloseKey(key);
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  LONG Set(const char* name, DWORD v) {
    return OsRegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  // The value of the key as the file holds it, or "<none>".
  std::string Value(const char* name) {
    return FileValue("/Key[@Name='Software']/Key[@Name='P']", name);
  }

  HKEY key = nullptr;
  std::string& trace = RegistryTraceText();

 private:
  const char* savedValue_;
};
