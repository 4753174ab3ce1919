// Pull reader of the JSON key/value stream. The text is tokenised as the reader asks for tokens
// (strings, numbers and literals by RapidJSON's reader with its strict default flags), and the
// tokens are handed out one at a time under the same expectation rules as the binary reader. The
// text ends at its first 0 byte inside the payload, or at the payload's last byte; nothing beyond
// the payload is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "eventlogger/streams/MvStreamInterfaces.h"
#include "eventlogger/streams/MvVariant.h"

namespace MvEventLoggerCommon {

// Token kinds handed out by the reader.
enum MvStreamReaderState : int32_t {
  StateNone = 0,
  StateStartObject = 1,
  StateEndObject = 2,
  StateStartArray = 3,
  StateEndArray = 4,
  StateKey = 5,
  StateValue = 6,
};

// Requested value types of the Value overloads.
enum ItemType : uint8_t {
  ItemBool = 1,
  ItemInt8 = 2,
  ItemInt16 = 3,
  ItemInt32 = 4,
  ItemInt64 = 5,
  ItemUInt8 = 6,
  ItemUInt16 = 7,
  ItemUInt32 = 8,
  ItemUInt64 = 9,
  ItemFloat = 10,
  ItemDouble = 11,
  ItemText = 12,
  ItemGuid = 13,
};

// The token source: the text's tokens in document order, produced one at a time as the reader
// asks for them. The walk through objects and arrays (braces, brackets, commas, colons and the
// end of the text) is done here without recursion, on a stack of open containers; every key and
// scalar value is parsed by RapidJSON's reader with its default flags, so strings, numbers and
// literals are read, classified and refused exactly as RapidJSON reads them.
class JsonSaxReader {
 public:
  enum TokenKind : uint8_t { TokNull = 7 };  // besides the MvStreamReaderState kinds 1-6
  struct Token {
    uint8_t kind;
    uint8_t type;         // MvVariant type of a value token
    bool inText;          // key or string value: its characters lie in the caller's text
    uint32_t textLength;  // key or string value: its length
    union {
      bool b;
      int32_t i;
      uint32_t u;
      int64_t i64;
      uint64_t u64;
      double d;
      const char* chars;  // key or string value: its characters (in the text, or decoded)
    };
  };

  JsonSaxReader(const char* text, size_t length);
  ~JsonSaxReader();
  JsonSaxReader(const JsonSaxReader&) = delete;
  JsonSaxReader& operator=(const JsonSaxReader&) = delete;

  // The next token, or null when there is none (end of text or a parse error, see ParseFailed).
  // The token, and decoded characters it points to, stay valid until the next call.
  const Token* Next();
  // True when the text has no further token because it is malformed.
  bool ParseFailed() const { return m_state == Failed; }
  void Fill(const Token& t, MvVariant& v) const;

 private:
  enum State : uint8_t {
    ValueNext,    // the root, an array element after a comma, or a member value after its colon
    ArrayFirst,   // after "[": an element or "]"
    ObjectFirst,  // after "{": a key or "}"
    KeyNext,      // after a comma in an object: a key
    ColonNext,    // after a key: ":" and the member value
    AfterValue,   // after an element or member: a comma or the container's end
    RootDone,     // the root is complete: only white space may follow
    Finished,
    Failed,
  };

  char Peek() const { return m_pos < m_end ? *m_pos : '\0'; }
  void SkipSpace();
  const Token* Value(char c);
  const Token* Scalar(uint8_t kind);
  bool ParseScalar();
  const Token* Close(uint8_t kind);
  void Done() { m_state = m_open.empty() ? RootDone : AfterValue; }
  const Token* Fail() {
    m_state = Failed;
    return nullptr;
  }

  const char* m_text;
  const char* m_pos;
  const char* m_end;  // the text's end: its first 0 byte, or the payload's end
  State m_state = ValueNext;
  std::string m_open;     // the open containers, innermost last: '{' or '['
  std::string m_decoded;  // the current key or string when it held escapes
  Token m_token{};
  struct Parser;
  Parser* m_parser = nullptr;  // RapidJSON's reader, created for the first key or scalar
};

class MvJsonStreamReader : public MvSingleInterfaceObject<IMvStreamReader, IID_IMvStreamReader> {
 public:
  // Reads [text, text + length) in place; the caller's bytes must outlive the reader.
  MvJsonStreamReader(const char* text, size_t length);
  explicit MvJsonStreamReader(const char* text);

  bool StartObject() override { return Expect(StateStartObject); }
  bool EndObject() override { return Expect(StateEndObject); }
  bool ReadUntilEndObject() override;
  bool StartArray() override { return Expect(StateStartArray); }
  bool EndArray() override { return Expect(StateEndArray); }
  bool ReadKey() override { return Expect(StateKey); }
  bool IsKey(const char* name) override;
  bool IsNextKey(const char* name) override;
  bool SkipValue() override;
  bool Value(bool& v) override;
  bool Value(int8_t& v) override;
  bool Value(int16_t& v) override;
  bool Value(int32_t& v) override;
  bool Value(int64_t& v) override;
  bool Value(uint8_t& v) override;
  bool Value(uint16_t& v) override;
  bool Value(uint32_t& v) override;
  bool Value(uint64_t& v) override;
  bool Value(float& v) override;
  bool Value(double& v) override;
  bool Value(std::string& v) override;
  bool Value(_GUID& v) override;
  bool Value(void** data, size_t& length) override;
  bool HasError() override { return m_parseError || m_error; }
  // The key text when the pending token is a key not yet consumed, else "".
  virtual std::string GetKey();

 private:
  bool GetToken();
  void Consume();
  bool Expect(int32_t kind);
  // The pending value token as a typed value, filled on first use.
  const MvVariant& PendingValue();
  template <class T>
  bool ReadValue(T& out, uint8_t itemType);

  JsonSaxReader m_sax;
  int32_t m_pending = StateNone;
  const JsonSaxReader::Token* m_token = nullptr;  // the pending token
  bool m_filled = false;                          // m_value holds the pending value
  MvVariant m_value;
  const char* m_key = "";  // the key read last: in the text, or in m_keyText when it held escapes
  size_t m_keyLength = 0;
  std::string m_keyText;
  uint8_t m_kindSet = 0;
  uint16_t m_typeSet = 0;
  bool m_parseError = false;
  bool m_error = false;
};

}  // namespace MvEventLoggerCommon
