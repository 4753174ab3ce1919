// The device-diagnostics bridge against a stand-in "libDgxApi.so" built by the tests: single
// reads and writes of 0xF302, the sum requests 0xF304 and 0xF305 with their size rules, library
// results passed through, a missing library or entry point, and port 10000 answering other
// requests while a diagnostics call is held in the library.
#include <dlfcn.h>

#include <chrono>
#include <future>
#include <thread>

#include "SysServiceHarness.h"
#include "platform/OsUserLibrary.h"

using namespace systest;

namespace {

// The stand-in's controls, looked up in the same loaded library as the service uses.
struct StandIn {
  void* lib = nullptr;
  void (*reset)() = nullptr;
  void (*set)(uint16_t, uint8_t, const void*, uint32_t) = nullptr;
  void (*openResult)(uint32_t) = nullptr;
  int (*opens)() = nullptr;
  uint32_t (*lastCall)() = nullptr;
  void (*hold)(int) = nullptr;
  int (*waitHeld)(int) = nullptr;

  explicit StandIn(const char* path) {
    // Opening the same path again yields the library already loaded, with the same static data.
    // This handle also keeps it loaded, so objects set here survive when a worker of the service
    // closes its own handle.
    lib = dlopen(path, RTLD_NOW);
    // On failure the function pointers stay null, so a test has to check lib before it uses them.
    if (!lib) return;
    reset = reinterpret_cast<decltype(reset)>(dlsym(lib, "DgxStandInReset"));
    set = reinterpret_cast<decltype(set)>(dlsym(lib, "DgxStandInSet"));
    openResult = reinterpret_cast<decltype(openResult)>(dlsym(lib, "DgxStandInOpenResult"));
    opens = reinterpret_cast<decltype(opens)>(dlsym(lib, "DgxStandInOpens"));
    lastCall = reinterpret_cast<decltype(lastCall)>(dlsym(lib, "DgxStandInLastCall"));
    hold = reinterpret_cast<decltype(hold)>(dlsym(lib, "DgxStandInHold"));
    waitHeld = reinterpret_cast<decltype(waitHeld)>(dlsym(lib, "DgxStandInWaitHeld"));
  }
  ~StandIn() {
    if (lib) dlclose(lib);
  }
};

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  uint8_t b[4];
  std::memcpy(b, &x, 4);
  v.insert(v.end(), b, b + 4);
}

// Packs an object address into an index offset: index in the upper 16 bits, then flags, then sub.
// Address(0x1009, 1, 2) is 0x10090102.
uint32_t Address(uint16_t index, uint8_t flags, uint8_t sub) {
  return uint32_t{index} << 16 | uint32_t{flags} << 8 | sub;
}

// Each entry is 12 bytes: a zero word, the address and the length. Two entries therefore make 24
// bytes, and the data of a sum write is appended behind them.
std::vector<uint8_t> Entries(std::initializer_list<std::pair<uint32_t, uint32_t>> list) {
  std::vector<uint8_t> w;
  for (auto [address, length] : list) {
    Put32(w, 0);
    Put32(w, address);
    Put32(w, length);
  }
  return w;
}

