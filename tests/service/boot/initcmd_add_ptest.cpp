// Runtime-added init commands end to end: commands added through index group 170 of port 10000
// are checked in "CurrentConfig.xml" with xmllint, and the next start into RUN sends them through
// the native router to a target port, with the own NetId for a command that named none and the
// index group above 0x80000000 intact.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "RouterDevice.h"
#include "SysServiceHarness.h"
#include "ams/ports/AmsR3Port.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;
namespace fs = std::filesystem;

namespace {

// Records ADS writes and answers them with 0.
class Target : public CAmsR3Port {
 public:
  explicit Target(uint16_t port) : CAmsR3Port(port, 0, "Target", 0) {
    EXPECT_EQ(AmsConnect(port, 4096, 80), 1);
  }
  ~Target() override { AmsDisconnect(); }
  // Stores each request as a whole frame, head included, and does so before answering, so a sender
  // that has its answer can count on the frame being listed. Responses are ignored, as they must
  // not be answered.
  void AmsReceive(AmsCmd* frame) override {
    if (frame->head.stateFlags & AMSCMDSF_RESPONSE) return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame);
    {
      std::lock_guard<std::mutex> lk(m);
      frames.emplace_back(p, p + sizeof(AmsHead) + frame->head.cbData);
    }
    // Zero-filled, so the four bytes after the head are already the result 0; only the head
    // remains to be set.
    std::vector<uint8_t> out(sizeof(AmsHead) + 4, 0);
    AmsCmd* r = reinterpret_cast<AmsCmd*>(out.data());
    r->head = frame->head;
    AmsSwitchTarget(r);
    r->head.stateFlags = AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE;
    r->head.cbData = 4;
    (void)AmsSend(r);
  }
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> lk(m);
    return frames;
  }

 private:
  std::mutex m;
  std::vector<std::vector<uint8_t>> frames;
};

// Builds one add request: a 40-byte fixed part, then name and message, each with a closing zero,
// then the data. The lengths at byte 24 leave out the closing zeros. For "High" with two data
// bytes the record has 40 + 5 + 17 + 2 = 64 bytes. Bytes without a field here stay 0.
std::vector<uint8_t> Record(uint32_t n, const char* netId, uint16_t port, uint32_t group,
                            uint32_t offset, const std::string& name,
                            const std::vector<uint8_t>& data) {
  std::vector<uint8_t> v(40, 0);
  AmsNetId_ id;
  id = netId;
  const std::string message = "added at runtime";
  uint16_t lens[3] = {static_cast<uint16_t>(name.size()), static_cast<uint16_t>(message.size()),
                      static_cast<uint16_t>(data.size())};
  std::memcpy(&v[0], &n, 4);
  std::memcpy(&v[4], id.b, 6);
  std::memcpy(&v[10], &port, 2);
  std::memcpy(&v[12], &group, 4);
  std::memcpy(&v[16], &offset, 4);
  std::memcpy(&v[24], lens, 6);
  v.insert(v.end(), name.begin(), name.end());
  v.push_back(0);
  v.insert(v.end(), message.begin(), message.end());
  v.push_back(0);
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

class InitCmdNextStart : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    fs::create_directories(boot);
    file = boot + "CurrentConfig.xml";
    // Starts with an empty InitCmds section, so the commands found later can only be added ones.
    std::ofstream(file) << "<MvBootProject><InitCmds/></MvBootProject>";
    AmsNetId_ id;
    id = "5.1.2.3.1.1";
    // The router device must be there before the service ports connect to it; TearDown goes the
    // opposite way.
    ASSERT_TRUE(MvSimRouterDeviceInstall(id.b));
    ASSERT_EQ(s.ConnectSysPorts(), 1);
  }
  void TearDown() override {
    s.DisconnectSysPorts();
    MvSimRouterDeviceUninstall();
    RegistryRoot::TearDown();
  }
  // Reads the file with a separate program, so the check does not depend on the service's own XML
  // code. The expression stands in single quotes for the shell and may therefore contain only
  // double quotes. If xmllint fails, its message is discarded and the result is normally an empty
  // string.
  std::string XPath(const std::string& expr) {
    std::string out;
    std::string cmd = "xmllint --xpath '" + expr + "' '" + file + "' 2>/dev/null";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  std::string boot, file;
  TestService s;
};

