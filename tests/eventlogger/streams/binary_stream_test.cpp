// Binary key/value stream: byte images, the key hash, the record buffer with its length field,
// and the pull reader's expectation rules on good and malformed input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "StreamTestUtil.h"
#include "eventlogger/streams/MvBinaryStreamHelper.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"

using namespace MvEventLoggerCommon;
using MvTest::kGuid;
using MvTest::WriteBinary;

namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s.push_back(static_cast<char>(x));
  return s;
}

using Reader = MvTest::ExactReader<MvBinaryStreamReader>;

}  // namespace

TEST(BinaryStream, KeyHash) {
  EXPECT_EQ(MvBinaryStreamHelper::hash("a"), 0xFFFFFFFFFFFFFF9Dull);
  EXPECT_EQ(MvBinaryStreamHelper::hash("ab"), 0xDFFFFFFFFFFFCDAAull);
  EXPECT_EQ(MvBinaryStreamHelper::hash("limit"), 0xA38FFFF899F37434ull);
  EXPECT_EQ(MvBinaryStreamHelper::hash("a.b"), MvBinaryStreamHelper::hash("a"));
  EXPECT_EQ(MvBinaryStreamHelper::hash(""), 0u);
  EXPECT_EQ(MvBinaryStreamHelper::hash(".x"), 0u);
}

