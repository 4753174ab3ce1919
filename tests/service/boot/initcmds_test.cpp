// Init commands of both phases through the native router: fake target ports record every frame
// byte for byte and answer AMS commands and ADS writes with chosen results; the runner's reports
// (events, last error, last message) are checked for warnings, errors and aborted runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RouterDevice.h"
#include "ams/defs/AdsDef.h"
#include "ams/ads/AdsSync.h"
#include "ams/ports/AmsR3Port.h"
#include "ams/ports/AmsSyncPort.h"
#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/boot/SysInitCmds.h"
#include "service/logging/SysLog.h"

namespace fs = std::filesystem;

namespace {

// Runs the init command runner against a simulated router and checks both ends of the exchange.
// Config writes a boot file, Run lets a fresh runner send one phase of it, and Target objects play
// the receiving ports. Targets have to be connected before the run, since they must answer while
// it is in progress. What was sent is read from the frame lists of the targets, and what was
// reported from Host. Frames and reports pile up over several runs in a test unless cleared, so
// later checks use totals or clear the events first. Quiet swallows the registry trace during the
// tests.
void Quiet(const char*, size_t) {}

const uint8_t kNetId[6] = {5, 1, 2, 3, 1, 1};

// A target port: records frames, answers AMS commands with `amsError` in the header and ADS
// writes and read-writes with `adsResult` (a read-write also returns `part` as 2 bytes).
class Target : public CAmsR3Port {
 public:
  // Connecting needs the router device, which the fixture's SetUp has installed by the time a test
  // body creates its targets.
  explicit Target(uint16_t port) : CAmsR3Port(port, 0, "Target", 0) {
    EXPECT_EQ(AmsConnect(port, 4096, 80), 1);
  }
  // Disconnects while the mutex and the frame list still exist, as members are destroyed only
  // after this body has run.
  ~Target() override { AmsDisconnect(); }

  // The frame is copied in full, header plus the payload length stated in it, because the list has
  // to outlive the receive call.
  void AmsReceive(AmsCmd* frame) override {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame);
    std::vector<uint8_t> copy(p, p + sizeof(AmsHead) + frame->head.cbData);
    // Recorded before it is answered: once the caller has its answer, the frame is listed.
    {
      std::lock_guard<std::mutex> lk(m);
      frames.push_back(copy);
    }
    cv.notify_all();
    // Bit 0 marks a response. Only requests are answered, so a reply never triggers another reply.
    if (!(frame->head.stateFlags & 0x0001)) Answer(frame);
  }
  // Hands out a copy taken under the lock, so a test can inspect it while further frames come in.
  std::vector<std::vector<uint8_t>> Frames() {
    std::lock_guard<std::mutex> lk(m);
    return frames;
  }

  uint32_t amsError = 0;
  uint32_t adsResult = 0;
  uint32_t writeResult = 0xFFFFFFFF;  // a different result for the write after a read-write
  uint16_t part = 0;
  CAdsSync* reporter = nullptr;  // reports a log line before answering a write
  int delayMs = 0;               // wait before answering

