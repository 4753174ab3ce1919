// Index-group dispatch of port 10000: a table of requests (command, group, offset, lengths)
// against their answers, each fall-through to 1793 and each length error, and the services
// whose answers carry data (system state record, OS information, GUIDs, firmware settings,
// process launch, device information and state, notifications).
#include <set>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"

using namespace systest;

namespace {

// Sends requests to a service object inside the test process and examines the answers that the
// harness records. The commands here choose between its Read, Write and ReadWrite calls, and a
// table of requests covers codes and length limits while separate tests look at the data in
// answers. A service object keeps its state between requests, so tests set the ADS state before
// requests that depend on it. The route table is also queried directly, and a derived service
// notes whether an answer was sent while impersonating.
enum Cmd { R, W, RW };

// One request and its expected result. A read ignores writeLength and a write ignores readLength.
// The state is set before the request, since some services answer differently in it.
struct Case {
  const char* what;
  Cmd cmd;
  uint32_t group;
  uint32_t offset;
  uint32_t readLength;
  uint32_t writeLength;
  uint16_t state;
  uint32_t result;
};

class Dispatch : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  TestService s;
};

TEST_F(Dispatch, ResultTable) {
  // Neighbouring lengths pin the limits: 230 takes 1023 bytes and refuses 1024, and 600 passes its
  // length check with exactly 6, so 6 gives 1793 while 5 and 7 give 1797. For 1600 the offset
  // counts GUIDs of 16 bytes, so 0x10000000 of them come to 0 in 32 bits and would seem to fit a
  // read length of 0; the answer must still be 1797. With state 3, 1200 stops at 1810, and with
  // state 5 it goes on to refuse the zero value with 1803.
  const Case cases[] = {
      // System state record, product version.
      {"0xF0 short", R, 240, 0, 15, 0, 15, 1797},
      {"0xA0 short", R, 160, 0, 7, 0, 15, 1797},
      {"0xA0", R, 160, 0, 8, 0, 15, 0},
      // 220.
      {"220/9", R, 220, 9, 0, 0, 15, 0},
      {"220/2 read", R, 220, 2, 4, 0, 15, 1795},
      {"220/1 short", R, 220, 1, 3, 0, 15, 1797},
      {"220/1 absent", R, 220, 1, 4, 0, 15, 1804},
      {"220/8 short", R, 220, 8, 147, 0, 15, 1797},
      {"220/2 write", W, 220, 2, 0, 4, 15, 1795},
      {"220/1 write short", W, 220, 1, 0, 3, 15, 1797},
      // Time.
      {"400/1 short", R, 400, 1, 15, 0, 15, 1797},
      {"400/2 32 bytes", R, 400, 2, 32, 0, 15, 1803},
      {"400/2 without client", R, 400, 2, 48, 0, 15, 1810},
      {"400/3", R, 400, 3, 4, 0, 15, 0x98110701},
      {"400/3 short", R, 400, 3, 3, 0, 15, 1803},
      {"400/4 read", R, 400, 4, 4, 0, 15, 1793},
      {"400/4 write", W, 400, 4, 0, 4, 15, 1795},
      {"400/5 short", R, 400, 5, 7, 0, 15, 1797},
      {"400/6 short", R, 400, 6, 111, 0, 15, 1797},
      {"400/7 long", R, 400, 7, 9, 0, 15, 1797},
      {"400/9 read", R, 400, 9, 8, 0, 15, 1793},
      {"400/9 write", W, 400, 9, 0, 8, 15, 1795},
      {"400/1 write short", W, 400, 1, 0, 15, 15, 1803},
      {"400/5 write short", W, 400, 5, 0, 7, 15, 1797},
      {"400/6 write short", W, 400, 6, 0, 111, 15, 1797},
      {"400/7 write long", W, 400, 7, 0, 9, 15, 1797},
      // Host name and NetId, loopback, routes without a connection owner.
      {"702 empty", R, 702, 0, 0, 0, 15, 1797},
      {"710 no owner", R, 710, 0, 64, 0, 15, 1799},
      {"711", R, 711, 0, 6, 0, 15, 1793},
      {"711 short", R, 711, 0, 5, 0, 15, 1797},
      {"801 no owner", W, 801, 0, 0, 44, 15, 1799},
      {"802 no owner", W, 802, 0, 0, 4, 15, 1799},
      {"803 no owner", R, 803, 0, 64, 0, 15, 1799},
      {"806 no owner", W, 806, 0, 0, 24, 15, 1799},
      {"807 no owner", RW, 807, 0, 64, 44, 15, 1799},
      {"808 no owner", W, 808, 1, 0, 4, 15, 1799},
      {"804 short", W, 804, 0, 0, 7, 15, 1797},
      {"804 without client", W, 804, 0, 0, 8, 15, 1810},
      {"801 read", R, 801, 0, 4, 0, 15, 1793},
      {"803 write", W, 803, 0, 0, 4, 15, 1793},
      {"807 write", W, 807, 0, 0, 4, 15, 1793},
      {"805 write", W, 805, 0, 0, 4, 15, 1793},
      // Small write services.
      {"4 three bytes", W, 4, 0, 0, 3, 15, 0xFFFFFFFF},
      {"4", W, 4, 0, 0, 4, 15, 1793},
      {"4 five bytes", W, 4, 0, 0, 5, 15, 0xFFFFFFFF},
      {"230 too long", W, 230, 0, 0, 1024, 15, 1804},
      {"230", W, 230, 0, 0, 8, 15, 0},
      {"230 longest", W, 230, 0, 0, 1023, 15, 0},
      {"300", W, 300, 0, 0, 8, 15, 1793},
      {"500 short", W, 500, 0, 0, 12, 15, 1797},
      {"600 short", W, 600, 0, 0, 5, 15, 1797},
      {"600", W, 600, 0, 0, 6, 15, 1793},
      {"600 long", W, 600, 0, 0, 7, 15, 1797},
      {"1900 short", W, 1900, 0, 0, 3, 15, 1797},
      {"1900", W, 1900, 0, 0, 4, 15, 0},
      {"1900 long", W, 1900, 0, 0, 5, 15, 1797},
      // Cores and firmware.
      {"1200 short", W, 1200, 0, 0, 3, 15, 1797},
      {"1200 in INIT", W, 1200, 0, 0, 4, 3, 1810},
      {"1200 zero", W, 1200, 0, 0, 4, 5, 1803},
      {"1201 short", R, 1201, 0, 63, 0, 15, 1797},
      {"1201", R, 1201, 0, 64, 0, 15, 1793},
      {"0xF0 on read-write", RW, 240, 0, 16, 0, 15, 1793},
      {"711 on write", W, 711, 0, 0, 6, 15, 1793},
      {"1202/0 empty", R, 1202, 0, 0, 0, 15, 1797},
      {"1202/0 in RUN", R, 1202, 0, 1, 0, 5, 1810},
      {"1202/2 read", R, 1202, 2, 0, 0, 5, 1795},
      {"1202/1 short", R, 1202, 1, 1, 0, 15, 1797},
      {"1202/0 write short", W, 1202, 0, 0, 3, 15, 1797},
      {"1202/0 write in RUN", W, 1202, 0, 0, 4, 5, 1810},
      {"1202/1 write", W, 1202, 1, 0, 0, 5, 1795},
      {"1203/0 short", R, 1203, 0, 7, 0, 15, 1797},
      {"1203/2 read", R, 1203, 2, 8, 0, 15, 1795},
      {"1203/2 in RUN", W, 1203, 2, 0, 2, 5, 1810},
      {"1203/2 short", W, 1203, 2, 0, 1, 15, 1797},
      {"1203/0 write", W, 1203, 0, 0, 2, 15, 1795},
      // GUIDs.
      {"1600 short", R, 1600, 2, 31, 0, 15, 1797},
      {"1600 wrapping count", R, 1600, 0x10000000, 0, 0, 15, 1797},
      // Registry groups on the read command, expansion lengths.
      {"200 read", R, 200, 0, 4, 0, 15, 1793},
      {"1400 short write", RW, 1400, 4, 64, 4, 15, 1797},
      {"1400 short read", RW, 1400, 4, 3, 8, 15, 1797},
      {"1400/5", RW, 1400, 5, 64, 8, 15, 1795},
      // Groups of other services and unknown groups.
      {"file handle read", R, 0xF600, 0, 4, 0, 15, 0xFFFFFFFF},
      {"file handle write", W, 0xFFFF, 0, 0, 4, 15, 0xFFFFFFFF},
      {"file handle rw", RW, 0xF601, 0, 4, 4, 15, 0xFFFFFFFF},
      {"file open", W, 101, 0, 0, 4, 15, 0xFFFFFFFF},
      {"file rw group", RW, 120, 0, 4, 4, 15, 1803},
      {"file group 145", RW, 145, 0, 4, 4, 15, 1793},
      {"watch group", RW, 0xF003, 0, 4, 4, 15, 1793},
      {"sum read", RW, 0xF080, 0, 4, 4, 15, 1793},
      {"unknown read", R, 999, 0, 4, 0, 15, 1793},
      {"unknown write", W, 999, 0, 0, 4, 15, 1793},
      {"unknown rw", RW, 999, 0, 4, 4, 15, 1793},
      {"240 write", W, 240, 0, 0, 16, 15, 1793},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s.SetAdsState(c.state);
    // The written bytes are zeros, which the row "1200 zero" relies on.
    std::vector<uint8_t> data(c.writeLength, 0);
    Response r;
    if (c.cmd == R)
      r = Read(s, c.group, c.offset, c.readLength);
    else if (c.cmd == W)
      r = Write(s, c.group, c.offset, data);
    else
      r = ReadWrite(s, c.group, c.offset, c.readLength, data);
    EXPECT_EQ(r.cmd, c.cmd == R ? 2 : c.cmd == W ? 3 : 9);
    EXPECT_EQ(r.result, c.result);
    if (c.result != 0) {
      // Error answers carry no data.
      EXPECT_TRUE(r.data.empty());
      // Read and read-write answers have a data length after the result, and it must be 0 as well.
      // A write answer ends with the result.
      if (c.cmd != W) {
        EXPECT_EQ(At<uint32_t>(r.body, 4), 0u);
      }
    }
  }
  // One answer per request: a request left unanswered or answered twice changes the count.
  EXPECT_EQ(s.responses.size(), std::size(cases));
}

