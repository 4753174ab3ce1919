// The library's registry path readers: defaults, fallbacks, separators, the version key and the
// placeholder replacement.
#include <cstring>

#include "ams/registry/MvRegPathReaders.h"
#include "ams/RegistryTestRoot.h"

namespace {

// Must equal the key the readers resolve under the default version, as VersionKeyName below
// expects, or values written here would not reach them.
const char kVer[] = "Software\\Dranholm\\Morvane3\\3.1";

class PathReaders : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  // Creates the key when it is missing, so a test can set a value under Plc or System directly.
  // The length includes the terminating NUL. A failed ASSERT leaves only this helper, and the test
  // goes on.
  void SetSz(const char* keyPath, const char* name, const char* text) {
    HKEY k = nullptr;
    ASSERT_EQ(
        OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, 0, nullptr, &k, nullptr), 0);
    ASSERT_EQ(OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(strlen(text) + 1)),
              0);
    OsRegCloseKey(k);
  }
  // The key must exist, but the result of the delete itself is not checked.
  void Delete(const char* keyPath, const char* name) {
    HKEY k = nullptr;
    ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &k), 0);
    OsRegDeleteValueA(k, name);
    OsRegCloseKey(k);
  }
  // Maps a refusal to "<false>", which keeps it distinct from a reader that succeeds with an empty
  // path.
  std::string Get(bool (*fn)(CString&)) {
    CString s;
    return fn(s) ? std::string(s.GetString()) : std::string("<false>");
  }
};

TEST_F(PathReaders, DefaultsFallbacksAndSeparators) {
  EXPECT_EQ(Get(OsMorvRegReadTargetPathA), root + "/Target/");
  EXPECT_EQ(Get(OsMorvRegReadInstallPathA), root + "/");
  EXPECT_EQ(Get(OsMorvRegReadBootPrjPathA), root + "/Boot/");
  EXPECT_EQ(Get(OsMorvRegReadRepositoryPathA), root + "/Repository\\");
  EXPECT_EQ(Get(OsMorvRegReadDataPathA), "<false>");
  EXPECT_EQ(Get(OsMorvRegReadDriverAutoInstallPathA), "<false>");
  EXPECT_EQ(Get(OsMorvRegReadDriverAutoLoadPathA), root + "/Driver/AutoLoad/");
  Delete(kVer, "TargetDir");
  // With the value gone the path ends in a backslash instead of a slash, which shows that the
  // fallback was used.
  EXPECT_EQ(Get(OsMorvRegReadTargetPathA), root + "/Target\\");
  SetSz(kVer, "DataDir", "/data");
  EXPECT_EQ(Get(OsMorvRegReadDataPathA), "/data\\");
  SetSz(kVer, "DriverAutoInstallDir", "/inst/");
  // A trailing slash does not count as a separator here: "/inst/" still gets its backslash.
  EXPECT_EQ(Get(OsMorvRegReadDriverAutoInstallPathA), "/inst/\\");
  SetSz(kVer, "UserPath2", "/u2");
  CString u;
  ASSERT_TRUE(OsMorvRegReadUserPathA(2, u));
  EXPECT_STREQ(u, "/u2");
  // Until CoreDumpDir is set, the core dump path is the boot path.
  EXPECT_EQ(Get(OsMorvRegGetPlc30CoreDumpPathA), root + "/Boot/");
  SetSz("Software\\Dranholm\\Morvane3\\Plc", "CoreDumpDir", "/core/");
  EXPECT_EQ(Get(OsMorvRegGetPlc30CoreDumpPathA), "/core/\\");
  EXPECT_EQ(Get(OsReadBootDataPathA), "<false>");
  SetSz("Software\\Dranholm\\Morvane3\\System", "BootDataPath", "/bd");
  // Returned as stored, with no separator added.
  EXPECT_EQ(Get(OsReadBootDataPathA), "/bd");
}

TEST_F(PathReaders, VersionKeyName) {
  EXPECT_STREQ(OsMorvRegCurrentVersionKeyNameA("\\X"), "Software\\Dranholm\\Morvane3\\3.1\\X");
  // A version of 10 or more characters is ignored: the product key itself is used.
  SetSz("Software\\Dranholm\\Morvane3", "CurrentVersion", "1234567890");
  EXPECT_STREQ(OsMorvRegCurrentVersionKeyNameA(""), "Software\\Dranholm\\Morvane3");
  // The readers follow the same choice of key, so InstallDir is now taken from the product key.
  SetSz("Software\\Dranholm\\Morvane3", "InstallDir", "/prod");
  EXPECT_EQ(Get(OsMorvRegReadInstallPathA), "/prod\\");
}

TEST_F(PathReaders, Expansion) {
  CString text = "%MV_TARGETPATH%a|%MV_TARGETPATH%b|%MV_DRIVERAUTOINSTALLPATH%|%MV_DATAPATH%";
  OsMorvExpandEnvironmentStringsA(text);
  std::string t = root + "/Target/";
  // Both uses of the target path are replaced. The last two placeholders stay as text because
  // their readers return false on the default registry.
  EXPECT_EQ(std::string(text.GetString()),
            t + "a|" + t + "b|%MV_DRIVERAUTOINSTALLPATH%|%MV_DATAPATH%");
  HKEY sys = nullptr;
  EXPECT_EQ(OsRegOpenMorvaneSystemKey(nullptr, 0, 0, reinterpret_cast<void**>(&sys)), 0);
  OsRegCloseKey(sys);
}

}  // namespace
