// Pull reader of the JSON key/value stream. The text is tokenised a token at a time, as the
// reader asks: no token list is built, so a reader needs no memory in proportion to its text.
// Objects and arrays are walked without recursion (depth costs a byte of heap per level, not
// stack); keys and scalars are parsed by RapidJSON. A JSON null is a token of its own: reading
// it as a token is a parse error for good, while SkipValue and ReadUntilEndObject step over it.
#include "eventlogger/streams/MvJsonStreamReader.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "eventlogger/streams/Base64.h"
#include "eventlogger/streams/JsonPlainRun.h"
#include "eventlogger/streams/MvRapidJson.h"
#include "eventlogger/base/StringHelpers.h"

namespace MvEventLoggerCommon {

// The reader's input stream for RapidJSON: the text from a position to its end, where Peek and
// Take give 0 (as at a 0 byte) and nothing beyond is read. RapidJSON may copy it into locals.
struct JsonTextStream {
  typedef char Ch;
  Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
  Ch Take() { return src_ == end_ ? '\0' : *src_++; }
  size_t Tell() const { return static_cast<size_t>(src_ - begin_); }
  // Writing (in-place parsing only) is never asked of it.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  const Ch* src_;
  const Ch* begin_;
  const Ch* end_;
};

}  // namespace MvEventLoggerCommon

template <>
struct rapidjson::StreamTraits<MvEventLoggerCommon::JsonTextStream> {
  enum { copyOptimization = 1 };
};

// RapidJSON's reader copies a string's characters onto its stack one at a time, and offers this
// hook to copy the run up to the next quote, backslash or control character in one piece; it
// then goes on with that character as before.
template <>
template <>
void MvJsonReader::ScanCopyUnescapedString(MvEventLoggerCommon::JsonTextStream& is,
                                           MvJsonReader::StackStream<char>& os) {
  const char* run = is.src_;
  const char* end = is.end_;
  if (end - run > (1 << 30)) end = run + (1 << 30);  // within a SizeType count
  const char* p = MvEventLoggerCommon::JsonPlainRunEnd(run, end);
  if (p != run) {
    size_t n = static_cast<size_t>(p - run);
    std::memcpy(os.Push(static_cast<rapidjson::SizeType>(n)), run, n);
  }
  is.src_ = p;
}

namespace MvEventLoggerCommon {

namespace {

// Receives the one key or scalar value that RapidJSON parses at the reader's position. Objects
// and arrays never reach RapidJSON (the reader walks them itself), so their events are refused.
struct ScalarHandler {
  JsonSaxReader::Token& t;
  const char* quote;  // the opening quote of a string in the text
  const char* end;    // the text's end
  std::string& decoded;
  typedef char Ch;

