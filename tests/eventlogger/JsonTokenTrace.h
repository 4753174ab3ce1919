// Token traces of a JSON text, for the stream tests and the fuzz target: the tokens that
// RapidJSON's iterative reader reports for the whole text in one parse, and the tokens that the
// stream reader's tokeniser hands out one at a time, each with whether the text ended in a parse
// error. The two traces of any text must be equal.
#pragma once

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/streams/MvRapidJson.h"

namespace MvTest {

struct JsonTrace {
  std::vector<std::string> tokens;
  bool failed = false;
  bool operator==(const JsonTrace& o) const { return tokens == o.tokens && failed == o.failed; }
};

inline std::string TraceNumber(const char* tag, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
inline std::string TraceNumber(const char* tag, const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return std::string(tag) + text;
}

struct JsonTraceHandler {
  typedef char Ch;
  std::vector<std::string>& out;
  bool Add(std::string s) {
    out.push_back(std::move(s));
    return true;
  }
  bool Null() { return Add("null"); }
  bool Bool(bool b) { return Add(b ? "B:true" : "B:false"); }
  bool Int(int i) { return Add(TraceNumber("I:", "%d", i)); }
  bool Uint(unsigned u) { return Add(TraceNumber("U:", "%u", u)); }
  bool Int64(int64_t i) { return Add(TraceNumber("L:", "%" PRId64, i)); }
  bool Uint64(uint64_t u) { return Add(TraceNumber("M:", "%" PRIu64, u)); }
  bool Double(double d) { return Add(TraceNumber("D:", "%a", d)); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Add("S:" + std::string(s, n)); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return Add("K:" + std::string(s, n)); }
  bool StartObject() { return Add("{"); }
  bool EndObject(rapidjson::SizeType) { return Add("}"); }
  bool StartArray() { return Add("["); }
  bool EndArray(rapidjson::SizeType) { return Add("]"); }
};

// The text is the payload up to its first 0 byte, as the stream reader reads it.
inline JsonTrace RapidJsonTrace(const char* data, size_t length) {
  const void* nul = length != 0 ? std::memchr(data, 0, length) : nullptr;
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : length;
  JsonTrace trace;
  JsonTraceHandler handler{trace.tokens};
  rapidjson::MemoryStream is(data ? data : "", n);
  MvJsonReader reader(nullptr, 256);
  trace.failed = reader.Parse<rapidjson::kParseIterativeFlag>(is, handler).IsError();
  return trace;
}

inline JsonTrace TokeniserTrace(const char* data, size_t length) {
  using MvEventLoggerCommon::JsonSaxReader;
  using MvEventLoggerCommon::MvVariant;
  JsonTrace trace;
  JsonTraceHandler handler{trace.tokens};
  JsonSaxReader reader(data, length);
  while (const JsonSaxReader::Token* t = reader.Next()) {
    switch (t->kind) {
      case MvEventLoggerCommon::StateStartObject: handler.StartObject(); break;
      case MvEventLoggerCommon::StateEndObject: handler.EndObject(0); break;
      case MvEventLoggerCommon::StateStartArray: handler.StartArray(); break;
      case MvEventLoggerCommon::StateEndArray: handler.EndArray(0); break;
      case MvEventLoggerCommon::StateKey: handler.Key(t->chars, t->textLength, true); break;
      case JsonSaxReader::TokNull: handler.Null(); break;
      default:
        switch (t->type) {
          case MvVariant::Bool: handler.Bool(t->b); break;
          case MvVariant::Int32: handler.Int(t->i); break;
          case MvVariant::UInt32: handler.Uint(t->u); break;
          case MvVariant::Int64: handler.Int64(t->i64); break;
          case MvVariant::UInt64: handler.Uint64(t->u64); break;
          case MvVariant::Double: handler.Double(t->d); break;
          case MvVariant::Text: handler.String(t->chars, t->textLength, true); break;
          default: handler.Add("?"); break;
        }
    }
  }
  trace.failed = reader.ParseFailed();
  return trace;
}

}  // namespace MvTest