TEST_F(Dispatch, SystemStateRecord) {
  // Asking for 100 bytes returns the 16 of the record. Unlike the errors in the table, 1799 comes
  // with data here: the state is still valid, and the version fields hold 3, 0 and 1.
  auto r = Read(s, 240, 0, 100);
  // Without a kernel image: 1799 with the version of construction.
  EXPECT_EQ(r.result, 1799u);
  ASSERT_EQ(r.data.size(), 16u);
  EXPECT_EQ(At<uint16_t>(r.data, 0), 15);
  EXPECT_EQ(At<uint16_t>(r.data, 2), 1);
  EXPECT_EQ(r.data[6], 3);
  EXPECT_EQ(r.data[7], 0);
  EXPECT_EQ(At<uint16_t>(r.data, 8), 1);

  s.adsVersionRc = 0;
  s.adsVersion = {2, 7, 1234};
  s.SetAdsState(5);
  r = Read(s, 240, 0, 16);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint16_t>(r.data, 0), 5);
  EXPECT_EQ(r.data[6], 2);
  EXPECT_EQ(r.data[7], 7);
  EXPECT_EQ(At<uint16_t>(r.data, 8), 1234);
  // The last version stays when the image goes again.
  s.adsVersionRc = 1799;
  // The failing lookup must not bring back the 3 from before the first successful one.
  r = Read(s, 240, 0, 16);
  EXPECT_EQ(r.data[6], 2);
}