TEST_F(InitCmdNextStart, AddedCommandsAreWrittenAndSentAtTheNextStart) {
  Target target(852);
  // The higher number is added first, so file order and sending order below show sorting by number
  // rather than by arrival.
  ASSERT_EQ(Write(s, 170, 0, Record(9, "0.0.0.0.0.0", 852, 0x80000010u, 7, "High", {1, 2})).result,
            0u);
  ASSERT_EQ(Write(s, 170, 0, Record(4, "5.1.2.3.1.1", 852, 0x4020, 16, "Low", {0xFF})).result, 0u);

  EXPECT_EQ(XPath("count(/MvBootProject/InitCmds/InitCmd[@runtimeadded=\"true\"])"), "2");
  EXPECT_EQ(XPath("string(/MvBootProject/InitCmds/InitCmd[1]/key)"), "Init4\\Low");
  EXPECT_EQ(XPath("string(/MvBootProject/InitCmds/InitCmd[2]/key)"), "Init9\\High");
  // The index group is written as a signed 32-bit number: 0x80000010 is 2147483664, and minus
  // 4294967296 that gives -2147483632. The sent frame must carry the unsigned value again.
  EXPECT_EQ(XPath("string(/MvBootProject/InitCmds/InitCmd[2]/iGrp)"), "-2147483632");
  // An all-zero NetId in the request is left out of the file instead of being written as zeros.
  EXPECT_EQ(XPath("count(/MvBootProject/InitCmds/InitCmd[2]/netId)"), "0");
  EXPECT_EQ(XPath("string(/MvBootProject/InitCmds/InitCmd[1]/netId)"), "5.1.2.3.1.1");
  EXPECT_EQ(XPath("string(/MvBootProject/InitCmds/InitCmd[2]/data)"), "0102");

  // The running system's cached document is not touched: nothing is sent until the next start.
  EXPECT_TRUE(target.Frames().empty());
  EXPECT_EQ(s.InitCommands(MV_ADSSTATE_RUN, 0), 1);
  auto frames = target.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // The AMS head takes 32 bytes. After it come the index group at 32, the offset at 36 and the
  // data length at 40, so the written data starts at 44.
  auto group = [](const std::vector<uint8_t>& f) { return At<uint32_t>(f, 32); };
  auto offset = [](const std::vector<uint8_t>& f) { return At<uint32_t>(f, 36); };
  EXPECT_EQ(group(frames[0]), 0x4020u);
  EXPECT_EQ(offset(frames[0]), 16u);
  EXPECT_EQ(group(frames[1]), 0x80000010u);
  EXPECT_EQ(offset(frames[1]), 7u);
  EXPECT_EQ(std::vector<uint8_t>(frames[1].begin() + 44, frames[1].end()),
            (std::vector<uint8_t>{1, 2}));
  // No NetId in the command: the own NetId.
  EXPECT_EQ(std::vector<uint8_t>(frames[1].begin(), frames[1].begin() + 6),
            (std::vector<uint8_t>{5, 1, 2, 3, 1, 1}));

  // Removed again, the next start sends nothing.
  ASSERT_EQ(Write(s, 172, 0, {}).result, 0u);
  EXPECT_EQ(XPath("count(//InitCmd)"), "0");
  EXPECT_EQ(s.InitCommands(MV_ADSSTATE_RUN, 0), 1);
  // Frames are collected over the whole test, so an unchanged count of 2 means that this start
  // sent nothing.
  EXPECT_EQ(target.Frames().size(), 2u);
}

}  // namespace
