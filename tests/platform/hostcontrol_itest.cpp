// Power-off, reboot and core-tool seams: the commands run a recorder script in a temporary
// directory; nothing here touches the host's power state.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/OsUserHostControl.h"

namespace {

// The fixture replaces the power-off and reboot programs with a script that appends its arguments
// to a file and exits with a chosen status. Tests can so check both the command line and how a
// failure is reported. SetUp must redirect both commands before a test calls OsUserShutdownHost,
// which runs whichever program is set.
class HostControl : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/mvhost-XXXXXX";
    // A failure here ends SetUp, and gtest then skips the test body, so no shutdown call runs
    // without the redirection.
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
    Recorder(0);
    OsUserSetHostCommand(EOsHostCommand::PowerOff, (dir + "/rec").c_str());
    OsUserSetHostCommand(EOsHostCommand::Reboot, (dir + "/rec").c_str());
  }
  void TearDown() override {
    OsUserSetHostCommand(EOsHostCommand::PowerOff, nullptr);
    OsUserSetHostCommand(EOsHostCommand::Reboot, nullptr);
    std::filesystem::remove_all(dir);
  }
  // May be called again to change the status, as the path stays the same. The temporary stream
  // closes at the end of its statement, so the script is complete before it runs.
  void Recorder(int status) {
    std::ofstream(dir + "/rec") << "#!/bin/sh\necho \"$@\" >> " << dir << "/calls\nexit " << status
                                << "\n";
    chmod((dir + "/rec").c_str(), 0755);
  }
  // Gives an empty string when the script has not run yet.
  std::string Calls() {
    std::ifstream f(dir + "/calls");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
};

TEST(HostControlText, TimeArgumentInMinutesRoundedUp) {
  struct Case {
    uint32_t s;
    const char* text;
  } cases[] = {{0, "now"},
               {1, "+1"},
               {5, "+1"},
               {60, "+1"},
               {61, "+2"},
               {3600, "+60"},
               {0xFFFFFFFEu, "+71582789"}};
  // 61 seconds give 2 minutes. For the largest case, adding 59 before dividing would wrap in 32
  // bits.
  for (const Case& c : cases) EXPECT_EQ(OsUserShutdownTimeArgument(c.s), c.text) << c.s;
}

TEST_F(HostControl, CommandsRunTheSeamsProgram) {
  // Starts at a value the script does not return, so the 0 below must have been written by the
  // call.
  DWORD code = 99;
  EXPECT_TRUE(OsUserShutdownHost(true, 5, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(OsUserShutdownHost(false, 0));
  EXPECT_EQ(Calls(), "-r +1\n-P now\n");
  EXPECT_EQ(OsUserGetHostCommand(EOsHostCommand::CoreTool), "/usr/local/bin/MvCoreConf");
  OsUserSetHostCommand(EOsHostCommand::CoreTool, "/x/tool");
  EXPECT_EQ(OsUserGetHostCommand(EOsHostCommand::CoreTool), "/x/tool");
  OsUserSetHostCommand(EOsHostCommand::CoreTool, nullptr);
  EXPECT_EQ(OsUserGetHostCommand(EOsHostCommand::CoreTool), "/usr/local/bin/MvCoreConf");
}

TEST_F(HostControl, FailingCommandIsAFailure) {
  Recorder(3);
  DWORD code = 0;
  EXPECT_FALSE(OsUserShutdownHost(false, 120, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(Calls(), "-P +2\n");
  // A program that cannot be started must be reported as a failure too.
  OsUserSetHostCommand(EOsHostCommand::PowerOff, (dir + "/missing").c_str());
  EXPECT_FALSE(OsUserShutdownHost(false, 0));
}

}  // namespace