TEST_F(Dispatch, OsInformationAndHostName) {
  auto r = Read(s, 220, 8, 200);
  EXPECT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 148u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 148u);

  // A length of 4 asks for the size, which counts the NUL, so a size above 1 means the name is not
  // empty. The second read then uses exactly that size, and one byte less is refused.
  r = Read(s, 702, 0, 4);
  ASSERT_EQ(r.result, 0u);
  uint32_t size = At<uint32_t>(r.data, 0);
  ASSERT_GT(size, 1u);
  r = Read(s, 702, 0, size);
  ASSERT_EQ(r.data.size(), size);
  EXPECT_EQ(r.data.back(), 0);
  EXPECT_EQ(Read(s, 702, 0, size - 1).result, 1797u);
}

TEST_F(Dispatch, StartupStateThroughTheRegistry) {
  uint32_t run = 5;
  std::vector<uint8_t> d(4);
  std::memcpy(d.data(), &run, 4);
  EXPECT_EQ(Write(s, 220, 1, d).result, 0u);
  auto r = Read(s, 220, 1, 4);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 5u);
  // Only RUN and CONFIG are start states.
  uint32_t bad = 6;
  std::memcpy(d.data(), &bad, 4);
  // The refused value must not reach the registry, so the next read still gives 5.
  EXPECT_EQ(Write(s, 220, 1, d).result, 1798u);
  EXPECT_EQ(At<uint32_t>(Read(s, 220, 1, 4).data, 0), 5u);
}

