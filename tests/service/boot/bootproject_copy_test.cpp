// Boot-project copy to the redundancy partner (index group 147) through the native router. The
// partner is a small file server of the test's own: a port that serves the partner's NetId
// (127.254.x.y with the other redundancy bits) and answers the file services the copy uses
// (open, write, close and delete in the partner's boot folder, a second temporary folder). The
// copied project is compared byte for byte; a partner whose disk fills up makes the copy fail.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "RouterDevice.h"
#include "SysServiceHarness.h"
#include "ams/ports/AmsR3Port.h"
#include "ams/routerlink/DrvControl.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;
namespace fs = std::filesystem;

namespace {

const char kSys[] = "Software\\Dranholm\\Morvane3\\System";

// Creates missing parent folders and replaces an existing file. An empty text still leaves a file
// of length 0.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A missing file also gives an empty string, so a comparison that may involve empty files needs an
// existence check first.
std::string Get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The generator is seeded with a fixed number, so each run gets the same bytes, and different
// seeds give files that cannot be mistaken for one another.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The partner's port 10000 file services, on a folder of its own.
class Partner : public CAmsR3Port {
 public:
  // Connects first, because the registration needs the port number that the router assigned.
  // Registering the NetId for that port makes frames addressed to the partner arrive in
  // AmsReceive. EXPECT is used since gtest's ASSERT macros cannot return from a constructor.
  Partner(const AmsNetId_& netId, fs::path root)
      : CAmsR3Port(0, 0, "Partner", 0), m_root(std::move(root)) {
    EXPECT_EQ(AmsConnect(0, 65536, 80), 1);
    CDrvControl ctl(0u);
    EXPECT_EQ(ctl.OpenRouter(0), 0u);
    AmsRegisterTpPortIn in(AmsGetPort(), netId, "Partner");
    unsigned got = 0;
    EXPECT_EQ(ctl.IoControl(AMS_ROUTER_REGISTER_NETID, &in, sizeof(in), nullptr, 0, &got, nullptr),
              0u);
  }
  ~Partner() override {
    // The port goes before the files, since AmsReceive works with the same handles. Entries left
    // in the map are streams the copy opened but did not close.
    AmsDisconnect();
    for (auto& f : m_files) std::fclose(f.second);
  }

  // Serves one read-write request and answers it in the same call. Responses are dropped so that
  // the port does not answer an answer, and a frame shorter than the 16-byte request header is
  // ignored.
  void AmsReceive(AmsCmd* frame) override {
    const AmsHead& h = frame->head;
    if ((h.stateFlags & AMSCMDSF_RESPONSE) || h.cmdId != ADSSRVID_READWRITE || h.cbData < 16)
      return;
    const uint8_t* d = frame->Data();
    // The request starts with four 32-bit values: group at byte 0, offset at 4, read length at 8
    // and write length at 12. The written data follows at 16.
    uint32_t group, offset, readLength, writeLength;
    std::memcpy(&group, d, 4);
    std::memcpy(&offset, d + 4, 4);
    std::memcpy(&readLength, d + 8, 4);
    std::memcpy(&writeLength, d + 12, 4);
    std::string data(reinterpret_cast<const char*>(d + 16), writeLength);
    std::vector<uint8_t> answer;
    uint32_t rc = Serve(group, offset, readLength, data, answer);
    {
      // The lock covers only the request list, which the test thread reads through Requests. An
      // entry is added before the answer is sent, so a copy that has finished finds all its
      // requests listed. File contents of group 123 are left out, which keeps the texts down to
      // paths.
      std::lock_guard<std::mutex> lk(m);
      requests.push_back({group, group == 123 ? std::string() : data});
    }
    // The reply holds the head, a 32-bit result, a 32-bit data length and the data. An opened
    // stream, for example, answers with 4 bytes of handle, so cbData is 12.
    std::vector<uint8_t> out(sizeof(AmsHead) + 8 + answer.size());
    AmsCmd* r = reinterpret_cast<AmsCmd*>(out.data());
    // The request's head is copied whole so that its other fields return to the sender unchanged;
    // then the addresses are swapped and the flags and length replaced.
    r->head = h;
    AmsSwitchTarget(r);
    r->head.stateFlags = AMSCMDSF_ADSCMD | AMSCMDSF_RESPONSE;
    r->head.cbData = static_cast<uint32_t>(8 + answer.size());
    uint32_t n = static_cast<uint32_t>(answer.size());
    std::memcpy(r->Data(), &rc, 4);
    std::memcpy(r->Data() + 4, &n, 4);
    if (n) std::memcpy(r->Data() + 8, answer.data(), n);
    (void)AmsSend(r);
  }