 private:
  // Builds the body by kind of request and then turns the request header into that of the reply.
  // Plain AMS commands get their own payload back, ADS writes get a result code, and read-writes
  // get a result, a length and two bytes of data.
  void Answer(AmsCmd* frame) {
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    std::vector<uint8_t> body;
    auto put = [&](uint32_t v) {
      body.resize(body.size() + 4);
      memcpy(&body[body.size() - 4], &v, 4);
    };
    if (!(frame->head.stateFlags & AMSCMDSF_ADSCMD)) {
      body.assign(frame->Data(), frame->Data() + frame->head.cbData);
    } else if (frame->head.cmdId == ADSSRVID_WRITE) {
      // The line is reported before the reply is sent, so it falls into the time in which the
      // caller waits for this write.
      if (reporter) reporter->AdsReportLog(0, "motor fault %d", 7);
      put(writeResult != 0xFFFFFFFF ? writeResult : adsResult);
    } else if (frame->head.cmdId == ADSSRVID_READWRITE) {
      // Result, then the length 2, then the part number with its low byte first: part 2 is sent as
      // 02 00.
      put(adsResult);
      put(2);
      body.push_back(static_cast<uint8_t>(part));
      body.push_back(static_cast<uint8_t>(part >> 8));
    } else {
      return;
    }
    std::vector<uint8_t> out(sizeof(AmsHead) + body.size());
    AmsCmd* r = reinterpret_cast<AmsCmd*>(out.data());
    // Taking over the whole header keeps the fields that tie the reply to its request. The
    // addresses are exchanged afterwards, and the length must be set anew because the copied one
    // describes the request.
    r->head = frame->head;
    AmsSwitchTarget(r);
    r->head.cbData = static_cast<uint32_t>(body.size());
    // For ADS commands the chosen result travels in the body, so the header error stays 0; only
    // plain commands carry amsError here.
    r->head.errCode = (frame->head.stateFlags & AMSCMDSF_ADSCMD) ? 0 : amsError;
    if (!body.empty()) memcpy(r->Data(), body.data(), body.size());
    (void)AmsSend(r);
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> frames;
};

struct Event {
  uint16_t type;
  uint32_t id;
  std::string text;
};

class Host : public ISysInitCmdHost {
 public:
  // A null text is stored as an empty string, since a std::string must not be built from a null
  // pointer.
  void LogEvent(uint16_t type, uint32_t id, const char* t, const char*, const char*) override {
    events.push_back({type, id, t ? t : ""});
  }
  void VerboseLogEvent(uint16_t, uint32_t, const char* t, const char*, const char*) override {
    verbose.push_back(t ? t : "");
  }
  void DebugMsg(const char* text) override { debug.push_back(text); }
  void SetLastError(uint32_t code) override { lastError = code; }
  void SetLastMessage(const char* text) override { lastMessage = text; }
  // The port belongs to the fixture, which creates and deletes it; the host only passes the
  // pointer on.
  CAmsSyncPort* GetSyncPort() override { return sync; }

  CAmsSyncPort* sync = nullptr;
  std::vector<Event> events;
  std::vector<std::string> verbose, debug;
  uint32_t lastError = 0;
  std::string lastMessage;
};

class InitCmds : public RegistryRoot {
 protected:
  // The registry comes first because the boot path is read from it, and the router device is
  // installed before the port connects to it.
  void SetUp() override {
    RegistryRoot::SetUp();
    MvRegistrySetTraceOutput(Quiet);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    fs::create_directories(boot);
    ASSERT_TRUE(MvSimRouterDeviceInstall(kNetId));
    sync = new CAmsSyncPort(0, 0, nullptr);
    ASSERT_EQ(sync->AmsConnect(0, 4096, 80), 1);
    host.sync = sync;
  }
  // Undoes SetUp in reverse: the port goes before the router it is connected to, and the registry
  // root goes last. Targets are locals of the test bodies and are already gone at this point.
  void TearDown() override {
    delete sync;
    MvSimRouterDeviceUninstall();
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  // The PostCmds element is left out altogether when no text is given, so a file without one can
  // be tested. The path is joined without a separator and relies on the boot path ending in one.
  void Config(const std::string& initCmds, const std::string& postCmds = "") {
    std::ofstream(boot + "CurrentConfig.xml")
        << "<MvBootProject><InitCmds>" << initCmds << "</InitCmds>"
        << (postCmds.empty() ? "" : "<PostCmds>" + postCmds + "</PostCmds>") << "</MvBootProject>";
  }
  // Configuration and runner are new for each call, while the document, the memory size and the
  // collected text live in the fixture and can be examined afterwards. The result is 1 for a
  // completed run and 0 for an aborted one.
  int Run(int phase) {
    CSysBootConfig config(&host, doc, memSize);
    CSysInitCmds runner(&host, &config, collected, collectedMutex);
    return runner.InitCommands(5, phase);
  }
  std::string boot;
  Host host;
  CAmsSyncPort* sync = nullptr;
  pugi::xml_document doc;
  uint64_t memSize = 0;
  std::string collected;
  std::mutex collectedMutex;
};

// The range is not checked: from + n must not exceed the size of the frame.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& f, size_t from, size_t n) {
  return std::vector<uint8_t>(f.begin() + from, f.begin() + from + n);
}
uint32_t U32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v;
  memcpy(&v, &f[at], 4);
  return v;
}
uint16_t U16(const std::vector<uint8_t>& f, size_t at) {
  uint16_t v;
  memcpy(&v, &f[at], 2);
  return v;
}