TEST_F(Dispatch, NewGuidsAreDistinct) {
  auto r = Read(s, 1600, 2, 32);
  ASSERT_EQ(r.result, 0u);
  // The offset is the number of GUIDs wanted, so 2 gives 2 x 16 bytes. A count of 0 with length 0
  // succeeds below with no data.
  ASSERT_EQ(r.data.size(), 32u);
  EXPECT_NE(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 16),
            std::vector<uint8_t>(r.data.begin() + 16, r.data.end()));
  r = Read(s, 1600, 0, 0);
  EXPECT_EQ(r.result, 0u);
  EXPECT_TRUE(r.data.empty());
}

TEST_F(Dispatch, FirmwareAndCoreSettings) {
  s.efi[L"DhMvCoreIsolationCapabilities"] = {0x42};
  // The bytes come low one first: 34 12 reads as 0x1234.
  s.efi[L"DhMvCoreIsolationResponse"] = {0x34, 0x12};
  auto r = Read(s, 1202, 0, 1);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, std::vector<uint8_t>{0x42});
  r = Read(s, 1202, 1, 2);
  EXPECT_EQ(At<uint16_t>(r.data, 0), 0x1234);

  EXPECT_EQ(Write(s, 1202, 0, {1, 2, 0, 0}).result, 0u);
  ASSERT_EQ(s.hybrid.size(), 1u);
  // The recorded pair has the request bytes in reverse order: byte 1 of the request comes first,
  // byte 0 second.
  EXPECT_EQ(s.hybrid[0].first, 2);
  EXPECT_EQ(s.hybrid[0].second, 1);

  s.SetAdsState(5);
  EXPECT_EQ(Write(s, 1200, 0, {3, 0, 0, 0}).result, 0x55u);
  EXPECT_EQ(s.cores, std::vector<uint32_t>{3});

  r = Read(s, 1203, 0, 8);
  EXPECT_EQ(At<uint64_t>(r.data, 0), 0x1122334455667788ull);

  // A wide text of two characters in four-byte units, then a short variable.
  s.efi[L"SetupOverrideActive"] = {'A', 0, 0, 0, 'B', 0, 0, 0};
  // The length must cover the whole variable, 8 bytes for the two characters and no terminator,
  // and 7 is refused.
  r = Read(s, 1203, 1, 8);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, (std::vector<uint8_t>{'A', 0, 0, 0, 'B', 0, 0, 0}));
  EXPECT_EQ(Read(s, 1203, 1, 7).result, 1797u);

  // Back from state 5, in which the table expects 1810 for this write.
  s.SetAdsState(15);
  EXPECT_EQ(Write(s, 1203, 2, {9, 8}).result, 0u);
  EXPECT_EQ(s.efi[L"SetupOverrideRequest"], (std::vector<uint8_t>{9, 8}));
}

TEST_F(Dispatch, LaunchRecordLengths) {
  // Application "ab", directory "", arguments "x": 12 + 3 + 1 + 2 bytes.
  std::vector<uint8_t> rec(18, 0);
  // The lengths leave out the NULs, yet each text has one, even the empty directory. So "ab" is at
  // offset 12 with its NUL at 14, the directory is just the NUL at 15, and "x" is at 16 with its
  // NUL at 17.
  uint32_t lens[3] = {2, 0, 1};
  std::memcpy(rec.data(), lens, 12);
  std::memcpy(rec.data() + 12, "ab\0\0x\0", 6);
  s.launchLength = 18;
  auto r = Write(s, 500, 0x10005, rec);
  EXPECT_EQ(r.result, 0x77u);
  ASSERT_EQ(s.launches.size(), 1u);
  EXPECT_EQ(s.launches[0].first, rec);
  EXPECT_EQ(s.launches[0].second, 0x10005u);

  // One byte short, and lengths whose sum wraps in 32 bits.
  rec.pop_back();
  EXPECT_EQ(Write(s, 500, 0, rec).result, 1797u);
  uint32_t wrap[3] = {0xFFFFFFF0u, 0, 0};
  std::vector<uint8_t> big(40, 0);
  std::memcpy(big.data(), wrap, 12);
  EXPECT_EQ(Write(s, 500, 0, big).result, 1797u);
  EXPECT_EQ(s.launches.size(), 1u);

  // A text without its NUL where its length ends it (application, directory, arguments) would
  // be read on past the request: refused, nothing launched.
  for (size_t at : {14u, 15u, 17u}) {
    // Built anew in each round, so that a single NUL is missing. The total length is still right,
    // which is why the answer is 1798 for the content and not 1797 for the length.
    std::vector<uint8_t> bad(18, 0);
    std::memcpy(bad.data(), lens, 12);
    std::memcpy(bad.data() + 12, "ab\0\0x\0", 6);
    bad[at] = 'z';
    EXPECT_EQ(Write(s, 500, 0, bad).result, 1798u) << at;
  }
  EXPECT_EQ(s.launches.size(), 1u);
}

