// Fixture of the target description tests: a service whose device type and project can be set,
// the BIOS stand-in behind the driver device, and a system tool script in a temporary directory.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "MvSimBios.h"
#include "SysServiceHarness.h"
#include "platform/OsUserCommandPipe.h"

namespace systest {

class DescService : public TestService {
 public:
  void SetDeviceType(const char* type) { m_sDeviceType = type; }
  void SetProject(const char* name, uint8_t guidFill, uint8_t versionFill) {
    m_sProjectName = name;
    std::memset(&m_projectGuid, guidFill, 16);
    std::memset(&m_projectVersionGuid, versionFill, 16);
  }
};

class TargetDescTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvdesc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    OsUserSetSysToolPath((dir + "/absent-tool").c_str());
  }
  void TearDown() override {
    OsUserSetSysToolPath(nullptr);
    MvSimBiosUninstall();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A system tool that prints `output` exactly.
  void Tool(const std::string& output) {
    std::string data = dir + "/tool-output";
    std::ofstream(data) << output;
    std::string script = dir + "/MvSysExe.sh";
    std::ofstream(script) << "#!/bin/sh\nexec /bin/cat " << data << "\n";
    chmod(script.c_str(), 0755);
    OsUserSetSysToolPath(script.c_str());
  }
  void Bios(bool present, const std::vector<uint8_t>& record = {}) {
    MvSimBiosOptions o;
    o.deviceOpens = present;
    ASSERT_TRUE(MvSimBiosInstall(o));
    if (!record.empty()) MvSimBiosSetDeviceInfo(record.data());
  }
  std::string Desc() {
    return std::string(static_cast<const char*>(s.TargetDesc().CreateTargetDesc()));
  }
  std::string dir;
  DescService s;
};

}  // namespace systest