class Diag : public ::testing::Test {
 protected:
  static constexpr const char* kPath = MV_DGX_STANDIN;
  void SetUp() override {
    OsUserSetLibraryPath("libDgxApi.so", kPath);
    ASSERT_NE(dgx.lib, nullptr) << dlerror();
    // The library's state is static and may still hold objects from an earlier test.
    dgx.reset();
    s = std::make_unique<TestService>();
  }
  void TearDown() override {
    // The hold is released first, because a worker blocked in the library could not end and the
    // wait below would run into its limit. The pointer is null if the library did not load.
    if (dgx.hold) dgx.hold(0);
    if (s) {
      // The workers answer through the service, so they have to end before it is destroyed. The
      // service itself is missing if SetUp stopped early.
      EXPECT_EQ(s->Diag().DgxWaitForThreads(10000), 0u);
    }
    s.reset();
    OsUserSetLibraryPath("libDgxApi.so", nullptr);
  }
  // The answers of the worker threads arrive later: waits until there are `count`.
  Response Await(size_t count) {
    // The count is the total since the service was created, not the number of new answers. Answers
    // are picked by order of arrival, so a caller with several requests open has to know which one
    // ends first.
    if (s->WaitRecorded([&] { return s->responses.size() >= count; }, 10000)) {
      std::lock_guard<std::mutex> lk(s->m);
      return s->responses[count - 1];
    }
    ADD_FAILURE() << "no answer " << count;
    return Response{};
  }
  // A worker thread answers before it closes the library: waits until every one has ended.
  bool WorkersEnded() { return s->Diag().DgxWaitForThreads(10000) == 0; }
  size_t Count() {
    std::lock_guard<std::mutex> lk(s->m);
    return s->responses.size();
  }
  Response ReadObj(uint32_t address, uint32_t length) {
    // The count is taken before the request goes out, because a worker may have answered before
    // AdsReadInd returns.
    size_t n = Count();
    s->AdsReadInd(Peer(), 11, 0xF302, address, length);
    return Await(n + 1);
  }
  Response WriteObj(uint32_t address, std::vector<uint8_t> data) {
    size_t n = Count();
    // Empty data is passed as a null pointer with length 0.
    s->AdsWriteInd(Peer(), 12, 0xF302, address, static_cast<uint32_t>(data.size()),
                   data.empty() ? nullptr : data.data());
    return Await(n + 1);
  }
  Response Sum(uint32_t group, uint32_t n, uint32_t readLength, std::vector<uint8_t> data) {
    size_t count = Count();
    s->AdsReadWriteInd(Peer(), 13, group, n, readLength, static_cast<uint32_t>(data.size()),
                       data.empty() ? nullptr : data.data());
    return Await(count + 1);
  }
  // Declared before the service and therefore destroyed after it, which keeps the library loaded
  // for as long as the service exists.
  StandIn dgx{kPath};
  std::unique_ptr<TestService> s;
};

TEST_F(Diag, SingleReadSplitsTheAddressAndAnswersTheLengthRead) {
  // Objects are stored by index and sub alone. The flags are not part of the key, so the reads
  // below find the object with flags 1 as well as 0.
  dgx.set(0x1009, 2, "MV-C6030", 8);
  Response r = ReadObj(Address(0x1009, 1, 2), 64);
  EXPECT_EQ(r.cmd, 2);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, Bytes("MV-C6030"));
  EXPECT_EQ(dgx.lastCall(), Address(0x1009, 1, 2));
  // A shorter buffer gets what fits; a missing object its library result, with no data.
  EXPECT_EQ(ReadObj(Address(0x1009, 0, 2), 2).data, Bytes("MV"));
  r = ReadObj(Address(0x2000, 0, 0), 4);
  EXPECT_EQ(r.result, 0xECA60100u);
  EXPECT_TRUE(r.data.empty());
  // The answer arrives before the worker closes the library, so the number of opens is only final
  // once the workers have ended.
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(dgx.opens(), 0);  // every open was closed
}

TEST_F(Diag, SingleWriteAndLibraryResults) {
  Response r = WriteObj(Address(0x8000, 3, 1), Bytes("abc"));
  EXPECT_EQ(r.cmd, 3);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(dgx.lastCall(), Address(0x8000, 3, 1));
  EXPECT_EQ(ReadObj(Address(0x8000, 0, 1), 10).data, Bytes("abc"));
  EXPECT_EQ(WriteObj(Address(0x8000, 0xEE, 1), Bytes("x")).result, 0xECA60101u);
  // From here on opening fails, so both a write and a read have to answer with the open result.
  dgx.openResult(0x1234);
  EXPECT_EQ(WriteObj(Address(0x8000, 0, 1), Bytes("y")).result, 0x1234u);
  r = ReadObj(Address(0x8000, 0, 1), 10);
  EXPECT_EQ(r.result, 0x1234u);
  EXPECT_TRUE(r.data.empty());
  dgx.openResult(0);
  ASSERT_TRUE(WorkersEnded());
  EXPECT_EQ(dgx.opens(), 0);
}