TEST_F(Dispatch, DeviceInfoAndState) {
  s.AdsReadDeviceInfoInd(Peer(), 9);
  Response r = s.Last();
  EXPECT_EQ(r.cmd, 1);
  EXPECT_EQ(r.result, 1799u);
  // The body is 4 bytes of result, 4 of version and 16 of name, and the 14 characters of the name
  // leave room for a NUL. On failure the version is zero here, whereas the state record keeps a
  // version.
  ASSERT_EQ(r.body.size(), 24u);
  EXPECT_EQ(At<uint32_t>(r.body, 4), 0u);  // version zero
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.data() + 8)), "Morvane System");

  s.SetAdsState(5);
  s.AdsReadStateInd(Peer(), 10);
  r = s.Last();
  EXPECT_EQ(r.cmd, 4);
  EXPECT_EQ(r.result, 0u);
  // After the result come two 16-bit fields, the ADS state just set and the device state.
  EXPECT_EQ(At<uint16_t>(r.body, 4), 5);
  EXPECT_EQ(At<uint16_t>(r.body, 6), 1);
}

TEST_F(Dispatch, NotificationRouting) {
  AdsNotificationAttrib attrib{};
  s.AdsAddDeviceNotificationInd(Peer(), 1, 141, 0, attrib);
  Response r = s.Last();
  EXPECT_EQ(r.cmd, 6);
  // Group 141 gets further than group 5, hence 1799 and not 1793. Both answers still carry the
  // handle field, set to 0.
  EXPECT_EQ(r.result, 1799u);
  EXPECT_EQ(At<uint32_t>(r.body, 4), 0u);
  s.AdsAddDeviceNotificationInd(Peer(), 1, 5, 0, attrib);
  EXPECT_EQ(s.Last().result, 1793u);
  EXPECT_EQ(At<uint32_t>(s.Last().body, 4), 0u);
  s.AdsDelDeviceNotificationInd(Peer(), 2, 77);
  EXPECT_EQ(s.Last().cmd, 7);
  EXPECT_EQ(s.Last().result, 1793u);
}

