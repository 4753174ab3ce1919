// JSON key/value stream: the writer's exact text, round trips, and the pull reader's rules on
// keys, conversions, null, skipping and bounded payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "JsonTokenTrace.h"
#include "StreamTestUtil.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/streams/MvRapidJson.h"

using namespace MvEventLoggerCommon;
using MvTest::kGuid;
using MvTest::WriteJson;

namespace {

using Reader = MvTest::ExactReader<MvJsonStreamReader>;

}  // namespace

TEST(JsonStream, WriterText) {
  EXPECT_EQ(WriteJson([](IMvStreamWriter& w) {
              w.StartObject();
              w.Key("a"), w.Value(uint8_t{5});
              w.Key("g"), w.Value(kGuid);
              w.EndObject();
            }),
            std::string("{\"a\":5,\"g\":\"{0CE05B06-7004-4B2E-9849-A9DE40B03EAA}\"}", 52) + '\0');

  struct Case {
    std::function<void(IMvStreamWriter&)> write;
    const char* text;
  } cases[] = {
      {[](IMvStreamWriter& w) { w.Value(0.1f); }, "0.10000000149011612"},
      {[](IMvStreamWriter& w) { w.Value(2.0); }, "2.0"},
      {[](IMvStreamWriter& w) { w.Value(0.0); }, "0.0"},
      {[](IMvStreamWriter& w) { w.Value(std::nan("")); }, "null"},
      {[](IMvStreamWriter& w) { w.Value(-std::numeric_limits<double>::infinity()); }, "null"},
      {[](IMvStreamWriter& w) { w.Value("abc", 3); }, "\"YWJj\""},
      {[](IMvStreamWriter& w) { w.Value("", 0); }, "\"\""},
      {[](IMvStreamWriter& w) { w.Value("q\"\\\n"); }, "\"q\\\"\\\\\\n\""},
      {[](IMvStreamWriter& w) { w.Value(int8_t{-5}); }, "-5"},
      {[](IMvStreamWriter& w) { w.Value(uint64_t{18446744073709551615ull}); },
       "18446744073709551615"},
      {[](IMvStreamWriter& w) {
         w.StartArray(), w.Value(true), w.Value(false), w.StartObject(), w.EndObject(),
             w.EndArray();
       },
       "[true,false,{}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteJson(c.write), std::string(c.text) + '\0');

  // An end without a start writes nothing.
  EXPECT_EQ(WriteJson([](IMvStreamWriter& w) { w.EndObject(), w.EndArray(); }),
            std::string(1, '\0'));
}

TEST(JsonStream, KeysConsumeAndRepeatedMismatchIsAnError) {
  Reader in("{\"b\":1}");
  ASSERT_TRUE(in.r.StartObject());
  EXPECT_FALSE(in.r.IsNextKey("a"));  // consumes the key b
  EXPECT_FALSE(in.r.IsNextKey("b"));  // the value is pending
  EXPECT_FALSE(in.r.HasError());
  EXPECT_FALSE(in.r.IsNextKey("b"));
  EXPECT_TRUE(in.r.HasError());

  Reader again("{\"b\":1}");
  ASSERT_TRUE(again.r.StartObject());
  EXPECT_EQ(again.r.GetKey(), "");
  ASSERT_TRUE(again.r.ReadKey());
  EXPECT_FALSE(again.r.IsKey("a"));
  EXPECT_TRUE(again.r.IsKey("b"));
  EXPECT_FALSE(again.r.IsKey("bb"));
  uint8_t v = 0;
  EXPECT_TRUE(again.r.Value(v));
  EXPECT_TRUE(again.r.IsKey("b"));  // the key text stays
  EXPECT_TRUE(again.r.EndObject());
  EXPECT_FALSE(again.r.HasError());

  Reader pending("{\"k\":1}");
  ASSERT_TRUE(pending.r.StartObject());
  EXPECT_FALSE(pending.r.EndObject());  // leaves the key pending
  EXPECT_EQ(pending.r.GetKey(), "k");
}

TEST(JsonStream, ValuesConvertPerRequestedType) {
  Reader in("[\"12\",12,300,2.5,\"x\"]");
  IMvStreamReader& r = in.r;
  int32_t i = 0;
  std::string t;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  double d = 0;
  ASSERT_TRUE(r.StartArray());
  EXPECT_TRUE(r.Value(i));
  EXPECT_EQ(i, 12);
  EXPECT_TRUE(r.Value(t));
  EXPECT_EQ(t, "12");
  EXPECT_FALSE(r.Value(u8));
  EXPECT_TRUE(r.Value(u16));
  EXPECT_EQ(u16, 300);
  // Different types are fresh questions; the same type twice is an error.
  EXPECT_FALSE(r.Value(i));
  EXPECT_FALSE(r.Value(u8));
  EXPECT_TRUE(r.Value(d));
  EXPECT_EQ(d, 2.5);
  EXPECT_FALSE(r.Value(i));
  EXPECT_FALSE(r.HasError());
  EXPECT_FALSE(r.Value(i));
  EXPECT_TRUE(r.HasError());
}

TEST(JsonStream, NullIsAParseErrorUnlessSkipped) {
  Reader in("{\"a\":null,\"b\":2}");
  int32_t v = 0;
  ASSERT_TRUE(in.r.StartObject());
  ASSERT_TRUE(in.r.ReadKey());
  EXPECT_FALSE(in.r.Value(v));
  EXPECT_TRUE(in.r.HasError());

  Reader skip("{\"a\":null,\"b\":2}");
  ASSERT_TRUE(skip.r.StartObject());
  ASSERT_TRUE(skip.r.ReadKey());
  EXPECT_TRUE(skip.r.SkipValue());
  EXPECT_TRUE(skip.r.IsNextKey("b") && skip.r.Value(v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(skip.r.EndObject());

  // What the writer makes of NaN cannot be read back as a number.
  std::string s = WriteJson([](IMvStreamWriter& w) { w.Value(std::nan("")); });
  Reader nan(s);
  double d;
  EXPECT_FALSE(nan.r.Value(d));
  EXPECT_TRUE(nan.r.HasError());
}

TEST(JsonStream, SkipAndReadUntilEndObject) {
  const char* text = "{\"n\":{\"x\":[1,{}],\"y\":null},\"z\":true}";
  Reader in(text);
  ASSERT_TRUE(in.r.StartObject());
  EXPECT_TRUE(in.r.ReadUntilEndObject());
  EXPECT_FALSE(in.r.ReadUntilEndObject());  // the root is closed

  Reader skip(text);
  bool z = false;
  ASSERT_TRUE(skip.r.StartObject());
  EXPECT_TRUE(skip.r.IsNextKey("n"));
  EXPECT_TRUE(skip.r.SkipValue());
  EXPECT_TRUE(skip.r.IsNextKey("z") && skip.r.Value(z) && z);
  EXPECT_TRUE(skip.r.EndObject());
  EXPECT_FALSE(skip.r.HasError());
}

TEST(JsonStream, BlobsAndBadBase64) {
  struct Case {
    const char* json;
    std::string bytes;
  } cases[] = {{"\"YWJj\"", "abc"}, {"\"YW==\"", "a"}, {"\"YW=\"", ""}, {"\"Y===\"", ""},
               {"\"YW J\"", ""},    {"\"\"", ""},      {"12", ""}};
  for (const Case& c : cases) {
    Reader in(c.json);
    void* p = nullptr;
    size_t n = 99;
    ASSERT_TRUE(in.r.Value(&p, n)) << c.json;
    EXPECT_EQ(std::string(static_cast<char*>(p), n), c.bytes) << c.json;
    std::free(p);
  }
}

TEST(JsonStream, PayloadBoundsAndMalformedText) {
  // The text ends at the first 0 byte inside the payload; what follows is not read.
  {
    Reader in(std::string("{}\0garbage", 10));
    EXPECT_TRUE(in.r.StartObject() && in.r.EndObject());
    EXPECT_FALSE(in.r.HasError());
  }
  // Without a 0 byte the text ends at the payload's last byte.
  {
    Reader in("[1,2]");
    int32_t a, b;
    EXPECT_TRUE(in.r.StartArray() && in.r.Value(a) && in.r.Value(b) && in.r.EndArray());
    EXPECT_FALSE(in.r.HasError());
  }
  // Malformed texts: the tokens before the fault are delivered, then the error stays.
  struct Case {
    const char* text;
    int goodTokens;
  } cases[] = {{"[1,2", 3},  {"[1,}", 2}, {"{\"a\" 1}", 2}, {"[1] x", 3}, {"", 0},
               {"[nan]", 1}, {"[1,]", 2}, {"/*c*/[]", 0},   {"['a']", 1}};
  for (const Case& c : cases) {
    Reader in(c.text);
    int n = 0;
    while (in.r.StartArray() || in.r.StartObject() || in.r.ReadKey() || in.r.SkipValue() ||
           in.r.EndArray() || in.r.EndObject())
      ++n;
    EXPECT_TRUE(in.r.HasError()) << c.text;
    EXPECT_EQ(n, c.goodTokens) << c.text;
  }
  // A deeply nested text neither overflows the stack nor confuses the reader.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Reader in(deep);
  EXPECT_TRUE(in.r.StartArray());
  EXPECT_TRUE(in.r.SkipValue());  // skips the one element: the nested arrays
  EXPECT_TRUE(in.r.EndArray());
  EXPECT_FALSE(in.r.HasError());
}

// Keys and strings are read as decoded, whether they held escapes or not: escaped quotes and
// backslashes next to the quotes, \u escapes, empty texts.
TEST(JsonStream, KeysAndStringsWithAndWithoutEscapes) {
  Reader in(R"({"plain":"text","a\"b":"x\\","\u0041":"\"","":"","k":"\\\"","q\"":"\"q"})");
  struct Member {
    const char* key;
    const char* value;
  } expected[] = {{"plain", "text"}, {"a\"b", "x\\"}, {"A", "\""},
                  {"", ""},          {"k", "\\\""},   {"q\"", "\"q"}};
  ASSERT_TRUE(in.r.StartObject());
  for (const Member& m : expected) {
    SCOPED_TRACE(m.key);
    ASSERT_TRUE(in.r.ReadKey());
    EXPECT_TRUE(in.r.IsKey(m.key));
    std::string v;
    ASSERT_TRUE(in.r.Value(v));
    EXPECT_EQ(v, m.value);
  }
  EXPECT_TRUE(in.r.EndObject());
  EXPECT_FALSE(in.r.HasError());
}

// The tokeniser hands out, one at a time, exactly the tokens that RapidJSON's iterative reader
// reports for the whole text, and fails where it fails: valid texts of every token kind and
// number class, and malformed ones that break off at every kind of position. Each text is read
// as a bounded payload, 0-terminated, and 0-terminated with bytes after the terminator.
TEST(JsonStream, TokensAsRapidJsonReadsThem) {
  const char* texts[] = {
      // Valid texts.
      R"({"a":1,"b":[true,false,null,-0,0,-2147483648,-2147483649,2147483647,4294967295,)"
      R"(4294967296,-9223372036854775808,-9223372036854775809,18446744073709551615,)"
      R"(18446744073709551616,1.5,1e3,-1E-3,0.1,2.0,1e-320,123456789012345678901234567890]})",
      " \t\r\n[ [ ] , { } , [ { \"k\" : { } } ] ] \n",
      R"(["a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\ud83d\ude00", "", "\u0000x", "plain"])",
      R"({"k\"1":{"x\"y":1,"":""},"\u00e9":"t\u00e9xt","q":"a\\"})",
      "123",
      "-1.5e+7",
      "\"x\"",
      "true",
      "null",
      "[[[[[[[[1]]]]]]]]",
      // Malformed texts.
      "",
      "   ",
      "[1,2",
      "[1,}",
      "{\"a\" 1}",
      "[1] x",
      "[nan]",
      "[1,]",
      "{\"a\":1,}",
      "/*c*/[]",
      "['a']",
      "[01]",
      "[1.]",
      "[-]",
      "[1e]",
      "[1e400]",
      "{1:2}",
      "{\"a\":}",
      "{\"a\"::1}",
      "[,1]",
      "]",
      "}",
      "[}",
      "{]",
      "\"abc",
      "[\"a\x01\"]",
      "[\"\\uD800\"]",
      "[\"\\uD800\\u0041\"]",
      "[\"\\u12\"]",
      "[\"\\q\"]",
      "[tru]",
      "[truex]",
      "[nul]",
      "[1 2]",
      "{\"a\":1 \"b\":2}",
      "1 2",
      "[[[",
      "\"a\":1",
      "{\"a\":1}}",
      "{\"a\":[1,{\"b\":null}],\"c\"",
      "[1]\t\n ",
      "[\"\xC3\xA9\xFF\"]",
  };
  for (const char* text : texts) {
    std::string s(text);
    std::string forms[] = {s, s + '\0', s + std::string("\0[9]", 4)};
    for (const std::string& form : forms) {
      SCOPED_TRACE(::testing::Message() << "text " << text << ", payload of " << form.size());
      std::vector<char> payload(form.begin(), form.end());
      MvTest::JsonTrace expected = MvTest::RapidJsonTrace(payload.data(), payload.size());
      MvTest::JsonTrace got = MvTest::TokeniserTrace(payload.data(), payload.size());
      EXPECT_EQ(got.tokens, expected.tokens);
      EXPECT_EQ(got.failed, expected.failed);
    }
  }
}

// The key read last stays what it was while keys inside skipped values pass by, escaped or not,
// and a pending escaped key is reported decoded.
TEST(JsonStream, KeyTextSurvivesSkippedKeys) {
  Reader in(R"({"k\"1":{"x\"y":{"a":1}},"z\"":[{"w\"":2}],"e":3})");
  ASSERT_TRUE(in.r.StartObject());
  EXPECT_EQ(in.r.GetKey(), "");
  EXPECT_FALSE(in.r.EndObject());  // leaves the key pending
  EXPECT_EQ(in.r.GetKey(), "k\"1");
  ASSERT_TRUE(in.r.ReadKey());
  ASSERT_TRUE(in.r.SkipValue());
  EXPECT_TRUE(in.r.IsKey("k\"1"));
  ASSERT_TRUE(in.r.ReadKey());
  EXPECT_TRUE(in.r.IsKey("z\""));
  ASSERT_TRUE(in.r.StartArray());
  ASSERT_TRUE(in.r.StartObject());
  EXPECT_TRUE(in.r.ReadUntilEndObject());
  EXPECT_TRUE(in.r.IsKey("z\""));
  EXPECT_TRUE(in.r.EndArray());
  uint8_t e = 0;
  EXPECT_TRUE(in.r.IsNextKey("e") && in.r.Value(e) && e == 3);
  EXPECT_TRUE(in.r.EndObject());
  EXPECT_FALSE(in.r.HasError());
}

