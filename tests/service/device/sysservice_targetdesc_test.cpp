// The target description document of index group 700 and the group's other offsets: the
// document element by element with and without the BIOS device information, the version line
// of the system tool, and the read-length rules of each offset.
#include "TargetDescFixture.h"
#include "platform/OsUserSysInfo.h"
#include "service/device/SysTargetDesc.h"

using namespace systest;

namespace {

// Builds the expected element from the machine the test runs on, since its version is not fixed. A
// failed lookup gives "", which makes the caller expect a document without the element.
std::string OsVersion() {
  _OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (OsUserGetVersionInfo(&v) != 1) return "";
  return "<OsVersion>" + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) +
         "</OsVersion>";
}

// A line counts when the name, in this exact case, is followed by a colon, with blanks or tabs
// allowed around it. The first such line wins and its value runs to the end of the line: with
// "MV/BSDx: 1" ahead of "MV/BSD: 3 beta <x>", the first is passed over and the result is "3 beta
// <x>".
TEST(SysToolVersion, LinesOfTheToolOutput) {
  struct Case {
    const char* output;
    const char* version;
  } cases[] = {
      {"MV/BSD: 14.1.5\n", "14.1.5"},
      {"MV/BSD 14.1.5\n", ""},
      {"MV/BSD\t :\t14.1.5", "14.1.5"},
      {"  \tMV/BSD: 1.0\n", "1.0"},                     // blanks at the very start are skipped
      {"kernel\n  MV/BSD: 1.0\nMV/BSD: 2.0\n", "2.0"},  // but not at the start of later lines
      {"MV/BSDx: 1\nMV/BSD: 3 beta <x>\nMV/BSD: 4\n", "3 beta <x>"},
      {"mv/bsd: 1\n", ""},
      {"MV/BSD:", ""},
      {"", ""},
      {"MV/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SysToolVersionFromOutput(c.output), c.version) << c.output;
}

using TargetDesc = TargetDescTest;

TEST_F(TargetDesc, WithoutBiosKernelOrTool) {
  Bios(false);
  s.SetDeviceType("CX9020");
  // Compares the whole document, so a change in element order fails here too. Missing sources show
  // up as zero values, while ImageDevice and ImageVersion are left out altogether.
  EXPECT_EQ(Desc(),
            "<MvTargetDesc><TargetType>CX9020-OS</TargetType><TargetVersion><Version>0</Version>"
            "<Revision>0</Revision><Build>0</Build></TargetVersion><TargetFeatures><NetId>"
            "0.0.0.0.0.0</NetId></TargetFeatures><Hardware><Model>0</Model><SerialNo>0</SerialNo>"
            "<CPUVersion>0.0</CPUVersion><Date>0.0.00</Date><CPUArchitecture>9</CPUArchitecture>"
            "</Hardware><OsImage><OsName>Morvane/BSD</OsName>" +
                OsVersion() + "</OsImage></MvTargetDesc>");
}

TEST_F(TargetDesc, WithBiosKernelAndTool) {
  Bios(true);
  Tool("MV/BSD: 14.1.5\n");
  // With a result of 0 the version is taken over: 3, 1 and 4024 become Version, Revision and
  // Build.
  s.adsVersionRc = 0;
  s.adsVersion = AdsVersion{3, 1, 4024};
  std::string d = Desc();
  EXPECT_NE(d.find("<TargetVersion><Version>3</Version><Revision>1</Revision><Build>4024</Build>"),
            std::string::npos);
  EXPECT_NE(d.find("<Hardware><Model>MV-SIM-C6000</Model><SerialNo>0000123456</SerialNo>"
                   "<CPUVersion>2.1</CPUVersion><Date>14.12.26</Date>"),
            std::string::npos);
  // The model from the BIOS record is used twice, as Hardware/Model and as ImageDevice;
  // ImageVersion is the tool's line without its name and colon.
  EXPECT_NE(d.find("<OsImage><ImageDevice>MV-SIM-C6000</ImageDevice><ImageVersion>14.1.5"
                   "</ImageVersion><OsName>Morvane/BSD</OsName>"),
            std::string::npos);
}

TEST_F(TargetDesc, FullLengthNamesAndAnEmptyModel) {
  std::vector<uint8_t> rec = MvSimBiosDefaultDeviceInfo();
  std::memset(&rec[4], 'M', 16);  // no NUL inside the 16 characters
  // The two fields touch, so a reader that looked for a NUL instead of stopping after 16
  // characters would run from the model into the serial number.
  std::memset(&rec[20], 'S', 16);
  Bios(true, rec);
  std::string d = Desc();
  EXPECT_NE(d.find("<Model>" + std::string(16, 'M') + "</Model><SerialNo>" + std::string(16, 'S') +
                   "</SerialNo>"),
            std::string::npos);
  // The first simulated BIOS is taken down before the changed record is installed; the record
  // differs just in its model, now 16 NULs.
  MvSimBiosUninstall();
  std::memset(&rec[4], 0, 16);
  Bios(true, rec);
  d = Desc();
  EXPECT_NE(d.find("<Model></Model>"), std::string::npos);
  // An empty model keeps its Model element but drops ImageDevice.
  EXPECT_EQ(d.find("ImageDevice"), std::string::npos);
}

TEST_F(TargetDesc, OffsetsAndReadLengths) {
  Bios(false);
  s.SetProject("Line4", 0xAA, 0xBB);
  // The size reported and returned at offset 1 includes the closing NUL, hence the 1 added to the
  // text length.
  uint32_t docSize = static_cast<uint32_t>(Desc().size()) + 1;

  // A read of exactly 4 bytes asks for the size and not for the first 4 characters. Any caller can
  // thus read the size first and then the document; one byte less than that size is refused with
  // 1797.
  Response r = Read(s, 700, 1, 4);
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), docSize);
  r = Read(s, 700, 1, docSize);
  ASSERT_EQ(r.result, 0u);
  EXPECT_EQ(r.data.size(), docSize);
  EXPECT_EQ(r.data.back(), 0);
  EXPECT_EQ(Read(s, 700, 1, docSize - 1).result, 1797u);

  struct Case {
    uint32_t offset;
    uint32_t length;
    uint32_t result;
    std::vector<uint8_t> data;
  } cases[] = {
      {2, 4, 0, {1, 0, 0, 0}},
      {2, 3, 1797, {}},
      {3, 100, 1793, {}},
      {8, 100, 1793, {}},
      {4, 4, 0, {'x', '6', '4', 0}},
      {4, 3, 1797, {}},
      {5, 20, 0, std::vector<uint8_t>(16, 0xAA)},
      {5, 15, 1797, {}},
      {6, 16, 0, std::vector<uint8_t>(16, 0xBB)},
      {6, 15, 1797, {}},
      {7, 4, 0, {6, 0, 0, 0}},
      {7, 6, 0, {'L', 'i', 'n', 'e', '4', 0}},
      {7, 5, 1797, {}},
      {9, 129, 1810, {}},  // no certificate fingerprint
      {10, 1, 0, {0}},
      {10, 0, 1797, {}},
  };
  // Offset 7 follows the size rule of offset 1: "Line4" takes 6 bytes with its NUL, so length 4
  // returns the number 6, length 5 is refused and length 6 returns the name. At offset 4 the 4
  // bytes are the text itself. A longer buffer is not filled up: 20 bytes at offset 5 return 16.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    r = Read(s, 700, c.offset, c.length);
    EXPECT_EQ(r.cmd, 2);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.data, c.data);
  }
  // With room for 32 bytes, offset 5 returns both 16-byte values back to back, so the change from
  // 0xAA to 0xBB lies between bytes 15 and 16.
  r = Read(s, 700, 5, 32);
  ASSERT_EQ(r.data.size(), 32u);
  EXPECT_EQ(r.data[15], 0xAA);
  EXPECT_EQ(r.data[16], 0xBB);
}

}  // namespace
