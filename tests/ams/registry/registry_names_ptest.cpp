// Names that the registry file cannot hold: keys and values whose names are not well-formed UTF-8
// (or name characters XML excludes) are refused with 87 and nothing is created, so the file stays
// well-formed for any other reader (xmllint) and reads back; names of an older file written
// before such names were refused still open and update. String data follows the same rule: what
// is answered 0 reads back byte for byte after a reload, anything else is refused with 87.
#include <cstring>
#include <string>
#include <vector>

#include "ams/RegistryTestRoot.h"

namespace {

class RegistryNames : public RegistryRoot {
 protected:
  LONG SetSz(HKEY k, const char* name, const char* text) {
    return OsRegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                            static_cast<DWORD>(strlen(text) + 1));
  }
  bool WellFormed() { return system(("xmllint --noout '" + File() + "'").c_str()) == 0; }
};

TEST_F(RegistryNames, NamesTheFileCannotHoldAreRefused) {
  RegistryEnableWriteAccess();
  HKEY k = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\N", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
            0);
  // Well-formed names in any script are kept as they are.
  ASSERT_EQ(SetSz(k,
                  "Gr\xC3\xB6\xC3\x9F"
                  "e \xE2\x82\xAC \xF0\x9F\x98\x80",
                  "ok"),
            0);
  const char* bad[] = {
      "latin1 \xF6",        // a Latin-1 byte
      "cut \xC3",           // a sequence cut by the end
      "lone \x80 byte",     // a continuation byte without a lead
      "overlong \xC0\xAF",  // "/" in two bytes
      "surrogate \xED\xA0\x80",
      "beyond \xF4\x90\x80\x80",
      "non-character \xEF\xBF\xBF",
  };
  for (const char* name : bad) {
    EXPECT_EQ(SetSz(k, name, "x"), 87) << name;
    EXPECT_EQ(OsRegQueryValueExA(k, name, nullptr, nullptr, nullptr, nullptr), 2) << name;
    std::string sub = std::string("Software\\N\\") + name;
    HKEY child = nullptr;
    EXPECT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &child, nullptr),
              87)
        << name;
    EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), 0, KEY_READ, &child), 2) << name;
  }
  ASSERT_EQ(OsRegFlushKey(k), 0);
  OsRegCloseKey(k);
  EXPECT_TRUE(WellFormed()) << ReadFile(File());

  // The file reads back, with the well-formed name as it was written.
  RegistryReInit();
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\N", 0, KEY_READ, &k), 0);
  EXPECT_EQ(QueryString(k,
                        "Gr\xC3\xB6\xC3\x9F"
                        "e \xE2\x82\xAC \xF0\x9F\x98\x80"),
            "ok");
  OsRegCloseKey(k);
}

// Strings and names with bytes that are not UTF-8, or with control characters that the writer
// leaves out (or, for a carriage return, that the reader turns into a line feed): each set is
// refused, or its value reads back after a reload exactly as it was set, and the file stays XML.
TEST_F(RegistryNames, StringsAreStoredAsAnsweredOrRefused) {
  RegistryEnableWriteAccess();
  HKEY k = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\S", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
            0);
  struct Case {
    const char* name;
    DWORD type;
    std::string data;  // as handed to the set, its NULs included
    LONG want;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"bom", REG_SZ, "\xFF\xFE"s + '\0', 87},
      {"ansi", REG_SZ, "M\xFCller"s + '\0', 87},
      {"ansi expand", REG_EXPAND_SZ, "M\xFCller"s + '\0', 87},
      {"control", REG_SZ, "x\x01y"s + '\0', 87},
      {"carriage return", REG_SZ, "a\r\nb"s + '\0', 87},
      {"multi ansi", REG_MULTI_SZ, "ok\0M\xFCller\0\0"s, 87},
      {"x\x01y", REG_SZ, "v"s + '\0', 87},
      {"utf-8", REG_SZ, "M\xC3\xBCller \xE2\x82\xAC"s + '\0', 0},
      {"lines", REG_SZ, "a\tb\nc"s + '\0', 0},
      {"multi utf-8", REG_MULTI_SZ, "M\xC3\xBCller\0b\tc\0\0"s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OsRegSetValueExA(k, c.name, 0, c.type, reinterpret_cast<const BYTE*>(c.data.data()),
                               static_cast<DWORD>(c.data.size())),
              c.want);
  }
  // A name with a control character is refused for keys too, and a refused string leaves the
  // value it would replace as it was.
  HKEY child = nullptr;
  EXPECT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\S\\x\x01y", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &child, nullptr),
            87);
  EXPECT_EQ(SetSz(k, "utf-8", "\xFF\xFE"), 87);
  ASSERT_EQ(OsRegFlushKey(k), 0);
  OsRegCloseKey(k);
  EXPECT_TRUE(WellFormed()) << ReadFile(File());

  RegistryReInit();
  ASSERT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\S", 0, KEY_READ, &k), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buf(64);
    DWORD type = 0, size = static_cast<DWORD>(buf.size());
    LONG rc = OsRegQueryValueExA(k, c.name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                                 &size);
    if (c.want != 0) {
      EXPECT_EQ(rc, 2);
      continue;
    }
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(std::string(buf.data(), size), c.data);
  }
  OsRegCloseKey(k);
  EXPECT_EQ(OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\S\\x\x01y", 0, KEY_READ, &child), 2);
}

TEST_F(RegistryNames, NamesOfAnOlderFileStillOpenAndUpdate) {
  WriteFile(File(),
            "<MvRegistry><Key Name=\"HKLM\"><Key Name=\"old\xF6\">"
            "<Value Name=\"v\xF6\" Type=\"SZ\">a</Value></Key></Key></MvRegistry>");
  RegistryEnableWriteAccess();
  HKEY k = nullptr;
  ASSERT_EQ(OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "old\xF6", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &k, nullptr),
            0);
  EXPECT_EQ(QueryString(k, "v\xF6"), "a");
  EXPECT_EQ(SetSz(k, "v\xF6", "b"), 0);
  EXPECT_EQ(QueryString(k, "v\xF6"), "b");
  EXPECT_EQ(SetSz(k, "w\xF6", "c"), 87);  // no new one beside it
  OsRegCloseKey(k);
}

}  // namespace
