// The ".reg" importer: a fixture in 8-bit and UTF-16LE form, the format's failures with their
// messages, the directory import and the daemon's start-up import.
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/registry/MvRegImport.h"

using namespace reg_file_import;

namespace {

// Feeds ".reg" text to the importer and checks the result code, the log and what the registry
// holds afterwards. Log text arrives through the CaptureLog callback, which gets text and length
// but no context pointer, so it collects in this global. SetUp empties it and installs the
// callback before a test imports anything. Tests either load one file through Parse or fill a
// directory and import it with SetRegValue as the receiver, and ExpectImported is the common check
// for the fixture in both encodings and at start-up.
std::string gLog;
void CaptureLog(const char* text, size_t len) { gLog.append(text, len); }
void Quiet(const char*, size_t) {}

// Binary mode keeps the line ends as they are in the file. A file that cannot be opened gives an
// empty string, so the failure shows up later, in the import.
std::string Fixture() {
  std::ifstream in(std::string(MV_SOURCE_DIR) + "/tests/service/data/sample.reg", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// UTF-8 text to UTF-16LE with byte-order mark, as the Windows registry editor saves it.
std::string ToUtf16(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    uint32_t c = static_cast<uint8_t>(utf8[i]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // Keeps the payload bits of the lead byte: five, four or three for one, two or three following
    // bytes. For C3 BC the mask is 1F, which leaves 3, and the next byte adds 3C, giving FC, the
    // code of u with umlaut.
    if (extra) c &= 0x3F >> extra;
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<uint8_t>(utf8[i + k]) & 0x3F);
    i += 1 + extra;
    auto unit = [&](uint32_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    if (c >= 0x10000) {
      // Codes above FFFF become a surrogate pair: 1F600 less 10000 is F600, which splits into D83D
      // and DE00.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

class RegImport : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    MvRegistrySetTraceOutput(Quiet);
    gLog.clear();
    set_log_output(CaptureLog);
    // Reset for each test, because a test that switches verbose logging on does not switch it off
    // again.
    enable_verbose_logging(false);
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  void TearDown() override {
    set_log_output(nullptr);
    MvRegistrySetTraceOutput(nullptr);
    RegistryRoot::TearDown();
  }
  // Can be called repeatedly: mkdir fails when the directory exists, and that result is ignored.
  // The path ends in a slash, so file names are appended directly.
  std::string Dir() {
    std::string d = root + "/regs/";
    mkdir(d.c_str(), 0755);
    return d;
  }
  // The unload also runs after a failed load, so it has to accept what such a load leaves in f.
  int Parse(const std::string& text) {
    std::string p = Dir() + "t.reg";
    WriteFile(p, text);
    reg_file* f = nullptr;
    int rc = load_parse_reg_file(p.c_str(), f);
    unload_reg_file(f);
    return rc;
  }
  void ExpectImported() {
    CMvOsRegKey k;
    ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0, 0, &k),
              0);
    EXPECT_EQ(QueryString(k, "Path"), "C:\\Program Files\\Mv");
    EXPECT_EQ(QueryString(k, "Quote"), "say \"hi\"; now");
    EXPECT_EQ(QueryString(k, "Eq"), "a=b");
    EXPECT_EQ(QueryString(k, "Empty"), "");
    EXPECT_EQ(QueryString(k, "Raw"), "hex(2):41,00");
    // The literal is split because "e" is a hex digit and would otherwise be read as part of the
    // escape before it.
    EXPECT_EQ(QueryString(k, "Text"),
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    EXPECT_EQ(QueryDword(k, "Count"), 10u);
    EXPECT_EQ(QueryDword(k, "RunAsDevice"), 1u) << "existing values of the key stay";
    BYTE blob[8];
    DWORD size = sizeof(blob), type = 0;
    ASSERT_EQ(OsRegQueryValueExA(k, "Blob", nullptr, &type, blob, &size), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(blob), size), "\x01\x02\x03\x0a\x0b\xff");
    CMvOsRegKey last;
    ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Imported", 0, 0, &last), 0);
    EXPECT_EQ(QueryString(last, "Last"), "yes");
    CMvOsRegKey none;
    // The fixture has this key under HKEY_CURRENT_USER, so it must not turn up under the local
    // machine root.
    EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Elsewhere", 0, 0, &none), 2);
    // Written through to the file.
    EXPECT_EQ(FileValue("//Key[@Name='Imported']", "Last"), "yes");
  }
};

TEST_F(RegImport, FixtureIn8BitText) {
  WriteFile(Dir() + "sample.reg", Fixture());
  EXPECT_EQ(import_reg_files_from_directory(Dir().c_str(), SetRegValue, nullptr), 0) << gLog;
  ExpectImported();
}

TEST_F(RegImport, FixtureInUtf16) {
  WriteFile(Dir() + "sample.reg", ToUtf16(Fixture()));
  EXPECT_EQ(import_reg_files_from_directory(Dir().c_str(), SetRegValue, nullptr), 0) << gLog;
  ExpectImported();
}

TEST_F(RegImport, EnumeratesValuesInFileOrder) {
  std::string p = Dir() + "x.reg";
  WriteFile(p, Fixture());
  enable_verbose_logging(true);
  reg_file* f = nullptr;
  ASSERT_EQ(load_parse_reg_file(p.c_str(), f), 0);
  EXPECT_NE(gLog.find("Loading reg file " + p + ". \n"), std::string::npos);
  EXPECT_NE(gLog.find("value name: Count value type: DW value: 10 \n"), std::string::npos);
  EXPECT_NE(gLog.find("value type: BIN value: 01 02 03 0a 0b ff \n"), std::string::npos);
  std::vector<std::string> names;
  // True starts at the first value and false continues from the last position. The caller owns the
  // returned record and deletes it, after its texts have been copied.
  for (reg_value_data* v = enum_reg_values(f, true); v; v = enum_reg_values(f, false)) {
    names.push_back(std::string(v->root) + "|" + v->key_path + "|" + v->value_name);
    delete v;
  }
  ASSERT_EQ(names.size(), 10u);
  // The key path keeps the spelling of the file. ExpectImported opens the same key as "Software",
  // so the registry matches names without regard to case.
  EXPECT_EQ(names[0], "HKEY_LOCAL_MACHINE|SOFTWARE\\Dranholm\\Morvane3\\System|Path");
  EXPECT_EQ(names[8], "HKEY_CURRENT_USER|Software\\Elsewhere|Skipped");
  reg_value_data* again = enum_reg_values(f, true);
  ASSERT_NE(again, nullptr);
  EXPECT_STREQ(again->value_name, "Path");
  delete again;
  unload_reg_file(f);
  EXPECT_EQ(get_hkey_for_root_key("HKEY_CLASSES_ROOT\\x"), HKEY_CLASSES_ROOT);
  EXPECT_EQ(get_hkey_for_root_key("HKEY_USERS\\x"), nullptr);
}

TEST_F(RegImport, FormatFailures) {
  const std::string id = "Windows Registry Editor Version 5.00\r\n";
  const std::string hdr = "[HKEY_LOCAL_MACHINE\\Software\\T]\r\n";
  // Result -1 is for an encoding that is not recognised, -2 for text that does not parse. An empty
  // message is found in whatever was logged, so the two rows with 0 test the code alone. They also
  // mark limits: a key without values passes when another key follows, but not at the end of the
  // file, and an "@" line passes only after a named value.
  struct Case {
    std::string text;
    int rc;
    const char* message;
  } cases[] = {
      {"\x01binary", -1, "MvRegImport: Error invalid file encoding in file "},
      {std::string("\xFF\xFE\x52\x00", 4), -1, "invalid file encoding"},
      {"REGEDIT4\r\n" + hdr + "\"a\"=\"b\"\r\n", -2,
       "MvRegImport: Error -4, invalid windows registry file id.\n"},
      {id + "\"a\"=\"b\"\r\n", -2, "MvRegImport: Error -5 locating first registry key.\n"},
      {id + hdr + "\"a\"=dword:123456789\r\n", -2, "to much hexadecimal digits.\n"},
      {id + hdr + "\"a\"=dword:12g4\r\n", -2, "unknown character in hexadecimal number.\n"},
      {id + hdr + "\"a\"=dword:\r\n", -2, "no characters read for hexadecimal number.\n"},
      {id + hdr + "\"a\"=dword:1 x\r\n", -2, "unknown character near end of line.\n"},
      {id + hdr + "\"a\"=\r\n", -2, "Parsing error, invalid entry line!\n"},
      {id + hdr + "\"a\"=\"open\r\n", -2, "Parsing error, invalid entry line!\n"},
      {id + hdr + "@=\"x\"\r\n\"a\"=\"b\"\r\n", -2, "Parsing error, invalid entry line!\n"},
      {id + hdr + "\"a\"=\"b\"\r\n" + hdr, -2, "MvRegImport: Error -6 parsing registry keys.\n"},
      {id + hdr + "\"a\"=hex:\r\n", 0, ""},
      {id + hdr + hdr + "\"a\"=\"b\"\r\n@=\"ignored\"\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    // Several rows expect the same message, so text left by an earlier row could satisfy a later
    // one.
    gLog.clear();
    EXPECT_EQ(Parse(c.text), c.rc) << c.text;
    EXPECT_NE(gLog.find(c.message), std::string::npos) << c.text << "\nlog: " << gLog;
  }
}

TEST_F(RegImport, DirectoryImportStopsAtTheFirstBadFile) {
  const std::string id = "Windows Registry Editor Version 5.00\r\n";
  std::string d = Dir();
  WriteFile(d + "a.reg", id + "[HKEY_LOCAL_MACHINE\\Software\\A]\r\n\"v\"=\"1\"\r\n");
  // This key has no value, so the file fails to parse. What a.reg brought in stays, and c.reg is
  // not reached: files are taken in name order without a rollback.
  WriteFile(d + "b.reg", id + "[HKEY_LOCAL_MACHINE\\Software\\B]\r\n");
  WriteFile(d + "c.reg", id + "[HKEY_LOCAL_MACHINE\\Software\\C]\r\n\"v\"=\"1\"\r\n");
  WriteFile(d + "d.txt", "not a reg file");
  mkdir((d + "sub.reg").c_str(), 0755);
  std::vector<std::string> names;
  for (const char* n = enum_reg_file_names(d.c_str(), true); n;
       n = enum_reg_file_names(d.c_str(), false))
    names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a.reg", "b.reg", "c.reg"}));
  EXPECT_EQ(import_reg_files_from_directory(d.c_str(), SetRegValue, nullptr), -2);
  CMvOsRegKey k;
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\A", 0, 0, &k), 0);
  CMvOsRegKey b, c;
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\B", 0, 0, &b), 2);
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\C", 0, 0, &c), 2);
}

TEST_F(RegImport, StartUpImportFromTheTargetDirectory) {
  std::string target;
  ASSERT_TRUE(MorvReg::ReadRegPath(target, eMorvRegTargetPath, false));
  std::filesystem::create_directories(target + "RegFiles");
  WriteFile(target + "RegFiles/sample.reg", Fixture());
  set_log_output(Quiet);
  EXPECT_EQ(ImportAdditionalRegFiles(), 0);
  ExpectImported();
}

// An 8-bit file from a tool writing its ANSI code page: the string that is not UTF-8 is refused
// by the registry and named in the log, the import says it failed, and the byte never reaches
// the registry file.
TEST_F(RegImport, StringTheRegistryRefusesIsReportedNotWritten) {
  std::string target;
  ASSERT_TRUE(MorvReg::ReadRegPath(target, eMorvRegTargetPath, false));
  std::filesystem::create_directories(target + "RegFiles");
  WriteFile(target + "RegFiles/ansi.reg",
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Ansi]\r\n"
            "\"Owner\"=\"M\xFCller\"\r\n");
  // The daemon's import reports on standard output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(ImportAdditionalRegFiles(), 2);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Error 87 setting value 'Owner' of key 'Software\\Ansi'"), std::string::npos)
      << out;
  HKEY k = nullptr;
  // The key itself may or may not have been created; what counts is that the refused value is
  // absent. The raw handle is closed by hand.
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Ansi", 0, KEY_READ, &k) == 0) {
    EXPECT_EQ(OsRegQueryValueExA(k, "Owner", nullptr, nullptr, nullptr, nullptr), 2);
    OsRegCloseKey(k);
  }
  ASSERT_EQ(OsRegFlushKey(HKEY_LOCAL_MACHINE), 0);
  // The byte FC does not occur in valid UTF-8, so the whole file can be searched for it without a
  // false match.
  EXPECT_EQ(ReadFile(File()).find('\xFC'), std::string::npos);
}

TEST_F(RegImport, LongMessagesAreCutWithANotice) {
  std::string big(2000, 'x');
  log("%s", big.c_str());
  // Of the 2000 characters 1023 are kept, which leaves one of the 1024 for the NUL; the notice
  // follows.
  EXPECT_EQ(gLog.size(), 1023u + strlen("Previous message truncated to 1024 characters.\n"));
  EXPECT_NE(gLog.find("Previous message truncated to 1024 characters.\n"), std::string::npos);
}

}  // namespace