  std::vector<std::pair<uint32_t, std::string>> Requests() {
    std::lock_guard<std::mutex> lk(m);
    return requests;
  }

  // Bytes the partner's disk still takes; the write that goes beyond it is cut short.
  size_t diskLeft = SIZE_MAX;

 private:
  // Returns the result code for the reply. Only open and write fill the answer; delete and close
  // leave it empty.
  uint32_t Serve(uint32_t group, uint32_t offset, uint32_t readLength, const std::string& data,
                 std::vector<uint8_t>& answer) {
    auto put32 = [&](uint32_t v) {
      answer.resize(4);
      std::memcpy(answer.data(), &v, 4);
    };
    switch (group) {
      case 131: {  // delete; kind 4 in the high word, bit 7 recursive
        // An offset of 0x00040080, for example, has 4 in the high word and bit 7 set: a recursive
        // delete. A path that does not exist is an error, so a test that wants the copy to get
        // past its deletes must create both folders.
        if ((offset >> 16) != 4) return 1804;
        fs::path p = m_root / data;
        std::error_code ec;
        if (!fs::exists(p, ec)) return 1804;
        if ((offset & 0x80) ? fs::remove_all(p, ec) == 0 : !fs::remove(p, ec)) return 1804;
        return 0;
      }
      case 120: {  // open stream; only the write-binary-create-parents form is served
        // The one accepted offset is 0x00040052. The caller also has to leave room for the 4-byte
        // handle.
        if (offset != ((4u << 16) | 0x52u) || readLength < 4) return 1803;
        fs::path p = m_root / data;
        fs::create_directories(p.parent_path());
        FILE* f = std::fopen(p.c_str(), "wb");
        if (!f) return 1804;
        uint32_t handle = ++m_next;
        m_files[handle] = f;
        put32(handle);
        return 0;
      }
      case 123: {  // write
        // For write and close the offset field carries the handle that open returned.
        auto it = m_files.find(offset);
        if (it == m_files.end()) return 1795;
        // With 20000 bytes left, a first chunk of 16384 fits and leaves 3616; a second one is cut
        // to 3616 bytes. The result stays 0, so the returned count is the only sign of the
        // shortage.
        size_t n = std::min(data.size(), diskLeft);
        diskLeft -= n;
        size_t written = std::fwrite(data.data(), 1, n, it->second);
        if (readLength >= 4) put32(static_cast<uint32_t>(written));
        return 0;
      }
      case 121: {  // close
        auto it = m_files.find(offset);
        if (it == m_files.end()) return 1795;
        // fclose writes out buffered data and can therefore fail. The entry is erased either way,
        // because the stream may not be used again after the call.
        int rc = std::fclose(it->second);
        m_files.erase(it);
        return rc == 0 ? 0 : 1862;
      }
      default: return 1793;
    }
  }

