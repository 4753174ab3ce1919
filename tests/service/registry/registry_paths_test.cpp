// The daemon's configured directory kinds, their fallbacks and buffer rules, placeholder
// expansion and the system-key functions, against a registry in a temporary root.
#include <algorithm>
#include <cstring>
#include <vector>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace {

// Runs path lookups against a prepared registry: a test changes values through the OsReg calls and
// reads the outcome back through the MorvReg functions. Read pairs the result code with the text,
// so a wrong code and a wrong path show up separately. Changes add up within a test, so later
// expectations rest on earlier SetSz and Delete calls, and moving a step can change what it
// proves. Checks on the stored file come after OsRegFlushKey.
const char kVer[] = "Software\\Dranholm\\Morvane3\\3.1";
const char kSys[] = "Software\\Dranholm\\Morvane3\\System";

void Quiet(const char*, size_t) {}

class RegistryPaths : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    MvRegistrySetTraceOutput(Quiet);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    R = root;
  }
  void TearDown() override {
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  // Creates the key when it is missing, so a test can name a new one such as the 9.9 version. The
  // stored size counts the closing NUL. A failed ASSERT returns from this helper only; the calling
  // test goes on.
  void SetSz(const char* keyPath, const char* name, const char* text) {
    CMvOsRegKey k;
    ASSERT_EQ(
        OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0, 0, nullptr, &k, nullptr), 0);
    ASSERT_EQ(OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                               static_cast<DWORD>(strlen(text) + 1)),
              0);
  }
  void Delete(const char* keyPath, const char* name) {
    CMvOsRegKey k;
    ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, 0, &k), 0);
    OsRegDeleteValueA(k, name);
  }
  // Result and text of one read with a 1024-byte buffer.
  std::pair<int, std::string> Read(uint32_t kind, unsigned index = 0) {
    // After a failure, "untouched" means the read left the buffer alone, as kind 18 does with
    // result 5. An empty text means the marker is gone, not that the buffer holds an empty string.
    char buf[1024] = "untouched";
    unsigned long size = sizeof(buf);
    int rc = MorvRegReadPath(buf, size, static_cast<EMorvRegPathType>(kind), false, index);
    return {rc, rc == 0 ? std::string(buf) : std::string(buf) == "untouched" ? "untouched" : ""};
  }
  std::string R;
};

TEST_F(RegistryPaths, KindsWithOnlyTheStartUpDefaults) {
  // Result 4 stands for kinds that find nothing to read here; 8, 14 and 15 succeed in the next
  // test once their values are set. Result 5, for 18 and 23, must also leave the caller's buffer
  // as it was.
  struct Case {
    uint32_t kind;
    int rc;
    std::string path;
  } cases[] = {
      {0, 0, R + "/"},
      {1, 0, R + "/Config/"},
      {2, 0, R + "/CustomConfig/"},
      {3, 0, R + "/Target/"},
      {4, 0, R + "/System/"},
      {5, 0, R + "/Boot/"},
      {6, 0, R + "/Boot/Plc/"},
      {7, 0, R + "/Repository/"},
      {8, 4, ""},
      {9, 4, ""},
      {10, 0, R + "/Target/Resource/"},
      {11, 0, R + "/Driver/"},
      {12, 0, R + "/Driver/AutoInstall/"},
      {13, 0, R + "/Driver/AutoLoad/"},
      {14, 4, ""},
      {15, 4, ""},
      {16, 4, ""},
      {17, 0, R + "/"},
      {18, 5, "untouched"},
      {19, 0, R + "/Runtimes/"},
      {20, 4, ""},
      {21, 0, R + "/Boot/Plc/CoreDump/"},
      {22, 0, R + "/"},
      {23, 5, "untouched"},
  };
  for (const Case& c : cases) {
    auto [rc, path] = Read(c.kind);
    EXPECT_EQ(rc, c.rc) << "kind " << c.kind;
    if (c.rc == 0 || c.rc == 5) {
      EXPECT_EQ(path, c.path) << "kind " << c.kind;
    }
    // A size query reports enough room for the path.
    unsigned long size = 0;
    // A null buffer with size 0 asks for the room needed, NUL included. The answer may exceed what
    // the path needs, hence GE and not EQ.
    if (c.rc == 0) {
      EXPECT_EQ(MorvRegReadPath(nullptr, size, static_cast<EMorvRegPathType>(c.kind), false, 0), 0);
      EXPECT_GE(size, c.path.size() + 1) << "kind " << c.kind;
    }
  }
}

