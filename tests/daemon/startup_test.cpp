// Start-up of the service object with a recording kernel front end over a temporary registry:
// the NetId from the command line, from the registry and from a requested rename, the real-time
// mode, the heap settings, the Unix-socket path and the device type.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessEnd.h"
#include "ServiceTestUtil.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/registry/MorvRegNetId.h"
#include "paldrvinproc/MvPalInProcDrv.h"

namespace {

// Waits until every child process this process has started has ended, and reaps them; false when
// one is still running after `ms` milliseconds.
bool ChildrenEnded(int ms) {
  // A single deadline covers the whole list, so several slow children together still wait no
  // longer than about `ms`, not `ms` each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::vector<pid_t> children;
  // The kernel lists a child under the thread that created it, so the lists of all threads are
  // read, not just the main thread's. They are collected in full before the first child is reaped,
  // since reaping changes them.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) children.push_back(pid);
  }
  for (pid_t pid : children) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!ProcessEndsWithin(pid, static_cast<int>(left.count()))) return false;
    // The process has ended by now, so this takes its exit status without blocking.
    waitpid(pid, nullptr, 0);
  }
  return true;
}

const char kSystem[] = "Software\\Dranholm\\Morvane3\\System";

AmsNetId_ Id(const char* text) {
  AmsNetId_ id;
  id = text;
  return id;
}

// Fixture with a temporary registry and install directory around one service object. The service
// already exists when a test body starts, so the values a test sets take effect through Init or a
// later call. TearDown goes the other way round: the service goes first, while the key, the
// in-process driver and the registry it may use are still there.
class Startup : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_EQ(
        OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kSystem, 0, nullptr, 0, 0, nullptr, &key, nullptr),
        0);
    std::filesystem::create_directories(root + "/Boot");
    svc = std::make_unique<TestService>();
  }
  void TearDown() override {
    svc.reset();
    OsRegCloseKey(key);
    MvInProcDrvRemove();
    RegistryRoot::TearDown();
  }
  void SetDword(const char* name, DWORD v) {
    OsRegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
  }
  void SetId(const char* name, const AmsNetId_& id) {
    OsRegSetValueExA(key, name, 0, REG_BINARY, id.b, 6);
  }
  // Without a data buffer the query only asks for the size, so a value of whatever type or length
  // counts as present.
  bool HasValue(const char* name) {
    DWORD size = 0;
    return OsRegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size) == 0;
  }
  AmsNetId_ RegistryId() {
    AmsNetId_ id{};
    MorvRegReadLocalMachineId(id);
    return id;
  }
  // The defaults name no NetId, which leaves the choice to the registry, and no socket directory.
  // Returns the result of InitSystem, 0 on success.
  int Init(uint32_t flags = 0xF, const char* netId = "0.0.0.0.0.0", const char* dir = "") {
    return svc->InitSystem(flags, Id(netId), "", 0, dir, true);
  }

  HKEY key = nullptr;
  std::unique_ptr<TestService> svc;
};

// The id given on the command line is used and also stored in the registry, while the requested
// rename stays there unapplied.
TEST_F(Startup, NetIdFromTheCommandLineLeavesAPendingRenameAlone) {
  SetId("RequestedAmsNetId", Id("7.7.7.7.1.1"));
  EXPECT_EQ(Init(0xF, "5.1.2.3.1.1"), 0);
  EXPECT_TRUE(RegistryId() == Id("5.1.2.3.1.1"));
  EXPECT_TRUE(svc->AmsGetAddr().netId == Id("5.1.2.3.1.1"));
  EXPECT_TRUE(HasValue("RequestedAmsNetId"));
  EXPECT_EQ(svc->GetState(), MV_ADSSTATE_CONFIG);
  EXPECT_EQ(svc->fe->calls[0], "load MvOsSys.dll");
}

