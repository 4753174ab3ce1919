// Pull reader of the JSON key/value stream. The text is tokenised once, on first use, by
// RapidJSON's iterative SAX reader (no recursion, so depth costs heap, not stack); the tokens are
// then handed out one at a time. A JSON null is kept as a token of its own: reading it as a
// token is a parse error for good, while SkipValue and ReadUntilEndObject step over it.
#include "eventlogger/MvJsonStreamReader.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "eventlogger/Base64.h"
#include "eventlogger/MvRapidJson.h"
#include "eventlogger/StringHelpers.h"

namespace MvEventLoggerCommon {

struct JsonTokenHandler {
  JsonSaxReader& r;
  const rapidjson::MemoryStream& in;  // just past the closing quote when a string is reported
  typedef char Ch;

  JsonSaxReader::Token& Add(uint8_t kind) {
    JsonSaxReader::Token& t = r.m_tokens.emplace_back();
    t.kind = kind;
    return t;
  }
  bool AddText(uint8_t kind, const char* s, rapidjson::SizeType n) {
    JsonSaxReader::Token& t = Add(kind);
    t.type = MvVariant::Text;
    t.textLength = n;
    // The n characters before the closing quote are the decoded text itself when they hold no
    // backslash and follow a quote: had the text held an escape, the character before them
    // would lie inside the string, and a quote there is the end of an escape that, with every
    // escape before it, shortens the text by less than the n characters' distance from the
    // opening quote.
    size_t end = static_cast<size_t>(in.src_ - r.m_text);  // just past the closing quote
    if (end >= size_t{n} + 2) {
      size_t open = end - n - 2;
      const char* begin = r.m_text + open + 1;
      if (r.m_text[open] == '"' && r.m_text[end - 1] == '"' &&
          std::memchr(begin, '\\', n) == nullptr) {
        t.inText = true;
        t.textOffset = open + 1;
        return true;
      }
    }
    t.inText = false;
    t.textOffset = r.m_arena.size();
    r.m_arena.append(s, n);
    return true;
  }
  bool Null() {
    Add(JsonSaxReader::TokNull);
    return true;
  }
  bool Bool(bool b) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::Bool;
    t.b = b;
    return true;
  }
  bool Int(int i) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::Int32;
    t.i = i;
    return true;
  }
  bool Uint(unsigned u) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::UInt32;
    t.u = u;
    return true;
  }
  bool Int64(int64_t i) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::Int64;
    t.i64 = i;
    return true;
  }
  bool Uint64(uint64_t u) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::UInt64;
    t.u64 = u;
    return true;
  }
  bool Double(double d) {
    JsonSaxReader::Token& t = Add(StateValue);
    t.type = MvVariant::Double;
    t.d = d;
    return true;
  }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
  bool String(const char* s, rapidjson::SizeType n, bool) { return AddText(StateValue, s, n); }
  bool Key(const char* s, rapidjson::SizeType n, bool) { return AddText(StateKey, s, n); }
  bool StartObject() {
    Add(StateStartObject);
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    Add(StateEndObject);
    return true;
  }
  bool StartArray() {
    Add(StateStartArray);
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    Add(StateEndArray);
    return true;
  }
};

JsonSaxReader::JsonSaxReader(const char* text, size_t length) : m_text(text), m_length(0) {
  if (text != nullptr) {
    const void* nul = std::memchr(text, 0, length);
    m_length = nul ? static_cast<const char*>(nul) - text : length;
  }
}

void JsonSaxReader::Tokenize() {
  m_tokenized = true;
  // Every token but the first follows one of these characters: reserve once for all of them
  // (pages of a large block that stay unused cost no memory).
  size_t bound = 1;
  for (size_t i = 0; i < m_length; ++i) {
    char c = m_text[i];
    bound += c == ',' || c == ':' || c == '[' || c == '{' || c == ']' || c == '}';
  }
  m_tokens.reserve(bound);
  // A bounded stream: Peek gives 0 at the end, so the parse never looks past the payload.
  if (m_text == nullptr) m_text = "";
  rapidjson::MemoryStream is(m_text, m_length);
  MvJsonReader reader(nullptr, 256);
  JsonTokenHandler handler{*this, is};
  rapidjson::ParseResult res = reader.Parse<rapidjson::kParseIterativeFlag>(is, handler);
  m_parseError = res.IsError() ? res.Code() : 0;
}

const JsonSaxReader::Token* JsonSaxReader::Next() {
  if (!m_tokenized) Tokenize();
  if (m_pos >= m_tokens.size()) return nullptr;
  return &m_tokens[m_pos++];
}

void JsonSaxReader::Fill(const Token& t, MvVariant& v) const {
  switch (t.type) {
    case MvVariant::Bool: v.Set(t.b); break;
    case MvVariant::Int32: v.Set(t.i); break;
    case MvVariant::UInt32: v.Set(t.u); break;
    case MvVariant::Int64: v.Set(t.i64); break;
    case MvVariant::UInt64: v.Set(t.u64); break;
    case MvVariant::Double: v.Set(t.d); break;
    case MvVariant::Text: v.SetText(Chars(t), t.textLength); break;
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
    m_key = m_sax.Chars(*t);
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
        out.assign(m_sax.Chars(t), t.textLength);
        ok = true;
      } else {
        ok = PendingValue().get(out);
      }
    } else if constexpr (std::is_same_v<T, _GUID>) {
      ok = (t.type == MvVariant::Text &&
            StringHelpers::GuidFromChars(m_sax.Chars(t), t.textLength, out)) ||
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
  size_t n = std::strlen(name);
  return m_keyLength == n && std::memcmp(m_key, name, n) == 0;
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