TEST_F(InitCmds, BothPhasesReachTheTargetsByteForByte) {
  Target t851(851), t852(852);
  Config(
      "<InitCmd><key>Init1\\Ams</key><cmdId>#x1234</cmdId><port>851</port></InitCmd>"
      "<InitCmd><key>Init2\\Ams data</key><cmdId>7</cmdId><port>851</port><data>0A1G</data>"
      "</InitCmd>"
      "<Other/>"
      "<InitCmd><key>Init3\\Ads</key><port>852</port><iGrp>#x4020</iGrp><iOffs>16</iOffs>"
      "<data>01020304</data></InitCmd>",
      "<InitCmd><key>Init9\\Post</key><port>852</port><iGrp>3</iGrp>"
      "<setObjStates><ObjId>5</ObjId><ObjId>6</ObjId></setObjStates></InitCmd>");

  EXPECT_EQ(Run(0), 1);
  EXPECT_TRUE(doc.children().begin() == doc.children().end());  // emptied at the end
  std::vector<std::vector<uint8_t>> a = t851.Frames();
  // Two frames show that both plain commands arrived here; the unknown element between the
  // commands is passed over without an event.
  ASSERT_EQ(a.size(), 2u);
  // A plain AMS command: 32 bytes, flags 0x0080, to the own NetId.
  EXPECT_EQ(a[0].size(), 32u);
  // The header is read by offset: target NetId at 0, target port at 6, command id at 16, flags at
  // 18 and payload length at 20.
  EXPECT_EQ(Bytes(a[0], 0, 6), std::vector<uint8_t>(kNetId, kNetId + 6));
  EXPECT_EQ(U16(a[0], 6), 851);
  EXPECT_EQ(U16(a[0], 16), 0x1234);
  EXPECT_EQ(U16(a[0], 18), 0x0080);
  EXPECT_EQ(U32(a[0], 20), 0u);
  // The text 0A1G gives 0A and then a zero byte for the bad pair.
  EXPECT_EQ(Bytes(a[1], 32, a[1].size() - 32), (std::vector<uint8_t>{0x0A, 0x00}));

  std::vector<std::vector<uint8_t>> b = t852.Frames();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(U16(b[0], 16), ADSSRVID_WRITE);
  // This command has an index group and no command id, so it goes out as an ADS write, with the
  // ADS flag 0x0004 added to 0x0080.
  EXPECT_EQ(U16(b[0], 18), 0x0084);
  // Group 0x4020, offset 16 and length 4 come first, each as four bytes with the low byte first,
  // and the data follows.
  EXPECT_EQ(Bytes(b[0], 32, b[0].size() - 32),
            (std::vector<uint8_t>{0x20, 0x40, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4}));
  EXPECT_TRUE(host.events.empty());
  EXPECT_EQ(host.verbose.front(), "Begin sending init commands...");
  EXPECT_EQ(host.verbose[1], "Init1\\Ams >> ");
  EXPECT_EQ(host.verbose.back(), "End sending all init commands.");

  // Phase 1 loads the file again and sends only the PostCmds.
  EXPECT_EQ(Run(1), 1);
  b = t852.Frames();
  ASSERT_EQ(b.size(), 2u);
  // Offset 0 stands for the missing iOffs, and the two object ids make up the 8 bytes of data.
  EXPECT_EQ(Bytes(b[1], 32, b[1].size() - 32),
            (std::vector<uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}));
  EXPECT_EQ(t851.Frames().size(), 2u);
}

TEST_F(InitCmds, NothingToSendAndNoConfiguration) {
  Config("<InitCmd><key>Init1\\A</key><cmdId>1</cmdId><port>851</port></InitCmd>");
  // Port 851 has no target in this test, so the empty event list also shows that the command of
  // the other phase was not tried.
  EXPECT_EQ(Run(1), 1);  // no PostCmds
  EXPECT_TRUE(host.events.empty());

  fs::remove(boot + "CurrentConfig.xml");
  EXPECT_EQ(Run(0), 0);
  ASSERT_FALSE(host.events.empty());
  // Only the last event is examined, so earlier ones may come before the closing report of the
  // aborted run.
  EXPECT_EQ(host.events.back().type, 17);
  EXPECT_EQ(host.events.back().id, 10u);
  EXPECT_EQ(host.events.back().text, "");
  EXPECT_EQ(host.verbose.back(), "Sending init commands aborted.");
}