// A kernel image that could not be loaded, or whose initialisation failed, is never started: the
// restart and the reconfiguration of the daemon's signals send it no start and leave the state.
TEST_F(Startup, AKernelImageThatDidNotComeUpIsNeverStarted) {
  struct Case {
    const char* what;
    int load, init;
  } cases[] = {{"image not loaded", -2, 0}, {"initialisation failed", 0, -1}};
  for (const Case& c : cases) {
    // Each case needs a fresh service, because the one before it ended in SHUTDOWN, which blocks
    // later starts.
    svc = std::make_unique<TestService>();
    svc->fe->loadResult = c.load;
    svc->fe->initResult = c.init;
    EXPECT_NE(Init(), 0) << c.what;
    svc->RestartSystem(true);
    svc->ReconfigSystem(true);
    EXPECT_EQ(std::count(svc->fe->calls.begin(), svc->fe->calls.end(), "prepare"), 0) << c.what;
    EXPECT_NE(svc->GetState(), MV_ADSSTATE_RUN) << c.what;
    EXPECT_NE(svc->GetState(), MV_ADSSTATE_CONFIG) << c.what;
    svc->ShutdownSystem();
    EXPECT_EQ(svc->GetState(), MV_ADSSTATE_SHUTDOWN) << c.what;
  }
}

// The id differs from an accepted one in its last byte, 0. It replaces neither the stored id nor
// the one in use.
TEST_F(Startup, InvalidNetIdFromTheCommandLineIsNotStored) {
  SetId("AmsNetId", Id("9.9.9.9.1.1"));
  Init(0xF, "1.2.3.4.1.0");
  EXPECT_TRUE(RegistryId() == Id("9.9.9.9.1.1"));
  EXPECT_TRUE(svc->AmsGetAddr().netId == Id("9.9.9.9.1.1"));
}

TEST_F(Startup, RequestedRenameRewritesTheRunConfigurationAndTheRegistry) {
  SetId("AmsNetId", Id("9.9.9.9.1.1"));
  SetId("RequestedAmsNetId", Id("6.6.6.6.1.1"));
  WriteFile(root + "/Boot/CurrentConfig.xml",
            "<MvBootProject><AmsNetId>9.9.9.9.1.1</AmsNetId><Other/></MvBootProject>");
  Init();
  EXPECT_TRUE(RegistryId() == Id("6.6.6.6.1.1"));
  EXPECT_TRUE(svc->AmsGetAddr().netId == Id("6.6.6.6.1.1"));
  EXPECT_FALSE(HasValue("RequestedAmsNetId"));
  std::string file = ReadFile(root + "/Boot/CurrentConfig.xml");
  EXPECT_NE(file.find("<AmsNetId>6.6.6.6.1.1</AmsNetId>"), std::string::npos) << file;
  // The input had "<Other/>" without indentation. The tab and the space show that the document was
  // parsed and written out again with its other elements kept.
  EXPECT_NE(file.find("\t<Other />"), std::string::npos) << file;
}

TEST_F(Startup, RequestedRenameToTheCurrentIdOnlyDropsTheRequest) {
  SetId("AmsNetId", Id("9.9.9.9.1.1"));
  SetId("RequestedAmsNetId", Id("9.9.9.9.1.1"));
  // The file holds an id different from both registry values, so an unneeded rewrite would show in
  // the comparison below.
  const std::string boot = "<MvBootProject><AmsNetId>1.1.1.1.1.1</AmsNetId></MvBootProject>";
  WriteFile(root + "/Boot/CurrentConfig.xml", boot);
  Init();
  EXPECT_FALSE(HasValue("RequestedAmsNetId"));
  EXPECT_EQ(ReadFile(root + "/Boot/CurrentConfig.xml"), boot);
}

TEST_F(Startup, RealTimeModeFromTheLowFlagBits) {
  // 0x12 has the low four bits 2, and the higher bit 0x10 must not reach the stored mode. With
  // 0xF, further down, no mode is stored at all.
  Init(0x12);
  DWORD v = 0, size = 4, type = 0;
  ASSERT_EQ(
      OsRegQueryValueExA(key, "RTimeMode", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size), 0);
  EXPECT_EQ(v, 2u);
  OsRegDeleteValueA(key, "RTimeMode");
  // Destroyed explicitly first, since the assignment alone would build the new service while the
  // old one still exists.
  svc.reset();
  svc = std::make_unique<TestService>();
  Init(0xF);
  EXPECT_FALSE(HasValue("RTimeMode"));
}