TEST_F(RegistryPaths, FallbacksAndSpecialKinds) {
  Delete(kVer, "TargetDir");
  SetSz(kVer, "InstallDir", "/opt/mv");
  // The suffix never runs into the last directory name.
  EXPECT_EQ(Read(3).second, "/opt/mv/Target/");
  // Kinds 15 and 14 return the stored text as it is, while directory kinds such as 6 and 8 get a
  // closing slash when it is missing.
  SetSz(kVer, "CurrentProject", "/p/proj");
  EXPECT_EQ(Read(15).second, "/p/proj");
  // For kind 17 the index picks the base: 0xFFFFFFFF reads DataDir and fails with 4 while that is
  // absent, 0 reads InstallDir.
  EXPECT_EQ(Read(17, 0xFFFFFFFF).first, 4);
  EXPECT_EQ(Read(17, 0).second, "/opt/mv/");
  // A stored BootDir wins over DataDir, so the first read still gives the path below R. Once
  // BootDir is deleted, DataDir becomes the base, ahead of the InstallDir set above.
  SetSz(kVer, "DataDir", "/data/");
  EXPECT_EQ(Read(5).second, R + "/Boot/");
  Delete(kVer, "BootDir");
  EXPECT_EQ(Read(5).second, "/data/Boot/");
  EXPECT_EQ(Read(17, 0xFFFFFFFF).second, "/data/");
  SetSz("Software\\Dranholm\\Morvane3\\Plc", "BootDir", "/plcboot");
  EXPECT_EQ(Read(6).second, "/plcboot/");
  EXPECT_EQ(Read(21).second, "/plcboot/CoreDump/");
  SetSz("Software\\Dranholm\\Morvane3\\Plc", "CoreDumpDir", "/cores/");
  EXPECT_EQ(Read(21).second, "/cores/");
  SetSz(kSys, "UserPath3", "/u3");
  EXPECT_EQ(Read(14, 3).second, "/u3");
  SetSz(kSys, "SysCtrlPath", "/sysctrl");
  EXPECT_EQ(Read(8).second, "/sysctrl/");
  // Another version selected through "CurrentVersion".
  SetSz("Software\\Dranholm\\Morvane3", "CurrentVersion", "9.9");
  // 3 says that the selected version has no key, whereas a missing value gave 4 above.
  EXPECT_EQ(Read(0).first, 3);
  SetSz("Software\\Dranholm\\Morvane3\\9.9", "InstallDir", "/v99/");
  EXPECT_EQ(Read(0).second, "/v99/");
  SetSz("Software\\Dranholm\\Morvane3", "CurrentVersion", "1234567890");
  EXPECT_EQ(Read(0).first, 3);
}

TEST_F(RegistryPaths, BufferRules) {
  SetSz(kVer, "ConfigDir", "/abc");
  char buf[8];
  unsigned long size = 5;  // exactly the value's length + 1
  // The value /abc and its NUL fit in 5 bytes, but the added slash makes 6. The call empties the
  // buffer and puts 6 in size, which the next call then passes on unchanged and succeeds.
  EXPECT_EQ(MorvRegReadPath(buf, size, eMorvRegConfigPath, false, 0), 1);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(MorvRegReadPath(buf, size, eMorvRegConfigPath, false, 0), 0);
  EXPECT_STREQ(buf, "/abc/");
  EXPECT_EQ(size, 6u);
  size = 0;
  EXPECT_EQ(MorvRegReadPath(buf, size, eMorvRegConfigPath, false, 0), 2);
  size = 8;
  EXPECT_EQ(MorvRegReadPath(nullptr, size, eMorvRegConfigPath, false, 0), 2);
  // A short buffer for the first candidate does not hide the result of the fallback.
  Delete(kVer, "ConfigDir");
  size = 3;
  EXPECT_EQ(MorvRegReadPath(buf, size, eMorvRegConfigPath, false, 0), 1);
  // The size must cover the longer path below R that the fallback gives, not the 6 bytes the
  // deleted value needed.
  EXPECT_GE(size, R.size() + strlen("/Config/") + 1);
  // Present but empty: never succeeds with a buffer, 0 for a size query.
  SetSz(kVer, "ConfigDir", "");
  size = sizeof(buf);
  // Result 1 is no request for more room here, since 8 bytes are plenty for an empty text. A
  // caller that enlarges its buffer on 1 must therefore limit its attempts.
  EXPECT_EQ(MorvRegReadPath(buf, size, eMorvRegConfigPath, false, 0), 1);
  size = 0;
  EXPECT_EQ(MorvRegReadPath(nullptr, size, eMorvRegConfigPath, false, 0), 0);
}