TEST_F(InitCmds, AdsFailuresWarnOrAbort) {
  Target t(852);
  // 1824 is reported as a warning and the run completes, while 1793 below ends the run unless the
  // command itself asks for a warning.
  t.adsResult = 1824;
  Config(
      "<InitCmd><key>Init1\\Warn</key><message>soft</message><port>852</port><iGrp>1</iGrp>"
      "</InitCmd>");
  EXPECT_EQ(Run(0), 1);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].type, 2);
  EXPECT_EQ(host.events[0].id, 6u);
  // Searching backwards from position 0 is a test for the beginning of the text. It stops after
  // the code, so the wording that follows is left open.
  EXPECT_EQ(host.events[0].text.rfind("Init1\\Warn: soft >> AdsWarning: 1824 (0x720, ", 0), 0u)
      << host.events[0].text;
  // A warning also sets the last error and the last message, although the run returns 1.
  EXPECT_EQ(host.lastError, 1824u);
  EXPECT_EQ(host.lastMessage, host.events[0].text);

  host.events.clear();
  t.adsResult = 1793;
  Config(
      "<InitCmd><key>Init2\\Flagged</key><port>852</port><timeout>#x80001388</timeout>"
      "<iGrp>2</iGrp></InitCmd>"
      "<InitCmd><key>Init3\\Hard</key><port>852</port><iGrp>3</iGrp></InitCmd>"
      "<InitCmd><key>Init4\\Never</key><port>852</port><iGrp>4</iGrp></InitCmd>");
  // The target still lists the frame of the first run, so the later check counts from here: two
  // more frames for Init2 and Init3, none for Init4.
  size_t before = t.Frames().size();
  EXPECT_EQ(Run(0), 0);
  ASSERT_EQ(host.events.size(), 2u);
  EXPECT_EQ(host.events[0].type, 2);
  EXPECT_EQ(host.events[1].type, 17);
  EXPECT_EQ(host.events[1].id, 6u);
  EXPECT_EQ(host.events[1].text.rfind("Init3\\Hard >> AdsError: 1793 (0x701, ", 0), 0u)
      << host.events[1].text;
  EXPECT_EQ(host.lastError, 1793u);
  // The aborted run sent nothing after the failed command.
  EXPECT_EQ(t.Frames().size(), before + 2);
  EXPECT_EQ(host.debug.back(),
            "\nCSysService::InitCommands, Error 0x701 returned by AdsSyncWriteReq(..)!\n");

  // No target at all: the router's answer is an error, reported with the port.
  host.events.clear();
  // No target is connected to port 777, so the error has to come from the router.
  Config("<InitCmd><key>Init5\\Gone</key><port>777</port><iGrp>1</iGrp></InitCmd>");
  EXPECT_EQ(Run(0), 0);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_NE(host.events[0].text.find("Init5\\Gone >> AdsError: "), std::string::npos);
}

TEST_F(InitCmds, ObjectCommandNamesTheFailedPart) {
  Target t(853);
  // writeResult keeps its default, so the read-write and the write after it both fail with this
  // code.
  t.adsResult = 1798;
  // Parts are counted from 1, so 2 selects the second init-data block, which is the one named
  // Gain.
  t.part = 2;
  Config(
      "<InitCmd><key>Init1\\Obj</key><port>853</port><iGrp>#x104</iGrp>"
      "<createObj><Name>Drive</Name><initData><IOffs>1</IOffs><Data>01</Data></initData>"
      "<initData><IOffs>2</IOffs><Name>Gain</Name><Data>02</Data></initData></createObj>"
      "</InitCmd>");
  EXPECT_EQ(Run(0), 0);
  std::vector<std::vector<uint8_t>> f = t.Frames();
  // The failed read-write is followed by a plain write. Only one event results from the two
  // failures.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(U16(f[0], 16), ADSSRVID_READWRITE);
  EXPECT_EQ(U32(f[0], 32 + 8), 2u);           // read length
  // The record has 192 fixed bytes and two blocks of 16, each being 12 bytes of header and one
  // data byte padded to four.
  EXPECT_EQ(U32(f[0], 32 + 12), 192u + 32u);  // the record as write data
  EXPECT_EQ(U16(f[1], 16), ADSSRVID_WRITE);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].text.rfind(
                "Init1\\Obj >> write parameter 'Gain' (0x00000002) while creating object 'Drive' "
                "failed - AdsError: 1798 (0x706, ",
                0),
            0u)
      << host.events[0].text;

  // The read-write succeeds: nothing more is sent.
  t.adsResult = 0;
  EXPECT_EQ(Run(0), 1);
  // One frame more than the two of the failed run.
  EXPECT_EQ(t.Frames().size(), 3u);
}