// The writer's text is RapidJSON's plain Writer's, character for character: strings holding
// every byte value at every position within and around a run of eight plain characters, and
// numbers at the limits of every type.
TEST(JsonStream, WriterTextIsRapidJsonWritersText) {
  std::vector<std::string> strings = {"", "plain key", std::string(100, 'x')};
  for (int c = 1; c < 256; ++c)
    for (size_t at : {0, 1, 7, 8, 9, 15, 16, 17}) {
      std::string s(at + 3, 'a');
      s[at] = static_cast<char>(c);
      strings.push_back(s);
    }
  const double doubles[] = {
      0.1,           2.0,      0.0,    -0.0, 1e-300, 5e-324, 1.7976931348623157e308,
      123456789.125, -3.25e21, 1.0 / 3};
  auto write = [&](auto& w, auto text, auto key) {
    w.StartArray();
    for (const std::string& s : strings) text(w, s);
    w.StartObject();
    key(w, "k\"\x01");
    w.Int(std::numeric_limits<int32_t>::min());
    key(w, "u");
    w.Uint(std::numeric_limits<uint32_t>::max());
    key(w, "l");
    w.Int64(std::numeric_limits<int64_t>::min());
    key(w, "m");
    w.Uint64(std::numeric_limits<uint64_t>::max());
    w.EndObject();
    for (double d : doubles) w.Double(d);
    w.Int(0), w.Uint(0), w.Int64(-1), w.Uint64(10);
    w.EndArray();
  };
  MvJsonStringBuffer sb;
  MvJsonWriter<MvJsonStringBuffer> plain(sb);
  write(
      plain, [](auto& w, const std::string& s) { w.String(s.data(), s.size()); },
      [](auto& w, const char* k) { w.Key(k); });
  std::string expected(sb.GetString(), sb.GetSize());

  struct Adapter {  // RapidJSON's calls on the stream writer
    IMvStreamWriter& w;
    void StartArray() { w.StartArray(); }
    void EndArray() { w.EndArray(); }
    void StartObject() { w.StartObject(); }
    void EndObject() { w.EndObject(); }
    void Int(int32_t v) { w.Value(v); }
    void Uint(uint32_t v) { w.Value(v); }
    void Int64(int64_t v) { w.Value(v); }
    void Uint64(uint64_t v) { w.Value(v); }
    void Double(double v) { w.Value(v); }
  };
  std::string got = WriteJson([&](IMvStreamWriter& w) {
    Adapter a{w};
    write(
        a, [](Adapter& a, const std::string& s) { a.w.Value(s.c_str()); },
        [](Adapter& a, const char* k) { a.w.Key(k); });
  });
  EXPECT_EQ(got, expected + '\0');
}