TEST_F(Diag, SumReadPacksRecordsThenData) {
  dgx.set(1, 0, "abcd", 4);
  dgx.set(2, 0, "12345", 5);  // shorter than its entry's 8 bytes
  std::vector<uint8_t> w = Entries({{Address(1, 0, 0), 4}, {Address(2, 0, 0), 8}});
  EXPECT_EQ(Sum(0xF304, 2, 27, w).result, 1797u);  // 8 x 2 + 4 + 8 = 28 needed
  Response r = Sum(0xF304, 2, 28, w);
  ASSERT_EQ(r.cmd, 9);
  ASSERT_EQ(r.result, 0u);
  // The size check counts the full 8 bytes of the second entry, but the answer holds only the 5
  // that were read: 16 + 4 + 5 = 25. The second value starts directly behind the first, at byte
  // 20.
  ASSERT_EQ(r.data.size(), 16u + 4 + 5);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 4), 4u);
  EXPECT_EQ(At<uint32_t>(r.data, 8), 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 12), 5u);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.end()), "abcd12345");
  // A failing entry keeps its result and takes no room.
  w = Entries({{Address(9, 0, 0), 4}, {Address(1, 0, 0), 4}});
  r = Sum(0xF304, 2, 100, w);
  ASSERT_EQ(r.data.size(), 16u + 4);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 0xECA60100u);
  EXPECT_EQ(At<uint32_t>(r.data, 4), 0u);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.end()), "abcd");
}

TEST_F(Diag, SumWriteTakesEachEntrysData) {
  std::vector<uint8_t> w =
      Entries({{Address(5, 0, 1), 3}, {Address(6, 0xEE, 0), 1}, {Address(7, 0, 0), 2}});
  // Behind the 36 bytes of entries come "xyz", "Q" and "hi". The second write fails but still uses
  // up its one byte; otherwise the third object would receive "Qh".
  for (char c : std::string("xyzQhi")) w.push_back(static_cast<uint8_t>(c));
  Response r = Sum(0xF305, 3, 12, w);
  ASSERT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 12u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 4), 0xECA60101u);
  EXPECT_EQ(At<uint32_t>(r.data, 8), 0u);
  EXPECT_EQ(ReadObj(Address(5, 0, 1), 10).data, Bytes("xyz"));
  EXPECT_EQ(ReadObj(Address(7, 0, 0), 10).data, Bytes("hi"));
}

TEST_F(Diag, SumSizeRules) {
  std::vector<uint8_t> two = Entries({{1, 4}, {2, 4}});
  // The 24 bytes of entries are followed by the 4 + 4 data bytes they announce, so rows using this
  // vector fail because of the count or the read length, not for lack of data.
  std::vector<uint8_t> twoWithData = two;
  twoWithData.resize(two.size() + 8, 0);
  struct Case {
    const char* what;
    uint32_t group;
    uint32_t n;
    uint32_t readLength;
    std::vector<uint8_t> write;
  } cases[] = {
      {"read: no write data", 0xF304, 0, 100, {}},
      {"read: not a multiple of 12", 0xF304, 1, 100, std::vector<uint8_t>(13, 0)},
      {"read: more entries than data", 0xF304, 3, 100, two},
      // 12 x 0x40000000 wraps to 0 in 32 bits.
      {"read: entry count that wraps", 0xF304, 0x40000000, 100, two},
      {"read: lengths that wrap", 0xF304, 2, 100, Entries({{1, 0xFFFFFFF8}, {2, 0x18}})},
      {"write: more entries than data", 0xF305, 3, 12, twoWithData},
      {"write: count that wraps", 0xF305, 0x40000000, 100, twoWithData},
      {"write: read length below 4n", 0xF305, 2, 7, twoWithData},
      {"write: no read length", 0xF305, 0, 0, twoWithData},
      {"write: data shorter than the lengths", 0xF305, 2, 8, two},
      {"write: lengths that wrap", 0xF305, 2, 8, Entries({{1, 0xFFFFFFF8}, {2, 0x18}})},
  };
  // In the rows with wrapping lengths, 0xFFFFFFF8 + 0x18 is 0x10 in 32 bits. For the read that
  // would need only 16 + 16 = 32 of the 100 bytes offered, so the sum has to be formed without
  // wrapping.
  for (const Case& c : cases) {
    Response r = Sum(c.group, c.n, c.readLength, c.write);
    EXPECT_EQ(r.result, 1797u) << c.what;
    EXPECT_TRUE(r.data.empty()) << c.what;
  }
}