  bool Null() {
    t.kind = JsonSaxReader::TokNull;
    return true;
  }
  bool Bool(bool b) {
    t.type = MvVariant::Bool;
    t.b = b;
    return true;
  }
  bool Int(int i) {
    t.type = MvVariant::Int32;
    t.i = i;
    return true;
  }
  bool Uint(unsigned u) {
    t.type = MvVariant::UInt32;
    t.u = u;
    return true;
  }
  bool Int64(int64_t i) {
    t.type = MvVariant::Int64;
    t.i64 = i;
    return true;
  }
  bool Uint64(uint64_t u) {
    t.type = MvVariant::UInt64;
    t.u64 = u;
    return true;
  }
  bool Double(double d) {
    t.type = MvVariant::Double;
    t.d = d;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  // A string without escapes is used where it stands in the text. When the n characters behind
  // the opening quote are all plain (JsonPlainRunEnd), RapidJSON copied them as they stand, so
  // they are the decoded string of n characters.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    t.type = MvVariant::Text;
    t.textLength = n;
    const char* raw = quote + 1;
    if (static_cast<size_t>(end - raw) >= n && JsonPlainRunEnd(raw, raw + n) == raw + n) {
      t.inText = true;
      t.chars = raw;
    } else {
      t.inText = false;
      decoded.assign(s, n);
      t.chars = decoded.data();
    }
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
  bool StartObject() { return false; }
  bool EndObject(rapidjson::SizeType) { return false; }
  bool StartArray() { return false; }
  bool EndArray(rapidjson::SizeType) { return false; }
};

}  // namespace

struct JsonSaxReader::Parser {
  MvJsonReader reader{nullptr, 256};
};

JsonSaxReader::JsonSaxReader(const char* text, size_t length)
    : m_text(text ? text : ""), m_pos(m_text), m_end(m_text + (text ? length : 0)) {
  if (const void* nul = std::memchr(m_text, 0, static_cast<size_t>(m_end - m_text)))
    m_end = static_cast<const char*>(nul);
}

JsonSaxReader::~JsonSaxReader() { delete m_parser; }

inline void JsonSaxReader::SkipSpace() {
  while (m_pos < m_end && (*m_pos == ' ' || *m_pos == '\n' || *m_pos == '\r' || *m_pos == '\t'))
    ++m_pos;
}

const JsonSaxReader::Token* JsonSaxReader::Next() {
  if (m_state >= Finished) return nullptr;
  SkipSpace();
  char c = Peek();
  switch (m_state) {
    case ValueNext: return Value(c);
    case ArrayFirst: return c == ']' ? Close(StateEndArray) : Value(c);
    case ObjectFirst:
      if (c == '}') return Close(StateEndObject);
      return c == '"' ? Scalar(StateKey) : Fail();
    case KeyNext: return c == '"' ? Scalar(StateKey) : Fail();
    case ColonNext:
      if (c != ':') return Fail();
      ++m_pos;
      SkipSpace();
      return Value(Peek());
    case AfterValue: {
      bool object = m_open.back() == '{';
      if (c == ',') {
        ++m_pos;
        m_state = object ? KeyNext : ValueNext;
        return Next();
      }
      if (c == (object ? '}' : ']')) return Close(object ? StateEndObject : StateEndArray);
      return Fail();
    }
    case RootDone:
      if (c != '\0') return Fail();
      m_state = Finished;
      return nullptr;
    default: return nullptr;
  }
}

const JsonSaxReader::Token* JsonSaxReader::Value(char c) {
  if (c == '{' || c == '[') {
    ++m_pos;
    m_open.push_back(c);
    m_state = c == '{' ? ObjectFirst : ArrayFirst;
    m_token.kind = c == '{' ? StateStartObject : StateStartArray;
    return &m_token;
  }
  return Scalar(StateValue);  // RapidJSON refuses anything that is not a value
}

const JsonSaxReader::Token* JsonSaxReader::Close(uint8_t kind) {
  ++m_pos;
  m_open.pop_back();
  Done();
  m_token.kind = kind;
  return &m_token;
}

bool JsonSaxReader::ParseScalar() {
  ScalarHandler handler{m_token, m_pos, m_end, m_decoded};
  JsonTextStream is{m_pos, m_text, m_end};
  // Stops right behind the value: what follows it is the reader's to judge.
  if (m_parser->reader.Parse<rapidjson::kParseStopWhenDoneFlag>(is, handler).IsError())
    return false;
  m_pos = is.src_;
  return true;
}

const JsonSaxReader::Token* JsonSaxReader::Scalar(uint8_t kind) {
  if (m_parser == nullptr) m_parser = new Parser;
  m_token.kind = kind;
  m_token.inText = false;
  bool ok = ParseScalar();
  if (!ok) return Fail();
  if (kind == StateKey)
    m_state = ColonNext;
  else
    Done();
  return &m_token;
}

void JsonSaxReader::Fill(const Token& t, MvVariant& v) const {
  switch (t.type) {
    case MvVariant::Bool: v.Set(t.b); break;
    case MvVariant::Int32: v.Set(t.i); break;
    case MvVariant::UInt32: v.Set(t.u); break;
    case MvVariant::Int64: v.Set(t.i64); break;
    case MvVariant::UInt64: v.Set(t.u64); break;
    case MvVariant::Double: v.Set(t.d); break;
    case MvVariant::Text: v.SetText(t.chars, t.textLength); break;
    default: v.Clear(); break;
  }
}

MvJsonStreamReader::MvJsonStreamReader(const char* text, size_t length) : m_sax(text, length) {}
MvJsonStreamReader::MvJsonStreamReader(const char* text)
    : m_sax(text, text ? std::strlen(text) : 0) {}

bool MvJsonStreamReader::GetToken() {
  if (HasError()) return false;
  if (m_pending != StateNone) return true;
  const JsonSaxReader::Token* t = m_sax.Next();
  if (t == nullptr) {
    if (m_sax.ParseFailed()) m_parseError = true;
    return !m_parseError;
  }
  if (t->kind == JsonSaxReader::TokNull) {  // null is refused: the parse stops here for good
    m_parseError = true;
    return false;
  }
  m_pending = t->kind;
  m_token = t;
  m_filled = false;
  if (t->kind == StateKey) {
    // A decoded key lives only as long as its token: keep a copy.
    if (t->inText) {
      m_key = t->chars;
    } else {
      m_keyText.assign(t->chars, t->textLength);
      m_key = m_keyText.data();
    }
    m_keyLength = t->textLength;
  }
  return true;
}

const MvVariant& MvJsonStreamReader::PendingValue() {
  if (!m_filled) {
    m_sax.Fill(*m_token, m_value);
    m_filled = true;
  }
  return m_value;
}

void MvJsonStreamReader::Consume() {
  m_pending = StateNone;
  m_kindSet = 0;
  m_typeSet = 0;
}

bool MvJsonStreamReader::Expect(int32_t kind) {
  if (!GetToken()) return false;
  if (m_pending == kind) {
    Consume();
    return true;
  }
  uint8_t bit = static_cast<uint8_t>(1u << kind);
  if (m_kindSet & bit) m_error = true;
  m_kindSet |= bit;
  return false;
}

template <class T>
bool MvJsonStreamReader::ReadValue(T& out, uint8_t itemType) {
  if (!GetToken()) return false;
  bool ok = false;
  if (m_pending == StateValue) {
    const JsonSaxReader::Token& t = *m_token;
    if constexpr (std::is_same_v<T, std::string>) {
      // A string is taken as it stands; other values convert.
      if (t.type == MvVariant::Text) {
        out.assign(t.chars, t.textLength);
        ok = true;
      } else {
        ok = PendingValue().get(out);
      }
    } else if constexpr (std::is_same_v<T, _GUID>) {
      ok =
          (t.type == MvVariant::Text && StringHelpers::GuidFromChars(t.chars, t.textLength, out)) ||
          PendingValue().get(out);
    } else {
      ok = PendingValue().get(out);
    }
  }
  if (ok) {
    Consume();
    return true;
  }
  uint16_t bit = static_cast<uint16_t>(1u << itemType);
  if (m_typeSet & bit) m_error = true;
  m_typeSet |= bit;
  return false;
}

bool MvJsonStreamReader::Value(void** data, size_t& length) {
  std::string text;
  if (!ReadValue(text, ItemText)) return false;
  std::string bytes = Base64Decode(text, false);
  void* p = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (p == nullptr) {
    m_error = true;
    return false;
  }
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  *data = p;
  length = bytes.size();
  return true;
}

bool MvJsonStreamReader::IsKey(const char* name) {
  if (HasError() || name == nullptr) return false;
  // One pass over both texts; the name may end (or the key hold a 0 byte) anywhere.
  for (size_t i = 0; i < m_keyLength; ++i)
    if (name[i] == '\0' || name[i] != m_key[i]) return false;
  return name[m_keyLength] == '\0';
}

bool MvJsonStreamReader::IsNextKey(const char* name) { return ReadKey() && IsKey(name); }

std::string MvJsonStreamReader::GetKey() {
  return m_pending == StateKey ? std::string(m_key, m_keyLength) : std::string();
}

bool MvJsonStreamReader::SkipValue() {
  if (HasError()) return false;
  if (m_pending != StateNone) {
    if (m_pending == StateValue) {
      Consume();
      return true;
    }
    return Expect(StateValue);
  }
  int64_t depth = 0;
  for (;;) {
    const JsonSaxReader::Token* t = m_sax.Next();
    if (t == nullptr) {
      if (m_sax.ParseFailed()) m_parseError = true;
      return false;
    }
    switch (t->kind) {
      case StateStartObject:
      case StateStartArray: ++depth; break;
      case StateEndObject:
      case StateEndArray: --depth; break;
      default:  // a scalar, null included
        if (depth == 0) {
          Consume();
          return true;
        }
        break;
    }
    if (depth == 0) {
      Consume();
      return true;
    }
  }
}

bool MvJsonStreamReader::ReadUntilEndObject() {
  if (HasError()) return false;
  if (m_pending != StateNone) return Expect(StateEndObject);
  int64_t depth = 1;
  while (depth != 0) {
    const JsonSaxReader::Token* t = m_sax.Next();
    if (t == nullptr) {
      if (m_sax.ParseFailed()) m_parseError = true;
      return false;
    }
    if (t->kind == StateStartObject)
      ++depth;
    else if (t->kind == StateEndObject)
      --depth;
  }
  Consume();
  return true;
}

bool MvJsonStreamReader::Value(bool& v) { return ReadValue(v, ItemBool); }
bool MvJsonStreamReader::Value(int8_t& v) { return ReadValue(v, ItemInt8); }
bool MvJsonStreamReader::Value(int16_t& v) { return ReadValue(v, ItemInt16); }
bool MvJsonStreamReader::Value(int32_t& v) { return ReadValue(v, ItemInt32); }
bool MvJsonStreamReader::Value(int64_t& v) { return ReadValue(v, ItemInt64); }
bool MvJsonStreamReader::Value(uint8_t& v) { return ReadValue(v, ItemUInt8); }
bool MvJsonStreamReader::Value(uint16_t& v) { return ReadValue(v, ItemUInt16); }
bool MvJsonStreamReader::Value(uint32_t& v) { return ReadValue(v, ItemUInt32); }
bool MvJsonStreamReader::Value(uint64_t& v) { return ReadValue(v, ItemUInt64); }
bool MvJsonStreamReader::Value(float& v) { return ReadValue(v, ItemFloat); }
bool MvJsonStreamReader::Value(double& v) { return ReadValue(v, ItemDouble); }
bool MvJsonStreamReader::Value(std::string& v) { return ReadValue(v, ItemText); }
bool MvJsonStreamReader::Value(_GUID& v) { return ReadValue(v, ItemGuid); }

}  // namespace MvEventLoggerCommon
