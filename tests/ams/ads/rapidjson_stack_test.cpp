// RapidJSON over the project's work stack: the reader, the document (iterative and recursive
// parse) and the writer over the string buffer give RapidJSON's results, from the first push of
// a fresh stack on. Run under the sanitizers, these parses start from empty stacks everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ams/ads/MvRapidJsonStack.h"

namespace {

// Counts the SAX events; every one is accepted.
struct Counter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Counter> {
  bool Default() {
    ++events;
    return true;
  }
  int events = 0;
};

std::string Deep(int levels) {
  return std::string(static_cast<size_t>(levels), '[') + "1" +
         std::string(static_cast<size_t>(levels), ']');
}

std::string Write(const MvJsonDocument& doc) {
  MvJsonStringBuffer sb;
  MvJsonWriter<MvJsonStringBuffer> w(sb);
  doc.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

TEST(RapidJsonStack, ParsesAndWritesFromEmptyStacks) {
  struct Case {
    std::string text;
    int events;  // SAX events of the text
  } cases[] = {
      {R"({"a":[1,-2,3.5,true,false,null,"x\"y\n"],"b":{"c":{}}})", 18},
      {R"("only a string with \\ and \n")", 1},
      {"[]", 2},
      {Deep(5000), 10001},  // deeper than any recursion would like
      {std::string("[\"") + std::string(5000, 'z') + "\"]", 3},  // longer than the first block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    for (size_t capacity : {size_t{0}, size_t{1}, size_t{256}}) {
      MvJsonReader reader(nullptr, capacity);
      Counter counter;
      rapidjson::StringStream in(c.text.c_str());
      EXPECT_FALSE(reader.Parse<rapidjson::kParseIterativeFlag>(in, counter).IsError());
      EXPECT_EQ(counter.events, c.events);
    }
    MvJsonDocument doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(c.text.data(), c.text.size());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(Write(doc), c.text);
    // A document moved and swapped keeps its value and its stack.
    MvJsonDocument moved(std::move(doc));
    MvJsonDocument other;
    other.Swap(moved);
    EXPECT_EQ(Write(other), c.text);
    other.Parse("[1]");
    EXPECT_EQ(Write(other), "[1]");
  }
  // The recursive parser (short texts only) over the same stack.
  MvJsonDocument doc(nullptr, 1024, nullptr);
  doc.Parse(R"({"k":["v",{"w":1}]})");
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(doc["k"][1]["w"].GetInt(), 1);
}

TEST(RapidJsonStack, ErrorsAsRapidJsonReportsThem) {
  struct Case {
    const char* text;
    rapidjson::ParseErrorCode code;
    size_t offset;
  } cases[] = {
      {"", rapidjson::kParseErrorDocumentEmpty, 0},
      {"[1,]", rapidjson::kParseErrorValueInvalid, 3},
      {R"({"a" 1})", rapidjson::kParseErrorObjectMissColon, 5},
      {R"(["abc)", rapidjson::kParseErrorStringMissQuotationMark, 5},
      {"[1] 2", rapidjson::kParseErrorDocumentRootNotSingular, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MvJsonDocument doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(c.text);
    EXPECT_EQ(doc.GetParseError(), c.code);
    EXPECT_EQ(doc.GetErrorOffset(), c.offset);
    MvJsonReader reader(nullptr, 256);
    Counter counter;
    rapidjson::StringStream in(c.text);
    rapidjson::ParseResult r = reader.Parse<rapidjson::kParseIterativeFlag>(in, counter);
    EXPECT_EQ(r.Code(), c.code);
  }
}

TEST(RapidJsonStack, BufferGrowsAndShrinks) {
  MvJsonStringBuffer sb(nullptr, 0);
  EXPECT_EQ(sb.GetSize(), 0u);
  EXPECT_STREQ(sb.GetString(), "");
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    sb.Put(static_cast<char>('a' + i % 26));
    expected += static_cast<char>('a' + i % 26);
  }
  EXPECT_EQ(std::string(sb.GetString(), sb.GetSize()), expected);
  sb.Pop(9990);
  sb.ShrinkToFit();
  EXPECT_EQ(std::string(sb.GetString()), expected.substr(0, 10));
  sb.Clear();
  sb.ShrinkToFit();
  EXPECT_STREQ(sb.GetString(), "");
}

}  // namespace