TEST_F(RegistryPaths, ReadRegPathResizesOnce) {
  std::string longDir = "/" + std::string(1500, 'x');
  SetSz(kVer, "TargetDir", longDir.c_str());
  std::string path;
  ASSERT_TRUE(MorvReg::ReadRegPath(path, eMorvRegTargetPath, false));
  EXPECT_EQ(path, longDir + "/");
  std::filesystem::path p;
  ASSERT_TRUE(MorvReg::ReadRegPath(p, eMorvRegInstallPath));
  EXPECT_EQ(p.string(), R + "/");
  // A failed read clears the string, which still held the long path from above.
  EXPECT_FALSE(MorvReg::ReadRegPath(path, eMorvRegSysCtrlPath, false));
  EXPECT_TRUE(path.empty());
}

TEST_F(RegistryPaths, PlaceholderExpansion) {
  SetSz(kSys, "UserPath3", "/u3");
  const char* text = "%MV_TARGETPATH%a;%MV_TARGETPATH%b;%MV_USERPATH3%;%MV_BOOTPRJPATH%;%X%";
  char out[512];
  unsigned long size = sizeof(out);
  ASSERT_EQ(MorvRegExpandEnvironmentStringsEx(text, out, size, false), 0);
  std::string want = R + "/Target/a;" + R + "/Target/b;/u3;" + R + "/Boot/;%X%";
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(size, want.size() + 1);
  size = 4;
  EXPECT_EQ(MorvRegExpandEnvironmentStringsEx(text, out, size, false), 234);
  EXPECT_EQ(size, want.size() + 1);
  // No index, two digits, and no closing percent sign: these are not taken as placeholders, and
  // the text is copied through with result 0.
  for (const char* same : {"%MV_USERPATH%", "%MV_USERPATH33%", "%MV_SYSTEMPATH"}) {
    size = sizeof(out);
    ASSERT_EQ(MorvRegExpandEnvironmentStringsEx(same, out, size, false), 0);
    EXPECT_STREQ(out, same);
  }
  // The block is a run of NUL-terminated entries closed by an empty one, so the loop steps over
  // text and NUL and stops where an entry starts with a zero byte.
  unsigned long blockSize = 0;
  char* block = MorvGetEnvironmentStringsEx(0, false, blockSize);
  ASSERT_NE(block, nullptr);
  std::vector<std::string> entries;
  for (const char* p = block; *p; p += strlen(p) + 1) entries.push_back(p);
  EXPECT_EQ(block[blockSize - 1], '\0');
  EXPECT_EQ(block[blockSize - 2], '\0');
  EXPECT_NE(std::find(entries.begin(), entries.end(), "MV_TARGETPATH=" + R + "/Target/"),
            entries.end());
  // Comparing with begin() asks for more than presence: the install path must be the first entry.
  EXPECT_EQ(std::find(entries.begin(), entries.end(), "MV_INSTALLPATH=" + R + "/"),
            entries.begin());
  EXPECT_TRUE(MorvFreeEnvironmentStringsEx(block));
  block = MorvGetEnvironmentStringsEx(2, false, blockSize);
  EXPECT_EQ(blockSize, 2u);
  MorvFreeEnvironmentStringsEx(block);
}

TEST_F(RegistryPaths, KeyNamesAndWrites) {
  char buf[64];
  unsigned long size = sizeof(buf);
  ASSERT_EQ(MorvRegPath(buf, size, "\\System"), 0);
  EXPECT_STREQ(buf, "Software\\Dranholm\\Morvane3\\3.1\\System");
  size = 10;
  EXPECT_EQ(MorvRegCurrentVersionKeyNameEx(buf, size, nullptr), 234);
  EXPECT_EQ(size, strlen(kVer) + 1);
  EXPECT_EQ(MorvRegWritePath("/b/", eMorvRegBootPath, false, 0), 0);
  EXPECT_EQ(Read(5).second, "/b/");
  EXPECT_EQ(MorvRegWritePath("/u7", eMorvRegUserPath, false, 7), 0);
  EXPECT_EQ(Read(14, 7).second, "/u7");
  // The target path can be read but not written; 5 is also what reading gives for kinds 18 and 23.
  EXPECT_EQ(MorvRegWritePath("/t", eMorvRegTargetPath, false, 0), 5);
  ASSERT_EQ(OsRegFlushKey(nullptr), 0);
  EXPECT_EQ(FileValue("//Key[@Name='3.1']", "BootDir"), "/b/");
}