TEST_F(InitCmds, AmsReplyErrors) {
  Target t(851);
  t.amsError = 0x80000006;  // bit 31: a warning
  Config("<InitCmd><key>Init1\\W</key><cmdId>1</cmdId><port>851</port></InitCmd>");
  EXPECT_EQ(Run(0), 1);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].type, 2);
  // Errors from the AMS header are reported under id 7, those of ADS requests under id 6.
  EXPECT_EQ(host.events[0].id, 7u);

  host.events.clear();
  // The file need not be written again, since each run loads it anew. Without bit 31 the same
  // command now ends the run.
  t.amsError = 6;
  EXPECT_EQ(Run(0), 0);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].type, 17);
  EXPECT_EQ(host.events[0].text.rfind("Init1\\W >> Error: 0x6 (", 0), 0u) << host.events[0].text;
  EXPECT_NE(host.events[0].text.find("[port 851])"), std::string::npos) << host.events[0].text;
  EXPECT_EQ(host.lastError, 6u);
}

TEST_F(InitCmds, AmsTimeOutOfZeroWaitsTheDefault) {
  Target t(851);
  // The answer comes after 100 ms, so a time-out of 0 taken literally would have expired before it
  // arrived.
  t.delayMs = 100;
  Config(
      "<InitCmd><key>Init1\\Z</key><cmdId>1</cmdId><port>851</port><timeout>0</timeout>"
      "</InitCmd>");
  EXPECT_EQ(Run(0), 1);
  EXPECT_TRUE(host.events.empty()) << host.events[0].text;
}

TEST_F(InitCmds, FileDataStaysInTheBootFolder) {
  Target t(852);
  fs::create_directories(boot + "sub");
  std::ofstream(boot + "sub/blob.bin") << "ABC";
  std::ofstream(root + "/outside.bin") << "secret";
  // The path in the file uses a backslash, yet it has to reach sub/blob.bin on a file system with
  // forward slashes.
  Config(
      "<InitCmd><key>Init1\\F</key><port>852</port><iGrp>1</iGrp><file>sub\\blob.bin</file>"
      "</InitCmd>");
  EXPECT_EQ(Run(0), 1);
  ASSERT_EQ(t.Frames().size(), 1u);
  std::vector<uint8_t> f = t.Frames()[0];
  // The data starts at 32 + 12 = 44, after the AMS header and the group, offset and length of the
  // write.
  EXPECT_EQ(Bytes(f, 44, 3), (std::vector<uint8_t>{'A', 'B', 'C'}));

  Config(
      "<InitCmd><key>Init1\\F</key><port>852</port><iGrp>1</iGrp>"
      "<file>..\\outside.bin</file></InitCmd>");
  // A path that climbs out of the folder ends the run before anything is sent: the frame count
  // stays at 1 and the last error is 1804.
  EXPECT_EQ(Run(0), 0);
  EXPECT_EQ(t.Frames().size(), 1u);
  EXPECT_EQ(host.lastError, 1804u);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0].id, 6u);
}

TEST_F(InitCmds, FailedWriteCarriesTheLoggerLinesOfItsTime) {
  CSysLog logger(static_cast<ISysLogOwner*>(nullptr));
  ASSERT_EQ(logger.AmsConnect(0xFFFF, 4096, 80), 1);
  // Declared before the target, which keeps a plain pointer to it, so it is destroyed after the
  // target.
  CAdsSync reporter(0, 1, "Reporter");
  Target t(852);
  t.reporter = &reporter;
  t.adsResult = 1793;
  Config("<InitCmd><key>Init1\\Log</key><port>852</port><iGrp>1</iGrp></InitCmd>");
  EXPECT_EQ(Run(0), 0);
  ASSERT_EQ(host.events.size(), 1u);
  const std::string& text = host.events[0].text;
  // The reporter's port number is read at run time and built into the expected line.
  std::string line =
      "'Unknown Device' (" + std::to_string(reporter.AmsGetPort()) + "): motor fault 7";
  // The failure text comes first, then the separator, then the logged lines. The next search
  // starts at the separator, so a match in front of it does not count.
  size_t sep = text.find("\n---\n");
  ASSERT_NE(sep, std::string::npos) << text;
  EXPECT_NE(text.find(line, sep), std::string::npos) << text;
  // The collected text is the service's and stays for the next command to clear.
  EXPECT_NE(collected.find("motor fault 7"), std::string::npos);
}

}  // namespace
