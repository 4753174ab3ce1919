// Small helpers over the registry-path layer used throughout the daemon: a configured directory
// read into a string or path (with one resize when the first buffer is too short), and a holder
// that closes a registry key handle when it goes out of scope.
#pragma once

#include <filesystem>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "sysutil/regpath/MorvRegPath.h"

namespace MorvReg {
// The directory of `kind`; false (and an empty text) when it cannot be read.
bool ReadRegPath(std::string& path, EMorvRegPathType kind, bool flag, unsigned index = 0);
bool ReadRegPath(std::filesystem::path& path, EMorvRegPathType kind, unsigned index = 0);
}  // namespace MorvReg

class CMvOsRegKey {
 public:
  CMvOsRegKey() = default;
  explicit CMvOsRegKey(HKEY key) : key_(key) {}
  ~CMvOsRegKey() { Close(); }
  CMvOsRegKey(const CMvOsRegKey&) = delete;
  CMvOsRegKey& operator=(const CMvOsRegKey&) = delete;

  HKEY* operator&() { return &key_; }
  operator HKEY() const { return key_; }
  HKEY Get() const { return key_; }
  // Closes the held key (a failing close is ignored).
  void Close() {
    if (key_) OsRegCloseKey(key_);
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
};
