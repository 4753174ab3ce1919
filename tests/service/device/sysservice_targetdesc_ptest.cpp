// The target description document checked by xmllint: well-formed, and values with markup
// characters (device type, model, serial number, the tool's version text) come back unchanged
// from an XPath query.
#include <cstdio>

#include "TargetDescFixture.h"

using namespace systest;

namespace {

// Returns what the command prints to standard output, less one trailing newline. Text on standard
// error is seen only where the command itself adds 2>&1, as the xmllint checks that expect "" do.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    // A non-zero exit status is put in front of the output, so a command that fails silently still
    // differs from an expected "".
    if (pclose(p) != 0) out = "<failed> " + out;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using TargetDescXml = TargetDescTest;

TEST_F(TargetDescXml, MarkupInValuesIsEscaped) {
  std::vector<uint8_t> rec = MvSimBiosDefaultDeviceInfo();
  // Clears both 16-byte text fields, model at 4 and serial number at 20, so the shorter values
  // copied next are followed by NULs and not by rests of the default text.
  std::memset(&rec[4], 0, 32);
  std::memcpy(&rec[4], "A<B>&C\"'", 8);
  std::memcpy(&rec[20], "S&N<1>", 6);
  Bios(true, rec);
  Tool("MV/BSD: 14.1 <beta> & \"rc\"\n");
  s.SetDeviceType("Dev&<x>");
  std::string file = dir + "/desc.xml";
  {
    // The inner block closes the stream, which flushes the document to disk before xmllint opens
    // it.
    std::ofstream f(file);
    f << Desc();
  }
  EXPECT_EQ(Shell("xmllint --noout " + file + " 2>&1"), "");
  struct Case {
    const char* xpath;
    const char* value;
  } cases[] = {
      {"/MvTargetDesc/TargetType", "Dev&<x>-OS"},
      {"/MvTargetDesc/Hardware/Model", "A<B>&C\"'"},
      {"/MvTargetDesc/Hardware/SerialNo", "S&N<1>"},
      {"/MvTargetDesc/OsImage/ImageDevice", "A<B>&C\"'"},
      {"/MvTargetDesc/OsImage/ImageVersion", "14.1 <beta> & \"rc\""},
      {"count(/MvTargetDesc/*)", "5"},
  };
  for (const Case& c : cases) {
    std::string q = std::string("string(") + c.xpath + ")";
    // A count is already a plain number, so it is queried as it stands; the element paths are
    // wrapped in string() to get their unescaped text.
    if (std::strncmp(c.xpath, "count", 5) == 0) q = c.xpath;
    EXPECT_EQ(Shell("xmllint --xpath '" + q + "' " + file + " 2>&1"), c.value) << c.xpath;
  }
}

TEST_F(TargetDescXml, DocumentWithoutBiosIsWellFormed) {
  Bios(false);
  std::string file = dir + "/desc.xml";
  {
    std::ofstream f(file);
    f << Desc();
  }
  EXPECT_EQ(Shell("xmllint --noout " + file + " 2>&1"), "");
  EXPECT_EQ(Shell("xmllint --xpath 'string(/MvTargetDesc/Hardware/Date)' " + file), "0.0.00");
}

}  // namespace