  fs::path m_root;
  std::map<uint32_t, FILE*> m_files;
  // Incremented before use, so the first handle is 0xF601.
  uint32_t m_next = 0xF600;
  std::mutex m;
  std::vector<std::pair<uint32_t, std::string>> requests;
};

class Copy : public RegistryRoot {
 protected:
  void SetUp() override { Start("127.254.1.1.1.1", 1); }
  // Split from SetUp so that a derived fixture can choose its own NetId and redundancy mode. The
  // mode has to be in the registry before ReadMorvInitSettings, and the router device has to be
  // installed before the ports connect.
  void Start(const char* ownNetId, uint32_t mode) {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
    {
      CMvOsRegKey k;
      ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, kSys, 0, nullptr, 0, 0, nullptr, &k, nullptr),
                0);
      ASSERT_EQ(OsRegSetValueExA(k, "RedundancyMode", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&mode), 4),
                0);
    }
    s.ReadMorvInitSettings();
    ASSERT_TRUE(MorvReg::ReadRegPath(boot, eMorvRegBootPath, false));
    if (boot.back() != '/') boot += '/';
    fs::create_directories(boot);
    partnerRoot = root + "/partner/";
    fs::create_directories(partnerRoot);
    own = ownNetId;
    ASSERT_TRUE(MvSimRouterDeviceInstall(own.b));
    // An ASSERT can leave Start early; the flag lets TearDown uninstall the device only if it was
    // installed.
    routerUp = true;
    ASSERT_EQ(s.ConnectSysPorts(), 1);
  }
  // Takes things down in reverse: the partner and the service ports use the router, so both leave
  // it before the device goes.
  void TearDown() override {
    partner.reset();
    s.DisconnectSysPorts();
    if (routerUp) MvSimRouterDeviceUninstall();
    routerUp = false;
    RegistryRoot::TearDown();
  }
  // Call it after Start, since the partner connects to the router in its constructor.
  void StartPartner(const char* netId) {
    AmsNetId_ id;
    id = netId;
    partner = std::make_unique<Partner>(id, partnerRoot);
  }
  // The sizes cover the chunk limits: 40000 is 16384 + 16384 + 7232, 16384 fills one chunk
  // exactly, and one file is empty. CurrentConfig.xml and CurrentConfig.rd differ in content so
  // that their exchange can be seen.
  void Project() {
    Put(boot + "CurrentConfig.xml", "<MvBootProject>this</MvBootProject>");
    Put(boot + "CurrentConfig.rd", "<MvBootProject>partner</MvBootProject>");
    Put(boot + "CurrentConfig.mvzip", RandomBytes(5000, 1));
    Put(boot + "CurrentConfig/Devices.xml", "<Devices/>");
    Put(boot + "Plc/Port_851.app", RandomBytes(40000, 2));  // three chunks
    Put(boot + "Plc/Exact.bin", RandomBytes(16384, 3));     // one full chunk
    Put(boot + "Plc/Empty.txt", "");
    Put(boot + "Plc/Port_852/Retain.bin", RandomBytes(100, 4));
    Put(boot + "Other/notes.txt", "stays here");
  }

  Response Request(const std::vector<uint8_t>& data) {
    // Counted before the request is sent, so an answer that arrives at once is not missed by the
    // wait below.
    size_t before = Count();
    s.AdsReadWriteInd(Peer(), 9, 147, 0, 0, static_cast<uint32_t>(data.size()),
                      data.empty() ? nullptr : const_cast<uint8_t*>(data.data()));
    EXPECT_TRUE(s.WaitRecorded([&] { return s.responses.size() > before; }, 30000))
        << "the worker did not answer";
    return s.Last();
  }
  size_t Count() {
    // The worker adds its answer from another thread, so the list is read under the service's
    // mutex.
    std::lock_guard<std::mutex> lk(s.m);
    return s.responses.size();
  }

  std::string boot, partnerRoot;
  AmsNetId_ own;
  bool routerUp = false;
  TestService s;
  std::unique_ptr<Partner> partner;
};

TEST_F(Copy, PartnerReceivesTheProjectByteForByte) {
  Project();
  StartPartner("127.254.1.2.1.1");
  // The partner's old project goes first.
  Put(partnerRoot + "Plc/Stale.bin", "old");
  Put(partnerRoot + "CurrentConfig/Old.xml", "old");
  Put(partnerRoot + "Keep.txt", "untouched");

  // The four bytes are the number 4 in little-endian order. Other tests here send no data at all,
  // which is accepted too.
  Response r = Request({4, 0, 0, 0});
  ASSERT_EQ(r.cmd, 9);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.data.empty());

  for (const char* f :
       {"Plc/Port_851.app", "Plc/Exact.bin", "Plc/Empty.txt", "Plc/Port_852/Retain.bin",
        "CurrentConfig/Devices.xml", "CurrentConfig.mvzip"}) {
    // Without this check a missing Plc/Empty.txt would compare equal, as Get returns an empty
    // string for both.
    ASSERT_TRUE(fs::exists(partnerRoot + f)) << f;
    EXPECT_EQ(Get(partnerRoot + f), Get(boot + f)) << f;
  }
  // The two configurations change places.
  EXPECT_EQ(Get(partnerRoot + "CurrentConfig.rd"), Get(boot + "CurrentConfig.xml"));
  EXPECT_EQ(Get(partnerRoot + "CurrentConfig.xml"), Get(boot + "CurrentConfig.rd"));
  EXPECT_FALSE(fs::exists(partnerRoot + "Plc/Stale.bin"));
  EXPECT_FALSE(fs::exists(partnerRoot + "CurrentConfig/Old.xml"));
  EXPECT_FALSE(fs::exists(partnerRoot + "Other"));
  // Only the two project folders are cleared; other files in the partner's boot folder survive.
  EXPECT_EQ(Get(partnerRoot + "Keep.txt"), "untouched");

  // The deletes come first, in order.
  auto req = partner->Requests();
  ASSERT_GE(req.size(), 2u);
  EXPECT_EQ(req[0], (std::pair<uint32_t, std::string>{131, "Plc"}));
  EXPECT_EQ(req[1], (std::pair<uint32_t, std::string>{131, "CurrentConfig"}));
}