TEST(BinaryStream, ByteImages) {
  // The object {limit: uint32 5} is 17 bytes.
  EXPECT_EQ(WriteBinary([](IMvStreamWriter& w) {
              w.StartObject();
              w.Key("limit");
              w.Value(uint32_t{5});
              w.EndObject();
            }),
            Bytes({1, 3, 0x34, 0x74, 0xF3, 0x99, 0xF8, 0xFF, 0x8F, 0xA3, 4, 8, 5, 0, 0, 0, 6}));

  struct Case {
    const char* name;
    std::function<void(IMvStreamWriter&)> write;
    std::string bytes;
  } cases[] = {
      {"bool", [](IMvStreamWriter& w) { w.Value(true); }, Bytes({4, 1, 1})},
      {"int8", [](IMvStreamWriter& w) { w.Value(int8_t{-2}); }, Bytes({4, 2, 0xFE})},
      {"int16", [](IMvStreamWriter& w) { w.Value(int16_t{-2}); }, Bytes({4, 3, 0xFE, 0xFF})},
      {"int32", [](IMvStreamWriter& w) { w.Value(int32_t{0x01020304}); },
       Bytes({4, 4, 4, 3, 2, 1})},
      {"int64", [](IMvStreamWriter& w) { w.Value(int64_t{-1}); },
       Bytes({4, 5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"uint8", [](IMvStreamWriter& w) { w.Value(uint8_t{200}); }, Bytes({4, 6, 200})},
      {"uint16", [](IMvStreamWriter& w) { w.Value(uint16_t{0x1234}); }, Bytes({4, 7, 0x34, 0x12})},
      {"uint64", [](IMvStreamWriter& w) { w.Value(uint64_t{0x0102030405060708}); },
       Bytes({4, 9, 8, 7, 6, 5, 4, 3, 2, 1})},
      {"float", [](IMvStreamWriter& w) { w.Value(1.0f); }, Bytes({4, 10, 0, 0, 0x80, 0x3F})},
      {"double", [](IMvStreamWriter& w) { w.Value(1.0); },
       Bytes({4, 11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"text", [](IMvStreamWriter& w) { w.Value("ab"); }, Bytes({4, 12, 'a', 'b', 0})},
      {"null text", [](IMvStreamWriter& w) { w.Value(static_cast<const char*>(nullptr)); },
       Bytes({4, 12, 0})},
      {"guid", [](IMvStreamWriter& w) { w.Value(kGuid); },
       Bytes({4, 13, 0x06, 0x5B, 0xE0, 0x0C, 0x04, 0x70, 0x2E, 0x4B, 0x98, 0x49, 0xA9, 0xDE, 0x40,
              0xB0, 0x3E, 0xAA})},
      {"blob", [](IMvStreamWriter& w) { w.Value("xyz", 2); },
       Bytes({4, 14, 2, 0, 0, 0, 0, 0, 0, 0, 'x', 'y'})},
      {"empty blob", [](IMvStreamWriter& w) { w.Value("", 0); },
       Bytes({4, 14, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"array",
       [](IMvStreamWriter& w) {
         w.StartArray();
         w.EndArray();
       },
       Bytes({2, 5})},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteBinary(c.write), c.bytes) << c.name;
}

TEST(BinaryStream, BufferKeepsLengthFieldAndGrows) {
  // A response record: 12-byte header whose length field at offset 8 counts the payload.
  SerializedStream* rec = new SerializedStream(16);
  uint32_t head[3] = {1, 0, 0};
  std::memcpy(rec->m_buffer, head, 12);
  rec->m_length = 12;
  {
    MvStreamBuffer<uint32_t> buf(rec, 12, nullptr, 8);
    MvBinaryStreamWriter<MvStreamBuffer<uint32_t>> w(&buf);
    w.StartObject();
    for (int i = 0; i < 20; ++i) w.Key("k"), w.Value("some text");
    w.EndObject();
  }
  uint32_t len;
  std::memcpy(&len, rec->m_buffer + 8, 4);
  EXPECT_EQ(len, rec->m_length - 12);
  EXPECT_EQ(rec->m_length, 12u + 1 + 20 * (9 + 12) + 1);
  EXPECT_EQ(rec->m_capacity, 512u);  // 16 doubled until it held the 434 bytes
  EXPECT_EQ(0, std::memcmp(rec->m_buffer, head, 8));
  MvBinaryStreamReader r(rec->m_buffer + 12, len);
  ASSERT_TRUE(r.StartObject());
  std::string t;
  EXPECT_TRUE(r.IsNextKey("k") && r.Value(t) && t == "some text");
  EXPECT_TRUE(r.ReadUntilEndObject());

  // Direct length field.
  uint64_t direct = 100;
  {
    MvStreamBuffer<uint64_t> buf(rec, rec->m_length, &direct);
    buf.Put('x');
    EXPECT_NE(buf.AddType(3), nullptr);
  }
  EXPECT_EQ(direct, 104u);
  delete rec;
}

TEST(BinaryStream, WriterReportsBufferThatCannotGrow) {
  // A record of capacity 0 cannot grow by doubling.
  SerializedStream* rec = new SerializedStream(0);
  uint32_t len = 0;
  {
    MvStreamBuffer<uint32_t> buf(rec, 0, &len);
    MvBinaryStreamWriter<MvStreamBuffer<uint32_t>> w(&buf);
    EXPECT_FALSE(w.StartObject());
    EXPECT_FALSE(w.Value("abc"));
  }
  EXPECT_EQ(rec->m_length, 0u);
  EXPECT_EQ(len, 0u);
  delete rec;

  // Doubling beyond 32 bits fails without touching the record.
  rec = new SerializedStream(64);
  rec->m_capacity = 0x80000000u;  // only the first bytes are real; nothing is written there
  {
    MvStreamBuffer<uint32_t> buf(rec, 0x7FFFFFF8u, &len);
    MvBinaryStreamWriter<MvStreamBuffer<uint32_t>> w(&buf);
    EXPECT_FALSE(w.Value("0123456789"));
  }
  EXPECT_EQ(rec->m_length, 0u);
  EXPECT_EQ(len, 0u);
  rec->m_capacity = 64;
  delete rec;

  SerializedStream* none = nullptr;
  MvStreamBuffer<uint32_t> buf(none, 0);
  EXPECT_EQ(buf.AddType(1), nullptr);
}

TEST(BinaryStream, ValuesConvertAndFailuresFollowTheRepeatedMismatchRule) {
  std::string s = WriteBinary([](IMvStreamWriter& w) { w.Value(uint32_t{5}); });
  int8_t i8 = 0;
  std::string t;
  double d = 0;
  for (int which = 0; which < 3; ++which) {
    Reader in(s);
    bool ok = which == 0 ? in.r.Value(i8) : which == 1 ? in.r.Value(t) : in.r.Value(d);
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(i8, 5);
  EXPECT_EQ(t, "5");
  EXPECT_EQ(d, 5.0);

  // Two failed conversions of one value, whatever the requested types, are an error.
  Reader abc(WriteBinary([](IMvStreamWriter& w) { w.Value("abc"); }));
  int32_t i32;
  EXPECT_FALSE(abc.r.Value(i32));
  EXPECT_FALSE(abc.r.HasError());
  EXPECT_FALSE(abc.r.Value(d));
  EXPECT_TRUE(abc.r.HasError());
  EXPECT_FALSE(abc.r.Value(t));  // nothing works any more

  // A mismatch leaves the item for another expectation; the same one twice is an error.
  Reader obj(Bytes({1, 6}));
  EXPECT_FALSE(obj.r.StartArray());
  EXPECT_TRUE(obj.r.StartObject());
  EXPECT_FALSE(obj.r.IsNextKey("a"));
  EXPECT_FALSE(obj.r.HasError());
  EXPECT_FALSE(obj.r.IsNextKey("zzz"));
  EXPECT_TRUE(obj.r.HasError());
  EXPECT_FALSE(obj.r.EndObject());
}

TEST(BinaryStream, OptionalKeysAndSkipping) {
  std::string s = WriteBinary([](IMvStreamWriter& w) {
    w.StartObject();
    w.Key("present"), w.Value(int32_t{7});
    w.Key("nested"), w.StartObject();
    w.Key("x"), w.StartArray(), w.Value("t"), w.Value("blob", 4), w.EndArray();
    w.Key("y"), w.StartObject(), w.EndObject();
    w.EndObject();
    w.Key("after"), w.Value(true);
    w.EndObject();
  });
  Reader in(s);
  IMvStreamReader& r = in.r;
  int32_t v = 0;
  bool after = false;
  ASSERT_TRUE(r.StartObject());
  EXPECT_FALSE(r.IsNextKey("absent"));  // reads the key that is there and keeps its hash
  EXPECT_TRUE(r.IsNextKey("present"));
  EXPECT_TRUE(r.IsKey("present"));
  EXPECT_TRUE(r.Value(v));
  EXPECT_EQ(v, 7);
  EXPECT_TRUE(r.IsNextKey("nested"));
  EXPECT_TRUE(r.SkipValue());  // the whole nested object
  EXPECT_TRUE(r.IsNextKey("after") && r.Value(after) && after);
  EXPECT_TRUE(r.EndObject());
  EXPECT_FALSE(r.HasError());

  Reader again(s);
  ASSERT_TRUE(again.r.StartObject());
  EXPECT_TRUE(again.r.SkipValue());  // at a key: only the key
  EXPECT_TRUE(again.r.Value(v));
  EXPECT_TRUE(again.r.ReadUntilEndObject());
  EXPECT_FALSE(again.r.ReadUntilEndObject());  // no data left: an error
  EXPECT_TRUE(again.r.HasError());
}

TEST(BinaryStream, ReadUntilEndObjectStepsOverHashBytesThatLookLikeItems) {
  // Find key names whose hashes contain the item bytes 01 and 06.
  std::string with01, with06;
  for (int i = 0; i < 100000 && (with01.empty() || with06.empty()); ++i) {
    std::string name = "k" + std::to_string(i);
    uint64_t h = MvBinaryStreamHelper::hash(name.c_str());
    for (int b = 0; b < 8; ++b) {
      uint8_t byte = static_cast<uint8_t>(h >> (8 * b));
      if (byte == 1 && with01.empty()) with01 = name;
      if (byte == 6 && with06.empty()) with06 = name;
    }
  }
  ASSERT_FALSE(with01.empty());
  ASSERT_FALSE(with06.empty());
  std::string s = WriteBinary([&](IMvStreamWriter& w) {
    w.StartObject();
    w.Key(with01.c_str()), w.Value(uint8_t{1});
    w.Key(with06.c_str()), w.Value(uint8_t{6});
    w.EndObject();
    w.Value(int32_t{99});
  });
  Reader in(s);
  int32_t tail = 0;
  ASSERT_TRUE(in.r.StartObject());
  EXPECT_TRUE(in.r.ReadUntilEndObject());
  EXPECT_TRUE(in.r.Value(tail));
  EXPECT_EQ(tail, 99);
}

TEST(BinaryStream, MalformedInput) {
  // Data that ends inside a value: zeros for the missing bytes, then SkipValue reports an error.
  {
    Reader in(Bytes({4, 4, 0x11, 0x22}));
    int32_t v = -1;
    EXPECT_TRUE(in.r.Value(v));
    EXPECT_EQ(v, 0x2211);
    EXPECT_FALSE(in.r.SkipValue());
    EXPECT_TRUE(in.r.HasError());
  }
  // A text without its 0 byte delivers what is there.
  {
    Reader in(Bytes({4, 12, 'a', 'b'}));
    std::string t;
    EXPECT_TRUE(in.r.Value(t));
    EXPECT_EQ(t, "ab");
  }
  // A blob length far beyond the data: what is there, nothing more allocated.
  {
    Reader in(Bytes({4, 14, 0, 0, 0, 0, 0, 1, 0, 0, 'x', 'y'}));
    void* p = nullptr;
    size_t n = 0;
    EXPECT_TRUE(in.r.Value(&p, n));
    EXPECT_EQ(n, 2u);
    std::free(p);
    Reader skip(Bytes({4, 14, 0, 0, 0, 0, 0, 1, 0, 0, 'x', 'y'}));
    EXPECT_FALSE(skip.r.SkipValue());
  }
  // An unknown value type is an error; unknown item bytes are passed over.
  {
    Reader in(Bytes({4, 15, 0}));
    int32_t v;
    EXPECT_FALSE(in.r.Value(v));
    EXPECT_TRUE(in.r.HasError());
    Reader junk(Bytes({0x7F, 1, 6}));
    EXPECT_FALSE(junk.r.StartObject());  // the junk byte is consumed
    EXPECT_TRUE(junk.r.StartObject());
    EXPECT_TRUE(junk.r.EndObject());
  }
  // No input at all.
  MvBinaryStreamReader none(nullptr, 0);
  EXPECT_TRUE(none.HasError());
  EXPECT_FALSE(none.StartObject());
}
