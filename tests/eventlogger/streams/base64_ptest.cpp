// Base64 of the JSON stream against coreutils base64, both ways.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "eventlogger/streams/Base64.h"

using namespace MvEventLoggerCommon;

namespace {

// Reads to the end before closing, and keeps zero bytes because each block is appended with its
// length. If no pipe can be opened the result is empty, which fails the comparisons.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

TEST(Base64, AgreesWithCoreutils) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("mv_b64_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same bytes on each run.
  std::mt19937 rng(7);
  // The lengths cover all three remainders modulo 3, hence no, one and two padding characters.
  for (size_t len : {1, 2, 3, 4, 5, 31, 32, 33, 1000, 4097}) {
    std::string data(len, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::string file = (dir / "data").string();
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the command reads it.
    std::ofstream(file, std::ios::binary) << data;
    // -w0 turns off line wrapping, which would put newlines into the expected text.
    std::string expected = RunCommand("base64 -w0 " + file);
    // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
    std::string text((len + 2) / 3 * 4, '\0');
    ASSERT_EQ(Base64Encode(data.data(), len, text.data(), text.size(), false), text.size());
    EXPECT_EQ(text, expected) << len;
    EXPECT_EQ(Base64Decode(expected, false), data) << len;
    std::ofstream(file, std::ios::binary) << text;
    EXPECT_EQ(RunCommand("base64 -d " + file), data) << len;
  }
  std::filesystem::remove_all(dir);
}

TEST(Base64, RefusedCases) {
  char out[8];
  EXPECT_EQ(Base64Encode("abc", 3, out, 3, false), 0u);  // too small
  EXPECT_EQ(Base64Encode("abc", 3, out, 4, true), 0u);   // unsupported mode
  EXPECT_EQ(Base64Encode("abc", 0, out, 8, false), 0u);
  EXPECT_EQ(Base64Encode("abc", 3, out, 4, false), 4u);
  EXPECT_EQ(std::string(out, 4), "YWJj");
  // Four characters without padding decode to three bytes, so room for two is refused.
  EXPECT_EQ(Base64Decode("YWJj", 4, out, 2, false), 0u);
  EXPECT_EQ(Base64Decode("YWJj", 4, out, 3, true), 0u);
  EXPECT_EQ(Base64Decode("YWJj", 4, out, 3, false), 3u);
  for (const char* bad : {"YW=", "YW=j", "Y===", "====", "YW\nJ", "YWJj\n", "-_=="})
    EXPECT_EQ(Base64Decode(std::string(bad), false), "") << bad;
  EXPECT_EQ(Base64Decode(std::string("YQ=="), false), "a");
}
