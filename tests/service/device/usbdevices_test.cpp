// Device enumeration under a temporary root, the thread-safe log lines and the console helpers.
#include "service/device/UsbDevices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "service/logging/ThreadSafeLog.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own root directory and sends the log lines to a string stream, so that a
// test can check the files found as well as what was logged about them.
class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array.
    char t[] = "/tmp/mvdev-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    root = t;
    out = std::make_shared<std::ostringstream>();
    thread_safe::set_log_output(out);
  }
  void TearDown() override {
    // Takes the log output away from this test's stream, so that later lines do not land in it.
    thread_safe::set_log_output(nullptr);
    fs::remove_all(root);
  }
  void Node(const std::string& name) {
    fs::create_directories(root + "/dev");
    // The temporary stream creates an empty regular file and closes it at once; the enumeration is
    // therefore tested on names, not on real device nodes.
    std::ofstream(root + "/dev/" + name);
  }
  static std::string Paths(std::vector<usockclt::DeviceInfo> v) {
    // Directory order is not defined, so the entries are sorted by number before their paths are
    // joined.
    std::sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.number < b.number; });
    std::string s;
    for (auto& d : v) s += (s.empty() ? "" : " ") + d.device_path;
    return s;
  }
  std::string root;
  std::shared_ptr<std::ostringstream> out;
};

TEST_F(Devices, CollectsNumberedNodesOfTheKnownPrefix) {
  // The prefix may stand anywhere in the name and the number ends at the first other character:
  // "xMvUsb12x" gives 12. "MvUsb" and "MvUsbX" have no number, and "tty0" lacks the prefix.
  for (const char* n : {"MvUsb0", "MvUsb1", "MvUsb", "MvUsbX", "tty0", "xMvUsb12x"}) Node(n);
  EXPECT_EQ(Paths(usockclt::collect_mv_devices("", root)),
            "/dev/MvUsb0 /dev/MvUsb1 /dev/xMvUsb12x");
  auto v = usockclt::collect_mv_devices("MvUsb", root);
  ASSERT_EQ(v.size(), 3u);
  for (auto& d : v) {
    EXPECT_EQ(d.kind, "MvUsb");
    // device_path leaves out the root and path includes it; substr(4) cuts "/dev" off, so
    // "/dev/MvUsb0" is expected at root + "/dev/MvUsb0".
    EXPECT_EQ(d.path, root + "/dev" + d.device_path.substr(4));
    if (d.device_path == "/dev/xMvUsb12x") {
      EXPECT_EQ(d.number, 12);
    }
  }
  EXPECT_TRUE(usockclt::collect_mv_devices("Other", root).empty());
  std::string log = out->str();
  EXPECT_NE(log.find("Failed to parse device number from 'MvUsbX'"), std::string::npos);
  EXPECT_EQ(log.find("'MvUsb'"), std::string::npos);  // nothing after the prefix: skipped quietly
  EXPECT_NE(log.find("Found MvUsb device MvUsb1 with number: 1"), std::string::npos);
}

TEST_F(Devices, MissingDevDirectoryAndNumbers) {
  // Has to run before the first Node call, which would create the dev directory. A missing
  // directory gives an empty list and no log line.
  EXPECT_TRUE(usockclt::collect_mv_devices("", root).empty());
  EXPECT_EQ(out->str(), "");
  EXPECT_EQ(usockclt::extract_device_number("MvUsb7", "MvUsb"), 7);
  EXPECT_EQ(usockclt::extract_device_number("MvUsb", "MvUsb"), -1);
  EXPECT_EQ(usockclt::extract_device_number("tty", "MvUsb"), -1);
  // The digits exceed the range of a 32-bit int; the answer is -1, the same as for a missing
  // number, and not a wrapped value.
  EXPECT_EQ(usockclt::extract_device_number("MvUsb99999999999", "MvUsb"), -1);
  Node("a");
  Node("b");
  auto names = usockclt::list_directory("dev", root);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(usockclt::list_directory("dev/a", root).empty());  // a file, not a directory
}

// A line is made of several << pieces, so pieces of two threads could mix unless a line is held
// together until endl. The full match of each line and the count of 2 * 200 show that none is torn
// or lost.
TEST_F(Devices, LinesOfTwoThreadsStayWholeAndTimeStamped) {
  auto writer = [](const char* tag) {
    for (int i = 0; i < 200; ++i)
      thread_safe::info << tag << "-" << i << " " << 1.5 << " " << 'c' << thread_safe::endl;
  };
  std::thread a(writer, "alpha"), b(writer, "beta");
  a.join();
  b.join();
  // Were this line written, the count would be 401 and the pattern would not match it.
  thread_safe::null << "dropped" << thread_safe::endl;
  std::istringstream lines(out->str());
  std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} - (alpha|beta)-\d+ 1\.5 c)");
  int count = 0;
  for (std::string l; std::getline(lines, l); ++count) EXPECT_TRUE(std::regex_match(l, re)) << l;
  EXPECT_EQ(count, 400);
}

TEST_F(Devices, RedirectedOutputKeepsItsStreamAlive) {
  std::weak_ptr<std::ostringstream> weak;
  {
    auto only = std::make_shared<std::ostringstream>();
    weak = only;
    // When the block ends, the logger holds the last owning reference to the stream.
    thread_safe::set_log_output(only);
  }
  thread_safe::log << "still there" << thread_safe::endl;  // no dangling buffer
  auto held = weak.lock();
  ASSERT_NE(held, nullptr);
  EXPECT_NE(held->str().find(" - still there"), std::string::npos);
  // The test's own reference must go first, or the stream would outlive the logger's release and
  // the expiry check would fail.
  held.reset();
  thread_safe::set_log_output(nullptr);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(thread_safe::open_log_file(root + "/no/such/dir/log.txt"), nullptr);
  auto file = thread_safe::open_log_file(root + "/log.txt");
  ASSERT_NE(file, nullptr);
}

TEST(ConsoleHelpers, SleepPrintAndDumps) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(msleep(0), 0);
  EXPECT_EQ(msleep(-5), 0);
  // The bound is wide so that a slow machine passes, yet a negative time taken as a huge unsigned
  // one would not.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));  // no real sleep

  testing::internal::CaptureStdout();
  print("hello", 0);
  // A code of 0 prints the text alone; another code is appended as " Error: 5".
  print("bad", 5);
  const uint8_t d[3] = {0x01, 0x02, 0x03};
  // Bytes are shown in pairs with the second one first: 01 02 becomes 0201, and the odd last byte
  // 03 becomes 0003.
  print_usb_transfer_data(0x81, d, 3, 0);
  const uint8_t bytes[18] = {'A', 'B', 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 'z', 0x7f};
  // Rows hold 16 bytes and are numbered from 001. The second row has 2 bytes, so 14 * 3 blanks
  // stand in for the rest and keep the text column aligned; unprintable bytes such as 0x7F appear
  // as dots.
  qzusb_dump_bytes(bytes, 18);
  std::string s = testing::internal::GetCapturedStdout();
  EXPECT_EQ(s,
            "hello\nbad Error: 5\n"
            "end_point 0x81\n data: 0201 0003 \n"
            "001  41 42 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D \tA B . . . . . . . . . . . . "
            ". . \n"
            "002  7A 7F " +
                std::string(14 * 3, ' ') + "\tz . \n");
}

}  // namespace
