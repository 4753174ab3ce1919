// Registry services of port 10000 against a temporary registry: values set, read, enumerated
// and deleted through the index groups, key trees removed, and the registry file checked with
// xmllint after each change that is flushed.
#include <cstdio>

#include "SysServiceHarness.h"
#include "ams/RegistryTestRoot.h"
#include "sysutil/regpath/MorvRegHelpers.h"

using namespace systest;

namespace {

std::vector<uint8_t> Names(std::initializer_list<std::string> parts) {
  std::vector<uint8_t> v;
  for (const std::string& p : parts) {
    v.insert(v.end(), p.begin(), p.end());
    v.push_back(0);
  }
  return v;
}

void Append32(std::vector<uint8_t>& v, uint32_t x) {
  const auto* p = reinterpret_cast<const uint8_t*>(&x);
  v.insert(v.end(), p, p + 4);
}

class RegistryServices : public RegistryRoot {
 protected:
  void SetUp() override {
    RegistryRoot::SetUp();
    ASSERT_NE(RegistryEnableWriteAccess(), nullptr);
  }
  // Text of an XPath expression on the registry file, through xmllint.
  std::string XPath(const std::string& expr) {
    std::string cmd = "xmllint --xpath '" + expr + "' '" + File() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string ValueText(const std::string& keyPath, const std::string& name) {
    return XPath("string(/MvRegistry/Key[@Name=\"HKLM\"]" + keyPath + "/Value[@Name=\"" + name +
                 "\"])");
  }
  std::vector<uint8_t> SetRequest(const std::string& key, const std::string& name, uint32_t type,
                                  const std::vector<uint8_t>& data) {
    auto v = Names({key, name});
    Append32(v, type);
    v.insert(v.end(), data.begin(), data.end());
    return v;
  }
  TestService s;
};

const char kKey[] = "Software\\Test\\Sub";
const char kKeyXPath[] = "/Key[@Name=\"Software\"]/Key[@Name=\"Test\"]/Key[@Name=\"Sub\"]";

TEST_F(RegistryServices, SetReadAndDeleteValues) {
  EXPECT_EQ(
      Write(s, 200, 0, SetRequest(kKey, "Text", REG_SZ, Bytes(std::string("hello", 6)))).result,
      0u);
  std::vector<uint8_t> dw(4);
  uint32_t v = 0x1234;
  std::memcpy(dw.data(), &v, 4);
  EXPECT_EQ(Write(s, 200, 10, SetRequest(kKey, "Num", REG_DWORD, dw)).result, 0u);
  EXPECT_EQ(ValueText(kKeyXPath, "Text"), "hello");
  EXPECT_NE(ValueText(kKeyXPath, "Num"), "");

  // Read back: exact buffer, one byte short (3), absent key (1), absent value (2).
  auto r = ReadWrite(s, 200, 0, 6, Names({kKey, "Text"}));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, Bytes(std::string("hello", 6)));
  EXPECT_EQ(ReadWrite(s, 200, 0, 5, Names({kKey, "Text"})).result, 3u);
  EXPECT_EQ(ReadWrite(s, 200, 0, 16, Names({"Software\\Nope", "Text"})).result, 1u);
  EXPECT_EQ(ReadWrite(s, 200, 0, 16, Names({kKey, "Nope"})).result, 2u);
  // Malformed names.
  EXPECT_EQ(ReadWrite(s, 200, 0, 16, Bytes("Software")).result, 1798u);
  EXPECT_EQ(Write(s, 200, 0, Bytes(std::string("Software\0Text", 13))).result, 1798u);

  // Key and value name with only 3 bytes more: a delete.
  auto del = Names({kKey, "Text"});
  del.insert(del.end(), {1, 2, 3});
  EXPECT_EQ(Write(s, 200, 0, del).result, 0u);
  EXPECT_EQ(ValueText(kKeyXPath, "Text"), "");
  EXPECT_EQ(ReadWrite(s, 200, 0, 16, Names({kKey, "Text"})).result, 2u);
  // Deleting it again fails on the value (2); on a missing key on the key (1).
  EXPECT_EQ(Write(s, 200, 0, Names({kKey, "Text"})).result, 2u);
  EXPECT_EQ(Write(s, 200, 0, Names({"Software\\Nope", "Text"})).result, 1u);
}

TEST_F(RegistryServices, EnumerateSubkeysAndValues) {
  Write(s, 200, 0, SetRequest("Software\\Test\\A", "x", REG_SZ, Bytes(std::string("1", 2))));
  Write(s, 200, 0, SetRequest("Software\\Test\\Bb", "x", REG_SZ, Bytes(std::string("1", 2))));
  Write(s, 200, 0, SetRequest("Software\\Test", "Val", REG_BINARY, std::vector<uint8_t>{7, 8, 9}));

  auto key = Names({"Software\\Test"});
  std::vector<std::string> subkeys;
  for (uint32_t i = 0;; ++i) {
    auto r = ReadWrite(s, 200, i, 16, key);
    if (r.result == 1804u) break;
    ASSERT_EQ(r.result, 0u);
    subkeys.push_back(reinterpret_cast<const char*>(r.data.data()));
    ASSERT_LT(i, 10u);
  }
  EXPECT_EQ(subkeys, (std::vector<std::string>{"A", "Bb"}));
  // A name as long as the read length comes without its NUL.
  auto r = ReadWrite(s, 200, 1, 2, key);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.data, Bytes("Bb"));
  // A read length too short for the name: not found, as past the last subkey.
  EXPECT_EQ(ReadWrite(s, 200, 1, 1, key).result, 1804u);