// The commands each index group is served on; every other command, and every group not listed,
// has no row and gets the base answer.
TEST(DispatchTable, GroupsAreServedOnTheirCommandsOnly) {
  enum : unsigned { r = 1, w = 2, rw = 4 };
  // The expected commands are bits, so 0 means that the group has no route at all. The rows sit on
  // both sides of range ends, such as 99 and 100 or 127 and 128, so a range that is one too long
  // or too short is caught.
  struct Row {
    uint32_t group;
    unsigned commands;
  };
  // clang-format off
  const Row rows[] = {
      {3, 0},       {4, w},         {5, 0},         {99, 0},        {100, w},
      {102, w},     {103, 0},       {110, rw},      {111, w},       {112, rw},
      {115, rw},    {116, 0},       {119, 0},       {120, rw},      {127, rw},
      {128, 0},     {130, rw},      {139, rw},      {140, w},       {141, w | rw},
      {142, 0},     {145, 0},       {146, rw},      {147, rw},      {148, rw},
      {149, 0},     {160, r},       {170, w},       {172, w},       {173, 0},
      {180, rw},    {200, w | rw},  {202, w | rw},  {203, w},       {209, w},
      {210, 0},     {220, r | w},   {230, w},       {240, r},       {300, w},
      {400, r | w}, {500, w},       {600, w},       {700, r},       {701, r | w | rw},
      {702, r},     {710, r},       {711, r},       {800, 0},       {801, w},
      {802, w},     {803, r},       {804, w},       {805, 0},       {806, w},
      {807, rw},    {808, w},       {809, 0},       {1100, rw},     {1200, w},
      {1201, r},    {1202, r | w},  {1203, r | w},  {1204, 0},      {1400, rw},
      {1600, r},    {1700, rw},     {1800, rw},     {1802, rw},     {1803, 0},
      {1900, w},    {0xF301, 0},    {0xF302, r | w}, {0xF303, 0},   {0xF304, rw},
      {0xF305, rw}, {0xF5FF, 0},    {0xF600, r | w | rw},           {0xFFFFFFFF, r | w | rw},
  };
  // clang-format on
  using sysdispatch::Command;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.group);
    // The routes are looked up directly because the answer cannot tell: group 4 has a write route
    // and still answers 1793, the code that a group without a route also gets. Comparing both
    // sides as bool catches a surplus route as well as a missing one.
    EXPECT_EQ(sysdispatch::FindRoute(Command::Read, row.group) != nullptr, (row.commands & r) != 0);
    EXPECT_EQ(sysdispatch::FindRoute(Command::Write, row.group) != nullptr,
              (row.commands & w) != 0);
    EXPECT_EQ(sysdispatch::FindRoute(Command::ReadWrite, row.group) != nullptr,
              (row.commands & rw) != 0);
  }
}

// With the impersonation flag 1, exactly the file services that act for the configured user run
// between ImpersonateUser and RevertToSelf, answer included; a failed ImpersonateUser is not
// reverted.
class ImpersonatingService : public TestService {
 public:
  ImpersonatingService() { m_bImpersonate = 1; }
  // A value other than 0 makes ImpersonateUser fail, and active then stays false.
  uint32_t impersonateResult = 0;
  int impersonations = 0;
  int reverts = 0;
  // True between a successful ImpersonateUser and the next RevertToSelf.
  bool active = false;
  // One entry per answer, in the order sent.
  std::vector<bool> answeredImpersonated;
  uint32_t ImpersonateUser() override {
    ++impersonations;
    active = impersonateResult == 0;
    return impersonateResult;
  }
  void RevertToSelf() override {
    ++reverts;
    active = false;
  }
  // Notes the state at the moment of answering, which the counters cannot show, then passes the
  // answer on so that the harness still records it.
  int AdsResponse(const AmsAddr_& target, uint32_t invokeId, uint16_t cmd, uint32_t length,
                  void* body) override {
    answeredImpersonated.push_back(active);
    return TestService::AdsResponse(target, invokeId, cmd, length, body);
  }
};

class Impersonation : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  ImpersonatingService service;
};

TEST_F(Impersonation, FileServicesRunAsTheConfiguredUser) {
  struct ImpersonationCase {
    Cmd cmd;
    uint32_t group;
    bool impersonated;
  };
  // Neighbouring groups differ, as 112 and 113 or 133 and 134 do, so the choice is made per group
  // and not for the file services as a whole. The command matters too: 0xF600 impersonates on read
  // and on read-write.
  const ImpersonationCase cases[] = {
      {R, 0xF600, true}, {R, 0xFFFF, true}, {R, 160, false},  {W, 101, true},   {W, 111, true},
      {W, 0xF601, true}, {W, 4, false},     {W, 103, false},  {RW, 110, false}, {RW, 112, true},
      {RW, 113, false},  {RW, 114, true},   {RW, 115, true},  {RW, 120, true},  {RW, 127, true},
      {RW, 130, true},   {RW, 133, true},   {RW, 134, false}, {RW, 137, false}, {RW, 138, true},
      {RW, 139, true},   {RW, 145, false},  {RW, 146, true},  {RW, 180, false}, {RW, 0xF600, true},
      {RW, 200, false},
  };
  std::vector<uint8_t> data(4, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    size_t before = service.answeredImpersonated.size();
    int impersonations = service.impersonations;
    if (c.cmd == R)
      Read(service, c.group, 0, 4);
    else if (c.cmd == W)
      Write(service, c.group, 0, data);
    else
      ReadWrite(service, c.group, 0, 4, data);
    // Must hold before back() is used, and it shows that the request was answered exactly once.
    ASSERT_EQ(service.answeredImpersonated.size(), before + 1);
    EXPECT_EQ(service.answeredImpersonated.back(), c.impersonated);
    EXPECT_EQ(service.impersonations - impersonations, c.impersonated ? 1 : 0);
    EXPECT_FALSE(service.active);
    EXPECT_EQ(service.reverts, service.impersonations);
  }
  service.impersonateResult = 5;
  Read(service, 0xF600, 0, 4);
  // A failed ImpersonateUser still leads to an answer, but one sent without impersonation. The
  // call is counted and no revert follows, so the two counters, equal until now, differ by one.
  EXPECT_FALSE(service.answeredImpersonated.back());
  EXPECT_EQ(service.reverts + 1, service.impersonations);
}