TEST_F(Startup, HeapSettings) {
  // Sizes below 4 MB are ignored: 0x3FFFFF is one byte short, 0x400000 just enough, and 3 MB too
  // small where 5 MB gives 5242880 bytes. An accepted size sets flag 4. EnableDynamicHeap sets
  // flag 1 merely by being present, even as 0, and the value 2 gives 3.
  struct Case {
    const char* name;
    DWORD value;
    uint64_t size;
    uint16_t flags;
  } cases[] = {
      {"HeapMemSize", 0x3FFFFF, 0, 0}, {"HeapMemSize", 0x400000, 0x400000, 4},
      {"HeapMemSizeMB", 3, 0, 0},      {"HeapMemSizeMB", 5, 5u << 20, 4},
      {"EnableDynamicHeap", 0, 0, 1},  {"EnableDynamicHeap", 2, 0, 3},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left, so that each setting is judged alone.
    for (const char* n : {"HeapMemSize", "HeapMemSizeMB", "EnableDynamicHeap"})
      OsRegDeleteValueA(key, n);
    SetDword(c.name, c.value);
    uint16_t flags = 0;
    EXPECT_EQ(svc->QueryMvHeapMemSize(flags), c.size) << c.name << " " << c.value;
    EXPECT_EQ(flags, c.flags) << c.name << " " << c.value;
  }
  // Both set: the MB value wins.
  SetDword("HeapMemSize", 0x500000);
  // Both values are large enough to be accepted, so the result, 6291456 rather than 5242880, shows
  // precedence and not a rejected size.
  SetDword("HeapMemSizeMB", 6);
  uint16_t flags = 0;
  EXPECT_EQ(svc->QueryMvHeapMemSize(flags), 6u << 20);
}

TEST_F(Startup, UnixSocketPath) {
  std::filesystem::create_directories(root + "/sock");
  EXPECT_TRUE(svc->InitUnixSocketPath(root + "/sock"));
  EXPECT_EQ(svc->SocketPath(), root + "/sock/mvsyssrv.ams.sock");
  EXPECT_TRUE(svc->InitUnixSocketPath(root + "/sock/"));
  EXPECT_EQ(svc->SocketPath(), root + "/sock/mvsyssrv.ams.sock");
  EXPECT_TRUE(svc->InitUnixSocketPath(root + "/sock/my.sock"));  // a file in an existing folder
  EXPECT_EQ(svc->SocketPath(), root + "/sock/my.sock");
  EXPECT_TRUE(svc->InitUnixSocketPath("config"));  // the data directory (here: the install dir)
  EXPECT_EQ(svc->SocketPath(), root + "/mvsyssrv.ams.sock");
  // Here the parent folder is missing too, so the path cannot be taken as a file name in an
  // existing folder. Init reports such a path as 1823.
  EXPECT_FALSE(svc->InitUnixSocketPath(root + "/none/at/all"));
  EXPECT_EQ(Init(0xF, "0.0.0.0.0.0", "/nonexistent/x/y"), 1823);
}

TEST_F(Startup, DeviceType) {
  Init();
  EXPECT_STREQ(svc->DeviceType(), "MV/BSD");  // the registry's default
  svc.reset();
  // The first call empties the key and the second removes the key itself. Their results are
  // ignored, and the new service then finds no device type to read.
  OsRegDeleteTreeA(HKEY_LOCAL_MACHINE, "Ident");
  OsRegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Ident", 0, 0);
  svc = std::make_unique<TestService>();
  Init();
  EXPECT_STREQ(svc->DeviceType(), "Unknown Device");
}

TEST_F(Startup, AutoStartLaunchesTheFilesOfTheStartUpFolderOnce) {
  std::string dir = root + "/Target/StartUp";
  std::filesystem::create_directories(dir + "/Sub");
  for (const char* name : {"a.sh", "b.sh"}) {
    std::string script = dir + "/" + name;
    // The script appends, so a second launch would leave a second "x" line instead of overwriting
    // the first.
    WriteFile(script, std::string("#!/bin/sh\necho x >> ") + root + "/ran-" + name + "\n");
    chmod(script.c_str(), 0755);
  }
  svc->AutoStartApps();
  // The second call must launch nothing, on the same service object.
  svc->AutoStartApps();
  // The scripts are children of this process, started before the calls return: once they have
  // ended, each has written all it will (a file exists before its line is written).
  EXPECT_TRUE(ChildrenEnded(5000)) << "a started script is still running";
  EXPECT_EQ(ReadFile(root + "/ran-a.sh"), "x\n");
  EXPECT_EQ(ReadFile(root + "/ran-b.sh"), "x\n");
}

}  // namespace