  // Value enumeration, modes 1 to 3.
  r = ReadWrite(s, 200, 0x40000000, 64, key);
  EXPECT_EQ(r.result, 0u);
  std::vector<uint8_t> mode1 = Bytes(std::string("Val", 4));
  Append32(mode1, REG_BINARY);
  EXPECT_EQ(r.data, mode1);
  r = ReadWrite(s, 200, 0x80000000, 64, key);
  EXPECT_EQ(r.data, Bytes(std::string("Val", 4)));
  r = ReadWrite(s, 200, 0xC0000000, 64, key);
  std::vector<uint8_t> mode3 = mode1;
  mode3.insert(mode3.end(), {7, 8, 9});
  EXPECT_EQ(r.data, mode3);
  EXPECT_EQ(ReadWrite(s, 200, 0x80000000, 3, key).result, 1797u);
  EXPECT_EQ(ReadWrite(s, 200, 0x80000001, 64, key).result, 1804u);
}

TEST_F(RegistryServices, DeleteTreeAndFlush) {
  Write(s, 200, 0, SetRequest("Software\\Test\\A\\B", "x", REG_SZ, Bytes(std::string("1", 2))));
  EXPECT_NE(XPath("count(//Key[@Name=\"B\"])"), "0");
  auto req = Bytes(std::string("Software\\Test\\A", 16));
  auto trailing = req;
  trailing.push_back('x');
  EXPECT_EQ(Write(s, 206, 0, trailing).result, 1798u);
  EXPECT_EQ(Write(s, 206, 0, Bytes("Software\\Test\\A")).result, 1798u);
  EXPECT_EQ(Write(s, 206, 0, req).result, 0u);
  EXPECT_EQ(XPath("count(//Key[@Name=\"A\"])"), "0");
  EXPECT_EQ(Write(s, 206, 0, req).result, 1u);
  EXPECT_EQ(Write(s, 203, 0, {}).result, 0u);

  // 209 sets without flushing: the file does not have it yet, the registry does.
  Write(s, 209, 0, SetRequest(kKey, "Late", REG_SZ, Bytes(std::string("z", 2))));
  EXPECT_EQ(ValueText(kKeyXPath, "Late"), "");
  EXPECT_EQ(ReadWrite(s, 200, 0, 2, Names({kKey, "Late"})).data, Bytes(std::string("z", 2)));
  EXPECT_EQ(Write(s, 203, 0, {}).result, 0u);
  EXPECT_EQ(ValueText(kKeyXPath, "Late"), "z");
}

TEST_F(RegistryServices, PlaceholderExpansion) {
  auto req = [](const std::string& text) {
    std::vector<uint8_t> v(4, 0);
    v.insert(v.end(), text.begin(), text.end());
    return v;
  };
  // Plain text: 4-byte total, the text and its NUL.
  auto r = ReadWrite(s, 1400, 4, 64, req("abc"));
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data() + 4)), "abc");
  // Too small: only the total, so the caller can ask again.
  r = ReadWrite(s, 1400, 4, 4, req("%MV_BOOTPRJPATH%"));
  EXPECT_EQ(r.result, 0u);
  ASSERT_EQ(r.data.size(), 4u);
  uint32_t total = At<uint32_t>(r.data, 0);
  r = ReadWrite(s, 1400, 4, total, req("%MV_BOOTPRJPATH%"));
  ASSERT_EQ(r.data.size(), total);
  std::string expanded(reinterpret_cast<const char*>(r.data.data() + 4));
  EXPECT_EQ(expanded.find('%'), std::string::npos);
  EXPECT_EQ(expanded.size() + 5, total);
  // UTF-16: 2 x units + 6.
  std::u16string u = u"a\u00e9b";
  std::vector<uint8_t> w(4, 0);
  const auto* p = reinterpret_cast<const uint8_t*>(u.data());
  w.insert(w.end(), p, p + 2 * u.size());
  r = ReadWrite(s, 1400, 3, 64, w);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(At<uint32_t>(r.data, 0), 12u);
  EXPECT_EQ(At<uint16_t>(r.data, 6), 0x00e9);
  EXPECT_EQ(At<uint16_t>(r.data, 10), 0);
}

}  // namespace