TEST(SysServiceObject, LogEventAndSafeWait) {
  TestService s;
  EXPECT_EQ(s.LogEvent(4, "%s", ""), 0);
  EXPECT_TRUE(s.Events().empty());
  // The text is formatted before it is recorded, and the result 7 shows that the call got as far
  // as recording.
  EXPECT_EQ(s.LogEvent(2, "value %d of %s", 5, "x"), 7);
  ASSERT_EQ(s.Events().size(), 1u);
  EXPECT_EQ(s.Events()[0].id, 13u);
  EXPECT_EQ(s.Events()[0].type, 2);
  EXPECT_EQ(s.Events()[0].t1, "value 5 of x");

  HANDLE e = OsUserCreateEvent(nullptr, 0, 0, nullptr);
  // Nothing has signalled the event, so the wait runs out, gives 0 and leaves one debug line. Once
  // the event is set, the same wait gives 1.
  EXPECT_EQ(s.SafeWaitForSingleObject(e, 10), 0);
  ASSERT_EQ(s.debug.size(), 1u);
  EXPECT_EQ(s.debug[0], "Timeout for WaitForSingleObject(..) is elapsed !\n");
  OsUserSetEvent(e);
  EXPECT_EQ(s.SafeWaitForSingleObject(e, 10), 1);
  OsUserDeleteEvent(e);
}

TEST(SysServiceObject, LastMessageExpandsPlaceholdersAndDefaults) {
  TestService s;
  s.MORVSysSetLastError(42, 0);
  EXPECT_EQ(s.MORVSysGetLastError(), 42u);
  s.MORVSysSetLastMessage("plain text");
  EXPECT_STREQ(s.MORVSysGetLastMessage().GetString(), "plain text");
  // These calls answer with fixed codes when nothing overrides them. The casts are needed because
  // codes with the top bit set are negative as int32_t.
  EXPECT_EQ(s.ShutdownSystem(), static_cast<int32_t>(0x80004001u));
  EXPECT_EQ(s.SaveServerConfig(), 1);
  int32_t diff = 0;
  EXPECT_EQ(s.GetRtcTimeDiff(diff), static_cast<int32_t>(0x98110701u));
  EXPECT_EQ(s.ReadWriteProviderDiscovery(nullptr, 0, nullptr, 0, nullptr, nullptr),
            static_cast<int32_t>(0x9811070Cu));
  EXPECT_FALSE(s.IsQxDevice());
  std::filesystem::path p;
  // Without a configured path the call returns false and leaves p empty; the setter below changes
  // both.
  EXPECT_FALSE(s.GetUnixSocketPath(p));
  EXPECT_TRUE(p.empty());
  s.SetUnixSocketPath("/tmp/x/mvsyssrv.ams.sock");
  EXPECT_TRUE(s.GetUnixSocketPath(p));
  EXPECT_EQ(p, "/tmp/x/mvsyssrv.ams.sock");
}

TEST(SysServiceObject, WorkerRequestRecord) {
  TestService s;
  const uint8_t data[3] = {1, 2, 3};
  auto* req = CSysService::TAmsReq::Create(&s, Peer(), 5, 0xF302, 7, 0, 3, data);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->owner, &s);
  EXPECT_EQ(req->indexGroup, 0xF302u);
  EXPECT_EQ(req->reserved, 0u);
  // The request data is compared by content, not by pointer. A record from Create is given back
  // through Destroy.
  EXPECT_EQ(std::memcmp(req->WriteData(), data, 3), 0);
  CSysService::TAmsReq::Destroy(req);
}

}  // namespace