TEST_F(Diag, PortAnswersWhileALibraryCallIsHeld) {
  dgx.set(0xFFFF, 0, "late", 4);
  dgx.hold(1);
  // The dispatcher hands the read to a thread and returns at once.
  auto dispatched = std::async(
      std::launch::async, [&] { s->AdsReadInd(Peer(), 21, 0xF302, Address(0xFFFF, 0, 0), 4); });
  ASSERT_EQ(dispatched.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Waits until the call really is held in the library. Without this the requests below might
  // simply finish before it starts, and the test would prove nothing.
  ASSERT_TRUE(dgx.waitHeld(1));
  // Other requests, another diagnostics read among them, are answered meanwhile.
  dgx.set(1, 1, "ok", 2);
  // No answer has been recorded yet, so this waits for the first one. It must be "ok" although the
  // held read was sent earlier.
  Response r = ReadObj(Address(1, 0, 1), 2);
  EXPECT_EQ(r.data, Bytes("ok"));
  s->AdsReadInd(Peer(), 22, 240, 0, 16);
  EXPECT_EQ(Await(2).result, 1799u);  // the state record answers without a kernel image
  EXPECT_EQ(Count(), 2u);
  // With a limit of 0 the wait only asks for the state, and 258 means that a worker has not ended.
  EXPECT_EQ(s->Diag().DgxWaitForThreads(0), 258u);  // still running
  dgx.hold(0);
  r = Await(3);
  EXPECT_EQ(r.data, Bytes("late"));
  EXPECT_EQ(s->Diag().DgxWaitForThreads(5000), 0u);
}

TEST(DiagWithoutLibrary, EveryRequestAnswers1804) {
  OsUserSetLibraryPath("libDgxApi.so", "/nonexistent/libDgxApi.so");
  TestService s;
  s.AdsReadInd(Peer(), 1, 0xF302, 1, 4);
  s.AdsWriteInd(Peer(), 2, 0xF302, 1, 0, nullptr);
  std::vector<uint8_t> w = Entries({{1, 4}});
  // The sizes are valid here and in the next request: a read length of 8 + 4 = 12, then 12 + 4 =
  // 16 bytes of write data with a read length of 4. A size error therefore cannot hide the missing
  // library.
  s.AdsReadWriteInd(Peer(), 3, 0xF304, 1, 12, 12, w.data());
  w.resize(16, 0);
  s.AdsReadWriteInd(Peer(), 4, 0xF305, 1, 4, 16, w.data());
  // After this wait no worker is running, so the answers can be read without the lock.
  ASSERT_EQ(s.Diag().DgxWaitForThreads(10000), 0u);
  ASSERT_EQ(s.responses.size(), 4u);
  for (const Response& r : s.responses) EXPECT_EQ(r.result, 1804u);
  OsUserSetLibraryPath("libDgxApi.so", nullptr);
}

TEST(DiagWithoutWrite, AMissingEntryAnswers1804AndTheOthersWork) {
  OsUserSetLibraryPath("libDgxApi.so", MV_DGX_STANDIN_NOWRITE);
  // Opens the same file the service is pointed to, so the object set below is the one the service
  // reads.
  StandIn dgx(MV_DGX_STANDIN_NOWRITE);
  ASSERT_NE(dgx.lib, nullptr);
  dgx.reset();
  dgx.set(3, 0, "r", 1);
  TestService s;
  s.AdsWriteInd(Peer(), 1, 0xF302, Address(3, 0, 0), 1, const_cast<char*>("w"));
  // Waiting between the two requests fixes the order of the answers: the write is at 0 and the
  // read at 1.
  ASSERT_EQ(s.Diag().DgxWaitForThreads(10000), 0u);
  s.AdsReadInd(Peer(), 2, 0xF302, Address(3, 0, 0), 4);
  ASSERT_EQ(s.Diag().DgxWaitForThreads(10000), 0u);
  ASSERT_EQ(s.responses.size(), 2u);
  EXPECT_EQ(s.responses[0].result, 1804u);
  // One byte comes back for the four requested, and it is still "r": the failed write changed
  // nothing, and the missing entry point does not affect reads.
  EXPECT_EQ(s.responses[1].data, Bytes("r"));
  OsUserSetLibraryPath("libDgxApi.so", nullptr);
}

}  // namespace