TEST_F(RegistryPaths, SystemKeyValues) {
  unsigned long long mem = 0;
  EXPECT_FALSE(MorvRegReadLockedMemSize64(mem));
  {
    CMvOsRegKey k;
    ASSERT_EQ(RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&k), true), 0);
    DWORD dw = 4096;
    ASSERT_EQ(OsRegSetValueExA(k, "LockedMemSize", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4),
              0);
    ASSERT_TRUE(MorvRegReadLockedMemSize64(mem));
    EXPECT_EQ(mem, 4096u);
    // This value needs more than 32 bits, so a result cut to a DWORD would come out as 0.
    unsigned long long qw = 1ull << 40;
    ASSERT_EQ(OsRegSetValueExA(k, "LockedMemSize", 0, REG_QWORD, reinterpret_cast<BYTE*>(&qw), 8),
              0);
    ASSERT_TRUE(MorvRegReadLockedMemSize64(mem));
    EXPECT_EQ(mem, 1ull << 40);
  }
  SetSz(kSys, "LockedMemSize", "12");
  EXPECT_FALSE(MorvRegReadLockedMemSize64(mem));

  char user[16], pass[16], dom[16];
  unsigned long us = sizeof(user), ps = sizeof(pass), ds = sizeof(dom);
  bool enabled = true;
  SetSz(kSys, "ImpersonateUserName", "op");
  EXPECT_EQ(MorvRegImpersonatedFileAccessEnabledEx(user, us, pass, ps, dom, ds, enabled, false), 2);
  EXPECT_FALSE(enabled);
  SetSz(kSys, "ImpersonatePassword", "pw");
  SetSz(kSys, "ImpersonateUserDomain", "dom");
  // With the three texts present the call succeeds, but access stays off until the
  // ImpersonatedFileAccess value is set to 1 below.
  EXPECT_EQ(MorvRegImpersonatedFileAccessEnabledEx(user, us, pass, ps, dom, ds, enabled, false), 0);
  EXPECT_FALSE(enabled);
  {
    CMvOsRegKey k;
    ASSERT_EQ(RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&k), false), 0);
    DWORD on = 1;
    OsRegSetValueExA(k, "ImpersonatedFileAccess", 0, REG_DWORD, reinterpret_cast<BYTE*>(&on), 4);
  }
  EXPECT_EQ(MorvRegImpersonatedFileAccessEnabledEx(user, us, pass, ps, dom, ds, enabled, false), 0);
  EXPECT_TRUE(enabled);
  EXPECT_STREQ(user, "op");

  std::string p;
  EXPECT_FALSE(ReadMvAdsWin32PathA(p));
  SetSz(kSys, "MvAdsWin64Path", "/ads64");
  ASSERT_TRUE(ReadMvAdsWin64PathA(p));
  EXPECT_EQ(p, "/ads64/");
  // The older system key is used when the current one is missing.
  ASSERT_EQ(OsRegDeleteTreeA(HKEY_LOCAL_MACHINE, kSys), 0);
  SetSz("Software\\Dranholm\\Morvane\\System", "SysCtrlPath", "/old");
  EXPECT_EQ(Read(8).second, "/old/");
  ASSERT_EQ(OsRegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane"), 0);
  // With both system keys gone the result is 2, unlike the 4 for a system key that lacks the
  // value.
  EXPECT_EQ(Read(8).first, 2);
}

}  // namespace

#include "service/registry/MorvRegNetId.h"

namespace {

TEST_F(RegistryPaths, NetIds) {
  AmsNetId_ id;
  id.Clear();
  EXPECT_FALSE(MorvRegReadLocalMachineId(id));
  AmsNetId_ mine{{192, 168, 1, 20, 1, 1}};
  ASSERT_TRUE(MorvRegWriteLocalMachineId(mine));
  ASSERT_TRUE(MorvRegReadLocalMachineId(id));
  EXPECT_TRUE(id == mine);
  ASSERT_EQ(OsRegFlushKey(nullptr), 0);
  // The id is stored as two hex digits per byte: C0 is 192, A8 is 168, 01 is 1, 14 is 20, then 01
  // twice.
  EXPECT_EQ(FileValue("//Key[@Name='System']", "AmsNetId"), "C0A801140101");
  EXPECT_FALSE(MorvRegReadTargetMachineId(id));
  {
    CMvOsRegKey k;
    ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3", 0, 0, &k), 0);
    BYTE target[6] = {5, 6, 7, 8, 1, 1};
    ASSERT_EQ(OsRegSetValueExA(k, "TargetAmsNetId", 0, REG_BINARY, target, 6), 0);
  }
  ASSERT_TRUE(MorvRegReadTargetMachineId(id));
  EXPECT_EQ(id.b[0], 5);
  EXPECT_EQ(id.b[5], 1);
  EXPECT_FALSE(MorvRegWriteIEC1131MachineId(mine));
  EXPECT_FALSE(MorvRegReadIEC1131MachineId(id));
  EXPECT_EQ(MorvRegDeleteKeyA("Software"), 0);
}

}  // namespace
