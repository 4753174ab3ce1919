// The ADS log text formatter: the printf engine on packed arguments (messages made by CAdsLog,
// round trip against the C library), bounds, resource-file lookup, time text and error texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ams/ads/AdsLog.h"
#include "platform/OsUserTime.h"
#include "sysutil/adslogtext/AdsLogFormat.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"

namespace {

// A reporter that keeps the message it would send.
class Capture : public CAdsLog {
 public:
  // Keeps a copy of the bytes, since the message object belongs to the caller and may be gone when
  // the test reads them.
  std::vector<uint8_t> payload;
  // Stands in for the sending step: it stores the payload and returns 0, the value RoundTrip
  // expects back from AdsReportLog.
  int AdsLogMessage(CAdsLogMessage& msg) override {
    payload.assign(msg.GetDataPtr(), msg.GetDataPtr() + msg.GetPayloadSize());
    return 0;
  }
};

// Formats the packed message of a format-text report the way a receiver does.
template <typename... T>
std::string RoundTrip(const char* fmt, T... args) {
  Capture c;
  EXPECT_EQ(c.AdsReportLog(1, fmt, args...), 0) << fmt;
  // The payload is the format text, its NUL, then the packed arguments. For "%d %s" n is 5, so the
  // arguments start at offset 6 and their size is the payload size less 6.
  size_t n = strnlen(reinterpret_cast<const char*>(c.payload.data()), c.payload.size());
  CAdsLogStringEx s;
  s.FormatLogMessage(reinterpret_cast<const char*>(c.payload.data()),
                     static_cast<uint32_t>(c.payload.size() - n - 1), c.payload.data() + n + 1);
  return s.GetBuffer();
}

// Gives the expected text for conversions that should match the C library. Results beyond 2047
// characters would be cut.
template <typename... T>
std::string Libc(const char* fmt, T... args) {
  char buf[2048];
  snprintf(buf, sizeof(buf), fmt, args...);
  return buf;
}

// Skips the reporter, so a test can pass argument bytes that are too short, missing or oddly
// sized.
std::string Fmt(const char* fmt, const std::vector<uint8_t>& args) {
  CAdsLogStringEx s;
  s.FormatLogMessage(fmt, static_cast<uint32_t>(args.size()), args.data());
  return s.GetBuffer();
}

// Packs the low n bytes of v, lowest first: Le(0x1FF, 4) gives FF 01 00 00. Keep n at 8 or less,
// as a shift by 64 bits is undefined.
std::vector<uint8_t> Le(uint64_t v, int n) {
  std::vector<uint8_t> b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
TEST(AdsLogFormat, RoundTripOfMessagesMadeByTheReporter) {
  EXPECT_EQ(RoundTrip("%d %s", 7, "ab"), "7 ab");
  EXPECT_EQ(RoundTrip("[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 3, 3),
            Libc("[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 3, 3));
  EXPECT_EQ(RoundTrip("%u %x %X %#x %o %#o", 4000000000u, 255, 255, 255, 8, 8),
            Libc("%u %x %X %#x %o %#o", 4000000000u, 255, 255, 255, 8, 8));
  EXPECT_EQ(RoundTrip("%llu %llx", 1234567890123ULL, 0x1122334455667788ULL),
            Libc("%llu %llx", 1234567890123ULL, 0x1122334455667788ULL));
  EXPECT_EQ(RoundTrip("%.3f %e %g %10.2f|%-8.1f|", 3.14159, 12345.678, 0.0001, -2.5, 1.25),
            Libc("%.3f %e %g %10.2f|%-8.1f|", 3.14159, 12345.678, 0.0001, -2.5, 1.25));
  EXPECT_EQ(RoundTrip("%c%c %10s|%-4s|%.2s", 'o', 'k', "right", "l", "cut"),
            Libc("%c%c %10s|%-4s|%.2s", 'o', 'k', "right", "l", "cut"));
  // A star takes its width or precision from the arguments ahead of the value, so 6, 12 prints 12
  // in six columns and 4, 7 prints 0007.
  EXPECT_EQ(RoundTrip("%*d|%.*d", 6, 12, 4, 7), Libc("%*d|%.*d", 6, 12, 4, 7));
  EXPECT_EQ(RoundTrip("100%% done %d", 1), "100% done 1");
  // From here on the formatter differs from the C library, so the expected texts are literals. A
  // pointer prints as 16 upper-case hex digits without 0x.
  EXPECT_EQ(RoundTrip("%p", 0xABCDEFLL), "0000000000ABCDEF");
  EXPECT_EQ(RoundTrip("%q/%Q", 0xBEEFLL, 0xBEEFLL), "beef/BEEF");
  // Here %a takes a text, where the C library would print a hexadecimal floating-point number.
  EXPECT_EQ(RoundTrip("%a!", "text"), "text!");
}
#pragma GCC diagnostic pop

TEST(AdsLogFormat, MissingArgumentsAndUnknownConversions) {
  EXPECT_EQ(Fmt("%d %d", Le(5, 4)), "5 0");
  EXPECT_EQ(Fmt("%d %s|", Le(5, 3)), "0 |");  // short value: 0, and the rest is gone
  EXPECT_EQ(Fmt("%s|%d", {'a', 'b'}), "|0");  // text without NUL: empty, not advanced
  // An unknown conversion prints a notice but consumes no argument bytes, so %d still reads the 9.
  EXPECT_EQ(Fmt("%k%d", Le(9, 4)), "<bad format character>9");
  // %n prints nothing, stores nothing and leaves the argument for %d.
  EXPECT_EQ(Fmt("%n%d", Le(9, 4)), "9");
  // %ld takes 4 bytes, even where the platform's long has 8; %lld, %Id and %zd take 8.
  EXPECT_EQ(Fmt("%d %ld %lld %Id %zd|", Cat({Le(1, 4), Le(2, 4), Le(3, 8), Le(4, 8), Le(5, 8)})),
            "1 2 3 4 5|");
  // Short values still occupy 4 bytes and are narrowed afterwards: 0x1FF keeps 0xFF, which is -1
  // signed and 255 unsigned, and 0x18000 keeps 0x8000, which is -32768.
  EXPECT_EQ(Fmt("%hhd %hd %hhu", Cat({Le(0x1FF, 4), Le(0x18000, 4), Le(0x1FF, 4)})),
            "-1 -32768 255");
  // Zero with precision 0 prints "0" here; the C library would print nothing.
  EXPECT_EQ(Fmt("%d %x %.0d", Cat({Le(0, 4), Le(0, 4), Le(0, 4)})), "0 0 0");
  // These arguments carry a leading size byte. Size 4 prints the value as hex, while size 2 prints
  // nothing.
  EXPECT_EQ(Fmt("%q.%Q", Cat({Le(4, 1), Le(0xAB, 4), Le(2, 1), Le(0xFFFF, 2)})), "ab.");
  // A wide text is the sender's address: printed as "(null)", its 8 bytes consumed.
  EXPECT_EQ(Fmt("%ws %d", Cat({Le(0x7FFF12345678ull, 8), Le(3, 4)})), "(null) 3");
  EXPECT_EQ(Fmt("tail%", {}), "tail");
}

TEST(AdsLogFormat, LongTextsUseASecondPassAndHugeWidthsAreBounded) {
  std::string text(600, 'x');
  std::vector<uint8_t> arg(text.begin(), text.end());
  arg.push_back(0);
  EXPECT_EQ(Fmt("%s!", arg), text + "!");
  // A sender-chosen width of 0x7FFFFFFF is cut to the field limit.
  std::string wide = Fmt("%*d", Cat({Le(0x7FFFFFFF, 4), Le(1, 4)}));
  EXPECT_EQ(wide.size(), static_cast<size_t>(kMaxFieldWidth));
  EXPECT_EQ(wide.back(), '1');
  // The precision is cut to the same limit as the width; the extra character is the closing bar.
  EXPECT_EQ(Fmt("%.2147483647d|", Le(1, 4)).size(), static_cast<size_t>(kMaxFieldWidth) + 1);
  // A negative star width means left-aligned, so -3 pads "1" to three columns on the right.
  EXPECT_EQ(Fmt("%-*d|", Cat({Le(static_cast<uint32_t>(-3), 4), Le(1, 4)})), "1  |");
  // The engine counts what does not fit and writes a NUL only where room is left.
  char small[4] = {'z', 'z', 'z', 'z'};
  AdsLogMessageBuffer none(nullptr, 0);
  // The result is 6, the full length, although only 4 characters fit. The buffer then has no NUL,
  // so the next check passes its length explicitly.
  EXPECT_EQ(_generic_vsnprintfR0(small, 4, "abcdef", none, true), 6);
  EXPECT_EQ(std::string(small, 4), "abcd");
  EXPECT_EQ(_generic_strlen(nullptr), 0u);
}

class Resource : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char t[] = "/tmp/mvres-XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Binary mode keeps newlines as written, because entry lengths count bytes. A second call in one
  // test overwrites the file.
  std::string File(const std::string& text) {
    std::string p = dir + "/DevRes.txt";
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static AdsLogHeader Header(uint32_t id) {
    AdsLogHeader h{};
    h.msgId = id;
    return h;
  }
  std::string dir;
};

TEST_F(Resource, LookupByIdAppendsEveryEntry) {
  // Each full entry is id;length;text. The length lets a text span lines: "first", a newline and
  // "second" make 12 bytes. The last line has an id only.
  std::string p = File("4;3;abc\n5;5;Hello\n5;5;World\n7;12;first\nsecond\n8;300;x\n9\n");
  CAdsLogStringEx s;
  EXPECT_EQ(s.LoadStringA(p.c_str(), Header(5)), 0);
  EXPECT_STREQ(s.GetBuffer(), "HelloWorld");
  CAdsLogStringEx s7;
  EXPECT_EQ(s7.LoadStringA(p.c_str(), Header(7)), 0);
  EXPECT_STREQ(s7.GetBuffer(), "first\nsecond");
  CAdsLogStringEx s6;
  // A failed lookup returns -1 and leaves the reason in the buffer, where the text would have
  // been.
  EXPECT_EQ(s6.LoadStringA(p.c_str(), Header(6)), -1);
  EXPECT_STREQ(s6.GetBuffer(), "Resource id 6 not found!");
  CAdsLogStringEx s8;  // length above 255: skipped
  EXPECT_EQ(s8.LoadStringA(p.c_str(), Header(8)), -1);
  CAdsLogStringEx missing;
  EXPECT_EQ(missing.LoadStringA((dir + "/none.txt").c_str(), Header(5)), -1);
  EXPECT_EQ(std::string(missing.GetBuffer()), "File " + dir + "/none.txt not found!");
}

TEST_F(Resource, EntryTextFormatsWithThePackedArguments) {
  std::string p = File("12;13;Axis %d at %s\n");
  CAdsLogStringEx res;
  ASSERT_EQ(res.LoadStringA(p.c_str(), Header(12)), 0);
  std::string fmt = res.GetBuffer();
  EXPECT_EQ(Fmt(fmt.c_str(), Cat({Le(3, 4), {'h', 'o', 'm', 'e', 0}})), "Axis 3 at home");
}

TEST(AdsLogText, TimeAndErrorTexts) {
  // Pins the zone to UTC so the printed hours do not depend on the host; tzset makes the C library
  // read the new value.
  setenv("TZ", "UTC0", 1);
  tzset();
  _SYSTEMTIME st{2024, 3, 0, 7, 0, 5, 9, 4};
  _FILETIME ft = 0;
  ASSERT_TRUE(OsUserSystemTimeToFileTime(&st, &ft));
  CAdsLogStringEx s;
  s.TimeToString(ft);
  EXPECT_STREQ(s.GetBuffer(), "3/7/2024 12:05:09 AM 004 ms");
  _SYSTEMTIME pm{2024, 12, 0, 31, 23, 59, 0, 999};
  ASSERT_TRUE(OsUserSystemTimeToFileTime(&pm, &ft));
  s.TimeToString(ft);
  EXPECT_STREQ(s.GetBuffer(), "12/31/2024 11:59:00 PM 999 ms");

  char buf[64];
  // The unknown code is printed in decimal: 0x12345678 is 305419896.
  EXPECT_STREQ(MORVSysGetErrorString(0x12345678, buf, sizeof(buf)), "Unknown error 305419896");
  EXPECT_EQ(MORVSysGetErrorString(1, buf, 0), nullptr);
  EXPECT_EQ(MORVSysGetErrorString(1, nullptr, 8), nullptr);
  char tiny[8];
  MORVSysGetErrorString(0x12345678, tiny, sizeof(tiny));
  // Eight bytes hold the seven letters of "Unknown" and the NUL, so a cut text is still
  // terminated.
  EXPECT_STREQ(tiny, "Unknown");
}

}  // namespace
