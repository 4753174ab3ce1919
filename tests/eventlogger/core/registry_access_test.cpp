// The event logger's registry settings against a registry in a temporary root: defaults, the
// OS-log subkey and its fallback, the database folder with its size limit, the last unique id
// and the configured folders.
#include <gtest/gtest.h>

#include <cstring>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "eventlogger/core/InternalLogger.h"
#include "eventlogger/core/RegistryAccess.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using MvEventLoggerUm::RegistryAccess;

namespace {

const char kKey[] = "Software\\Dranholm\\Morvane3\\EventLogger";

// Each test starts with an empty event logger key in its own temporary registry root. The base
// SetUp has to come first because the root must exist before anything is written, and the settings
// object is released before the base takes the root down.
class Settings : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ra = new RegistryAccess();
    ra->MvAddRef();
  }
  void TearDown() override {
    ra->MvRelease();
    RegistryRoot::TearDown();
  }
  // The key is created if it is absent, so a test can write a value in a subkey without preparing
  // the levels above it. A failed ASSERT leaves this helper but not the calling test.
  void Set(const std::string& key, const char* name, DWORD type, const void* data, size_t size) {
    CMvOsRegKey k;
    ASSERT_EQ(
        OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &k, nullptr),
        0);
    ASSERT_EQ(OsRegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data),
                               static_cast<DWORD>(size)),
              0);
  }
  void SetDword(const std::string& key, const char* name, uint32_t v) {
    Set(key, name, REG_DWORD, &v, 4);
  }
  void SetSz(const std::string& key, const char* name, const std::string& text) {
    // The terminator is stored as part of the value, so a text of n characters takes n + 1 bytes.
    Set(key, name, REG_SZ, text.c_str(), text.size() + 1);
  }
  RegistryAccess* ra = nullptr;
};

}  // namespace

// Reading does not need the key and a failed read leaves the caller's string as it was. Writing
// the last unique id creates the key, which is why it can be opened below.
TEST_F(Settings, DefaultsWithoutTheKeyAndLastUniqueIdCreatesIt) {
  EXPECT_EQ(ra->GetMaxDatabaseSize(), 20u);
  EXPECT_EQ(ra->GetOsEventLogLocaleId(), 1033u);
  EXPECT_EQ(ra->GetOsEventLogTypesSupported(), 0u);
  EXPECT_EQ(ra->GetOsEventLogMinLogLevel(), 0u);
  EXPECT_EQ(ra->GetOsEventLogBackendPreference(), 0u);
  std::string path = "unchanged";
  EXPECT_FALSE(ra->TryReadDatabasePath(path));
  EXPECT_EQ(path, "unchanged");
  ASSERT_TRUE(ra->WriteLastUniqueId(4711));
  CMvOsRegKey k;
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, 0, &k), 0);
  uint32_t v = 0;
  DWORD type = 0, size = 4;
  ASSERT_EQ(
      OsRegQueryValueExA(k, "LastUniqueId", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(v, 4711u);
}

TEST_F(Settings, OsEventLogValuesAndTheFallbackSubkey) {
  std::string key = kKey;
  SetDword(key, "MaxDatabaseSize", 55);
  // This subkey is the fallback, used while "OsEventLog" does not exist.
  SetDword(key + "\\WindowsEventLog", "TypesSupported", 3);
  SetDword(key + "\\WindowsEventLog", "LogLocaleId", 1031);
  EXPECT_EQ(ra->GetMaxDatabaseSize(), 55u);
  EXPECT_EQ(ra->GetOsEventLogTypesSupported(), 3u);  // only the fallback subkey exists
  EXPECT_EQ(ra->GetOsEventLogLocaleId(), 1031u);
  // Once "OsEventLog" exists its values count, and missing ones give the default.
  SetDword(key + "\\OsEventLog", "MinLogLevel", 2);
  // The fallback still holds 3 here. The choice is made by the subkey's existence and not value by
  // value, so the result is the default 0. The same object sees the new subkey at once, so the
  // choice is not cached.
  EXPECT_EQ(ra->GetOsEventLogTypesSupported(), 0u);
  EXPECT_EQ(ra->GetOsEventLogLocaleId(), 1033u);
  EXPECT_EQ(ra->GetOsEventLogMinLogLevel(), 2u);
  SetDword(key + "\\OsEventLog", "BackendSwitch", 1);
  EXPECT_EQ(ra->GetOsEventLogBackendPreference(), 1u);
}

TEST_F(Settings, DatabaseDirUpToItsBuffer) {
  std::string path;
  SetSz(kKey, "DatabaseDir", "C:\\data\\db");
  ASSERT_TRUE(ra->TryReadDatabasePath(path));
  EXPECT_EQ(path, "C:\\data\\db");  // as stored: separators are the assembly's business
  // 1023 characters and the terminator are 1024 bytes, the largest value that is accepted.
  SetSz(kKey, "DatabaseDir", std::string(1023, 'd'));
  ASSERT_TRUE(ra->TryReadDatabasePath(path));
  EXPECT_EQ(path.size(), 1023u);
  path = "kept";
  // One character more makes 1025 bytes. The read fails as a whole and does not return a shortened
  // path.
  SetSz(kKey, "DatabaseDir", std::string(1024, 'd'));
  EXPECT_FALSE(ra->TryReadDatabasePath(path));
  EXPECT_EQ(path, "kept");
  // 1024 bytes of binary without a terminator are not read past.
  std::string bin(1024, 'b');
  Set(kKey, "DatabaseDir", REG_BINARY, bin.data(), bin.size());
  EXPECT_FALSE(ra->TryReadDatabasePath(path));
  EXPECT_EQ(path, "kept");
}

TEST_F(Settings, FoldersComeWithForwardSlashes) {
  ASSERT_EQ(MorvRegWritePath("C:\\boot\\prj\\", eMorvRegBootPath, false, 0), 0);
  ASSERT_EQ(MorvRegWritePath("C:\\res\\", eMorvRegResourcePath, false, 0), 0);
  std::string path;
  ASSERT_TRUE(ra->TryReadBootProjectPath(path));
  EXPECT_EQ(path.find('\\'), std::string::npos);
  EXPECT_NE(path.find("C:/boot/prj"), std::string::npos) << path;
  ASSERT_TRUE(ra->TryReadResourcePath(path));
  EXPECT_NE(path.find("C:/res"), std::string::npos) << path;
  std::string target;
  // The target folder depends on the test root, so the expected value is read through the helper
  // and not written out.
  ASSERT_TRUE(MorvReg::ReadRegPath(target, eMorvRegTargetPath, true));
  EXPECT_EQ(ra->GetTargetFolder(), target);
  // The folder name is appended without a separator, so it relies on the target folder ending in a
  // slash.
  EXPECT_EQ(ra->GetEventMessagesFolder(), target + "EventMessages/");
}

TEST_F(Settings, AnswersOnlyItsOwnInterface) {
  void* itf = nullptr;
  EXPECT_EQ(ra->MvQueryInterface(MvEventLoggerUm::IID_IRegistryAccess, &itf), 0);
  EXPECT_EQ(itf, static_cast<MvEventLoggerUm::IRegistryAccess*>(ra));
  // Gives back the reference from the query; TearDown releases just the one taken in SetUp.
  ra->MvRelease();
  EXPECT_EQ(ra->MvQueryInterface(MvEventLoggerCommon::IID_IMvInternalLogger, &itf),
            MvEventLoggerCommon::MV_E_NOINTERFACE);
  EXPECT_EQ(itf, nullptr);
}