TEST_F(Copy, PartnerWithoutProjectGetsNothing) {
  Project();
  StartPartner("127.254.1.2.1.1");
  // The partner has no Plc folder, so the first delete fails with 1804. That code is handed on and
  // no second request follows.
  EXPECT_EQ(Request({}).result, 1804u);
  auto req = partner->Requests();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].first, 131u);
}

TEST_F(Copy, FullPartnerDiskFailsTheCopy) {
  Project();
  StartPartner("127.254.1.2.1.1");
  // Both folders must exist, or the copy would already end at its deletes and no write would take
  // place.
  fs::create_directories(partnerRoot + "Plc");
  fs::create_directories(partnerRoot + "CurrentConfig");
  partner->diskLeft = 20000;  // in the middle of Port_851.app
  // The partner answered the short write with result 0, so the failure has to come from the byte
  // count.
  EXPECT_EQ(Request({4, 0, 0, 0}).result, 1792u);
  // The copy stopped at the file it could not write.
  for (const auto& q : partner->Requests()) EXPECT_NE(q.second, "CurrentConfig.rd");
}

TEST_F(Copy, MissingLocalFileEndsTheCopy) {
  Project();
  fs::remove(boot + "CurrentConfig.rd");
  StartPartner("127.254.1.2.1.1");
  fs::create_directories(partnerRoot + "Plc");
  fs::create_directories(partnerRoot + "CurrentConfig");
  EXPECT_EQ(Request({}).result, 1804u);
  // The partner's .rd comes from the local .xml and went over before the missing local .rd was
  // needed. The archive would have come later, so it is absent.
  EXPECT_TRUE(fs::exists(partnerRoot + "CurrentConfig.rd"));
  EXPECT_FALSE(fs::exists(partnerRoot + "CurrentConfig.mvzip"));
}

TEST_F(Copy, OtherContentIsRefused) {
  StartPartner("127.254.1.2.1.1");
  EXPECT_EQ(Request({5, 0, 0, 0}).result, 1798u);
  // Content other than 4 is turned down before the partner hears anything, deletes included.
  EXPECT_TRUE(partner->Requests().empty());
}

class CopyWithoutPartner : public Copy {
 protected:
  // Left empty so that each test calls Start itself with its own values; the inherited TearDown
  // still applies.
  void SetUp() override {}
};

TEST_F(CopyWithoutPartner, NoRedundancyModeIsAnsweredAtOnce) {
  Start("127.254.1.1.1.1", 0);
  s.AdsReadWriteInd(Peer(), 9, 147, 0, 0, 0, nullptr);
  EXPECT_EQ(s.Last().result, 1810u);  // answered on the indication, no worker
}

TEST_F(CopyWithoutPartner, OwnNetIdWithoutRedundancyBitsIsRefused) {
  // A NetId outside 127.254 has no partner: the "partner" would be this controller itself.
  Start("5.1.2.3.1.1", 1);
  Put(boot + "Plc/Port_851.app", "mine");
  EXPECT_EQ(Request({}).result, 1810u);
  // The copy begins by deleting Plc at its destination, so the intact file shows that the request
  // ended before that step.
  EXPECT_EQ(Get(boot + "Plc/Port_851.app"), "mine");
}

}  // namespace
